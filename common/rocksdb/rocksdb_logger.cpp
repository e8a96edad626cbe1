/*
 * Formats RocksDB's log calls into lines held in an in-memory buffer, and writes that buffer to a
 * per-store file when flushed. Logv drops calls below the logger's level and sends header-level
 * calls to LogHeader. Any other call gets a time prefix and the store name, each appended under
 * mutex_. Flush looks up the process's file log and, only when it is initialised and has a
 * directory, calls flushTo. flushTo rotates an oversized file once, takes and empties the buffer,
 * and appends the text.
 */
#include "common/rocksdb/rocksdb_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "common/kestrun_logging.h"

namespace {

// Maps the level's integer value onto a fixed table; any value outside 0..5 reads as "INFO".
const char* levelName(rocksdb::InfoLogLevel level) {
    static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "HEADER"};
    int i = static_cast<int>(level);
    return (i >= 0 && i < 6) ? kNames[i] : "INFO";
}

}  // namespace

RocksdbLogger::RocksdbLogger(StringPtr name)
    : rocksdb::Logger(rocksdb::INFO_LEVEL), name_(std::move(name)) {}

void RocksdbLogger::Logv(const char* format, va_list ap) { Logv(rocksdb::INFO_LEVEL, format, ap); }

void RocksdbLogger::Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) {
    // The constructor sets INFO_LEVEL, so by default DEBUG calls produce nothing.
    if (level < GetInfoLogLevel()) {
        return;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    if (level == rocksdb::HEADER_LEVEL) {
        LogHeader(format, ap);
        return;
    }
    char prefix[64];
    // The prefix is the first letter of the level name, then month and day as MMDD, then HH:MM:SS
    // and six digits of microseconds, then a space.
    snprintf(prefix, sizeof(prefix), "%c%02d%02d %02d:%02d:%02d.%06ld ", levelName(level)[0],
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(now.tv_usec));
    {
        std::lock_guard<std::mutex> guard(mutex_);
        buffer_ << prefix;
    }
    // The formatted text is capped by the 65536-byte buffer: vsnprintf truncates anything longer.
    std::vector<char> text(65536);
    if (level == rocksdb::INFO_LEVEL) {
        vsnprintf(text.data(), text.size(), format, ap);
    } else {
        char tagged[1024];
        // For levels other than INFO the level name is spliced into the format itself, so "x=%d"
        // at WARN becomes "[WARN] x=%d" before the arguments are applied.
        snprintf(tagged, sizeof(tagged), "[%s] %s", levelName(level), format);
        vsnprintf(text.data(), text.size(), tagged, ap);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // A null name prints as "<null>", the same name flushTo uses for the file.
    buffer_ << "[ " << (name_ ? *name_ : "<null>") << " ] " << text.data() << "\n";
}

std::string RocksdbLogger::bufferedText() {
    std::lock_guard<std::mutex> guard(mutex_);
    return buffer_.str();
}

void RocksdbLogger::Flush() {
    // Only a KestrunFileLogging instance knows a log directory. With any other logging object, an
    // uninitialised one or one without a directory, this returns and the buffer is left as it is.
    auto* logging = dynamic_cast<KestrunFileLogging*>(KestrunLogging::_instance);
    if (logging == nullptr || !logging->isLogInited() || !logging->getLogDir()) {
        return;
    }
    flushTo(*logging->getLogDir());
}

void RocksdbLogger::flushTo(const std::string& directory) {
    const std::string name = name_ ? *name_ : "<null>";
    const std::string file = directory + "/" + name + "-rocksdb.log";
    struct stat st;
    // The test is strictly greater than kRotateSize, so a file of exactly 64 MiB is still appended
    // to; rename replaces any existing ".1" file.
    if (lstat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kRotateSize) {
        ::rename(file.c_str(), (file + ".1").c_str());
    }
    std::string text;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        text = buffer_.str();
        buffer_.str(std::string());
    }
    // The rotation check runs even when nothing is buffered; an empty buffer creates no file and
    // writes nothing.
    if (text.empty()) {
        return;
    }
    // O_NOFOLLOW makes the open fail on a symlink at the log name; on any open failure the text
    // already taken from the buffer is not written.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        // A failed or zero-length write ends the loop; the unwritten rest is lost, since the
        // buffer was already emptied.
        if (n <= 0) {
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}
