/*
 * Writes spdlog messages into one file that rotates by size. sink_it_ formats each message,
 * rotates first when the message would push the file past maxSize, then appends it and adds its
 * bytes to currentSize_. rotate closes the file, shifts the numbered copies up one index and calls
 * open, which reopens the base path through openOwnedLogFile and reads back its size. currentSize_
 * and file_ are shared by these three and guarded by the mutex that base_sink holds around
 * sink_it_.
 */
#include "common/log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int openOwnedLogFile(const char* path, bool append) {
    // O_NONBLOCK keeps the open itself from blocking when the path is a FIFO; the fstat check
    // below then rejects it, and the flag is cleared again for ordinary writes.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // Truncation comes only after the ownership check, so a refused file is never emptied; errno
    // is saved across close.
    if (!append && ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

LogFileSink::LogFileSink(std::string path, size_t maxSize, size_t maxFiles)
    : path_(std::move(path)), maxSize_(maxSize), maxFiles_(maxFiles) {
    open(true);
}

LogFileSink::~LogFileSink() {
    if (file_ != nullptr) {
        fclose(file_);
    }
}

std::string LogFileSink::rotatedName(const std::string& path, size_t index) {
    if (index == 0) {
        return path;
    }
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    bool hasExt = dot != std::string::npos && dot != 0 && dot + 1 < path.size() &&
                  (slash == std::string::npos || dot > slash + 1);
    if (!hasExt) {
        return path + "." + std::to_string(index);
    }
    return path.substr(0, dot) + "." + std::to_string(index) + path.substr(dot);
}

void LogFileSink::open(bool append) {
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
    int fd = openOwnedLogFile(path_.c_str(), append);
    if (fd < 0) {
        throw spdlog::spdlog_ex("Failed opening file " + path_ + " for writing", errno);
    }
    struct stat st;
    // Read from the descriptor after any truncation, so an appended file continues its existing
    // count.
    currentSize_ = fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    file_ = fdopen(fd, "a");
    if (file_ == nullptr) {
        int err = errno;
        close(fd);
        throw spdlog::spdlog_ex("Failed opening file " + path_ + " for writing", err);
    }
}

void LogFileSink::rotate() {
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
    bool moved = true;
    // With maxFiles 3 this renames .2 to .3, .1 to .2 and the base file to .1, oldest first so
    // each copy moves before its slot is reused. A missing name is skipped, and with maxFiles 0
    // nothing moves, so the reopen truncates.
    for (size_t i = maxFiles_; i > 0; --i) {
        std::string src = rotatedName(path_, i - 1);
        struct stat st;
        if (lstat(src.c_str(), &st) != 0) {
            continue;
        }
        std::string target = rotatedName(path_, i);
        if (::rename(src.c_str(), target.c_str()) != 0 && i == 1) {
            moved = false;
        }
    }
    // When the current file could not be moved away, keep appending to it rather than lose it.
    open(!moved);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // An empty file never rotates, so a single message larger than maxSize is still written.
    if (currentSize_ > 0 && currentSize_ + formatted.size() > maxSize_) {
        rotate();
    }
    if (file_ == nullptr) {
        return;
    }
    if (fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size()) {
        throw spdlog::spdlog_ex("Failed writing to file " + path_, errno);
    }
    currentSize_ += formatted.size();
}

void LogFileSink::flush_() {
    if (file_ != nullptr) {
        fflush(file_);
    }
}
