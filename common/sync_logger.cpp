/*
 * Writes each log line synchronously to the back ends listed in one shared SyncLoggerImpl, or,
 * while back ends are switched off, to standard output and standard error. getInstance gives the
 * one process-wide SyncLogger. The init functions set the minimum level and the flushing, then
 * attach streams or a file as back ends. log formats a line outside the lock, then writes it under
 * the impl's mutex to every back end whose level allows it. stop flushes and detaches all back
 * ends.
 */
#include "common/sync_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <sstream>

#include "common/kestrun_time.h"
#include "common/log_file_sink.h"
#include "common/secret_mask.h"

namespace {

const char kLetters[] = {'I', 'W', 'E', 'F'};

// Clamps severity into kLetters: 0 or less gives 'I', 3 or more gives 'F'. For example, 2 gives
// 'E' and 7 gives 'F'.
char letterOf(int32_t severity) {
    if (severity <= 0) {
        return kLetters[0];
    }
    return kLetters[severity >= 3 ? 3 : severity];
}

// An output stream over a descriptor that it owns.
class FdOStream : public std::ostream {
  public:
    explicit FdOStream(int fd)
        : std::ostream(nullptr), buf_(fd, std::ios_base::out | std::ios_base::app) {
        // The base is built with no buffer because buf_ is built only after it; rdbuf then points
        // the stream at the member.
        rdbuf(&buf_);
    }

  private:
    __gnu_cxx::stdio_filebuf<char> buf_;
};

}  // namespace

// Set once, inside getInstance.
SyncLogger* SyncLogger::_instance = nullptr;

// stream is the raw pointer that log writes through; streamOwner keeps that object alive as long
// as the back end.
LogBackend::LogBackend(std::shared_ptr<std::ostream> s, int32_t lvl, bool flushLine)
    : stream(s.get()), streamOwner(std::move(s)), level(lvl), flushEachLine(flushLine) {}

void LogBackend::flush() {
    if (stream != nullptr) {
        stream->flush();
    }
}

// Flushes before dropping the owner, so buffered lines reach the stream before it may be
// destroyed.
LogBackend::~LogBackend() {
    if (stream != nullptr) {
        stream->flush();
    }
    stream = nullptr;
    streamOwner.reset();
}

FileLogBackend::FileLogBackend(const StringPtr& p, bool append, int32_t lvl, bool flushLine)
    : path(p) {
    level = lvl;
    flushEachLine = flushLine;
    // A null path opens nothing and takes the failed branch.
    int fd = p ? openOwnedLogFile(p->c_str(), append) : -1;
    if (fd >= 0) {
        file = std::make_shared<FdOStream>(fd);
    } else {
        // Attached but failed: lines written to it are lost.
        file = std::make_shared<std::ostream>(nullptr);
        // With no buffer and badbit set, isOpen reports false; log still writes to it because
        // stream is not null.
        file->setstate(std::ios_base::badbit);
    }
    // Both base fields point at the same stream, so log and LogBackend's destructor treat it like
    // any other back end.
    stream = file.get();
    streamOwner = file;
}

bool FileLogBackend::isOpen() const { return file && file->rdbuf() != nullptr && file->good(); }

void FileLogBackend::flush() {
    if (file) {
        file->flush();
    }
}

FileLogBackend::~FileLogBackend() {
    if (file) {
        file->flush();
    }
}

SyncLogger::SyncLogger() : impl(std::make_shared<SyncLoggerImpl>()) {}

SyncLogger* SyncLogger::getInstance() {
    // A function-local static is initialized once even with concurrent callers; nothing here
    // deletes the instance.
    static SyncLogger* instance = [] {
        _instance = new SyncLogger();
        return _instance;
    }();
    return instance;
}

std::string SyncLogger::safeLogPath(const std::string& programName) {
    return "/tmp/q9safelog_" + std::to_string(geteuid()) + "_" + programName + "_info.log";
}

void SyncLogger::initWith(const char* file, int line, const StringPtr& programName,
                          bool fileOutput) {
    SyncLogger* self = getInstance();
    // A second call returns here, so the program name and output choice of the first call stand.
    if (self->inited) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self->impl->mutex);
        self->impl->minLevel = 0;
        self->impl->flushAlways = true;
        // Of the functions here, only this one sets toBackends; while it is false, log prints to
        // the standard streams and skips every back end.
        self->impl->toBackends = fileOutput;
    }
    if (!fileOutput) {
        self->inited = true;
        return;
    }
    // A null program name gives an empty name part.
    auto path = std::make_shared<std::string>(safeLogPath(programName ? *programName : ""));
    self->addLogFileOutputStream(path, false, 0, true);
    // Logged after the file is attached, so this first line lands in it; the level 0 back end
    // takes every severity from 0 up.
    self->log(file, line, 0, (*path + " initialized.\n").c_str());
    self->inited = true;
}

// May run many times, and each call adds two back ends that take ownership of the given pointers;
// the warn stream receives only severity 1 and above.
void SyncLogger::initWithIOStream(std::ostream* info, std::ostream* warn, bool flush) {
    SyncLogger* self = getInstance();
    {
        std::lock_guard<std::mutex> lock(self->impl->mutex);
        self->impl->minLevel = 0;
        self->impl->flushAlways = flush;
    }
    self->addOutputStream(info, 0, flush);
    self->addOutputStream(warn, 1, flush);
}

void SyncLogger::initWithFilePath(const StringPtr& path, int32_t level, bool flush) {
    getInstance()->init(path, level, flush);
}

void SyncLogger::shutDown() { getInstance()->stop(); }

std::string SyncLogger::formatLine(const char* file, int line, int32_t severity, const char* text,
                                   time_t when) {
    struct tm* t = fast_localtime_r(when);
    const char* base = "";
    if (file != nullptr) {
        // Only the base name is kept: "src/net/opts.cpp" gives "opts.cpp", and a name without a
        // slash is used whole.
        const char* slash = strrchr(file, '/');
        base = slash != nullptr ? slash + 1 : file;
    }
    char head[64];
    snprintf(head, sizeof(head), "%c%d/%02d %02d:%02d:%02d  ", letterOf(severity), t->tm_mon + 1,
             t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
    std::ostringstream os;
    os << head << base << ":" << line << " ";
    if (text == nullptr) {
        os << "<null>";
    } else if (hasUrlUserInfo(text)) {
        os << maskUrlUserInfo(text);
    } else {
        os << text;
    }
    os << "\n";
    return os.str();
}

void SyncLogger::log(const char* file, int line, int32_t severity, const char* text) {
    // The local copy keeps the current impl alive for the whole call, even if setImpl replaces it
    // meanwhile.
    std::shared_ptr<SyncLoggerImpl> im = impl;
    // Checked before formatting and without the lock, so a dropped line costs neither.
    if (severity < im->minLevel) {
        return;
    }
    std::string out = formatLine(file, line, severity, text, time(nullptr));
    std::lock_guard<std::mutex> lock(im->mutex);
    if (im->toBackends) {
        for (const auto& b : im->backends) {
            // A back end takes a line when its level is at most the severity; a level 1 back end
            // skips severity 0.
            if (b->level > severity || b->stream == nullptr) {
                continue;
            }
            b->stream->write(out.data(), static_cast<std::streamsize>(out.size()));
            // Either the logger-wide flag or the back end's own flag forces a flush after each
            // line.
            if (im->flushAlways || b->flushEachLine) {
                b->flush();
            }
        }
    } else if (severity == 0) {
        // With back ends off, severity 0 goes to standard output and every other severity to
        // standard error.
        std::cout << out;
    } else {
        std::cerr << out;
    }
}

std::shared_ptr<LogBackend> SyncLogger::addOutputStream(std::ostream* stream, int32_t level,
                                                        bool flush) {
    // The raw pointer becomes owned and is deleted when the last reference to the back end goes,
    // so it must not be owned elsewhere.
    auto backend =
        std::make_shared<LogBackend>(std::shared_ptr<std::ostream>(stream), level, flush);
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->backends.push_back(backend);
    return backend;
}

std::shared_ptr<LogBackend> SyncLogger::addLogFileOutputStream(const StringPtr& path, bool append,
                                                               int32_t level, bool flush) {
    // The file is opened outside the lock; only the change to the list is guarded.
    auto backend = std::make_shared<FileLogBackend>(path, append, level, flush);
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->backends.push_back(backend);
    return backend;
}

void SyncLogger::init(const StringPtr& path, int32_t level, bool flush) {
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        // Lines below this level are dropped before any back end sees them.
        impl->minLevel = level;
        impl->flushAlways = flush;
    }
    // The file is truncated, not appended to.
    addLogFileOutputStream(path, false, level, flush);
}

void SyncLogger::flushAllStreams() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    for (const auto& b : impl->backends) {
        b->flush();
    }
}

void SyncLogger::stop() {
    // The back ends are moved into this local list, so their destructors, which flush again, run
    // only after the lock is released.
    std::vector<std::shared_ptr<LogBackend>> dropped;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        for (const auto& b : impl->backends) {
            b->flush();
        }
        dropped.swap(impl->backends);
    }
}

// Not locked: a log call already running keeps using the impl it copied.
void SyncLogger::setImpl(std::shared_ptr<SyncLoggerImpl> newImpl) { impl = std::move(newImpl); }
