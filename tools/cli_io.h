// Local input and output of the command-line tools: whole inputs read in large blocks, bounded
// pieces of an input, and outputs written in full. "-" names standard input or output.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace cli {

// Opens `file` for reading ("-": standard input); -1 when it cannot be opened.
inline int openInput(const std::string& file) {
    return file == "-" ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
}

// Creates or truncates `file` for writing ("-": standard output); -1 when it cannot be opened.
inline int openOutput(const std::string& file) {
    return file == "-" ? STDOUT_FILENO
                       : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Closes a descriptor of openInput or openOutput (standard streams stay open); false when a
// close of a written file reports a failure.
inline bool closeFile(int fd) {
    if (fd == STDIN_FILENO || fd == STDOUT_FILENO) return true;
    return ::close(fd) == 0;
}

// Reads until `n` bytes are in `buffer` or the input ends; the count read, -1 on a read error.
inline ssize_t readPiece(int fd, char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buffer + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Reads up to `limit` bytes into *out (replacing its content); false on a read error. Fewer bytes
// than the limit mean the input has ended. Room grows with what arrives, not with the limit.
inline bool readUpTo(int fd, size_t limit, std::vector<char>* out) {
    constexpr size_t kStep = 1 << 20;
    out->clear();
    out->reserve(std::min(limit, 8 * kStep));
    while (out->size() < limit) {
        const size_t at = out->size();
        const size_t step = std::min(limit - at, kStep);
        out->resize(at + step);
        const ssize_t n = readPiece(fd, out->data() + at, step);
        if (n < 0) return false;
        out->resize(at + static_cast<size_t>(n));
        if (static_cast<size_t>(n) < step) break;
    }
    return true;
}

// The whole content of `file` appended to *data, read in blocks of 1 MiB (a regular file's size
// is reserved first, so the string grows once).
inline bool readWhole(const std::string& file, std::string* data) {
    const int fd = openInput(file);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        data->reserve(data->size() + static_cast<size_t>(st.st_size));
    }
    std::vector<char> block(1 << 20);
    ssize_t n;
    while ((n = readPiece(fd, block.data(), block.size())) > 0) {
        data->append(block.data(), static_cast<size_t>(n));
    }
    closeFile(fd);
    return n == 0;
}

// The input of an upload in parts: a regular file is read part by part where each part lies (any
// thread, any order); anything else ("-", a pipe) is read whole first.
class PartSource {
  public:
    PartSource() = default;
    ~PartSource() {
        if (fd_ >= 0) closeFile(fd_);
    }
    PartSource(const PartSource&) = delete;
    PartSource& operator=(const PartSource&) = delete;

    bool open(const std::string& file) {
        fd_ = openInput(file);
        if (fd_ < 0) return false;
        struct stat st {};
        if (file != "-" && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<size_t>(st.st_size);
            return true;
        }
        const int fd = fd_;
        fd_ = -1;
        whole_ = true;
        std::string data;
        bool ok = true;
        std::vector<char> block(1 << 20);
        ssize_t n;
        while ((n = readPiece(fd, block.data(), block.size())) > 0) {
            data.append(block.data(), static_cast<size_t>(n));
        }
        ok = n == 0;
        closeFile(fd);
        data_ = std::move(data);
        size_ = data_.size();
        return ok;
    }

    size_t size() const { return size_; }

    // The bytes [offset, offset + length) cut at the end; false when they cannot be read in full.
    bool read(size_t offset, size_t length, std::string* out) const {
        if (offset > size_) return false;
        length = std::min(length, size_ - offset);
        if (whole_) {
            out->assign(data_, offset, length);
            return true;
        }
        out->resize(length);
        size_t got = 0;
        while (got < length) {
            const ssize_t r = ::pread(fd_, out->data() + got, length - got,
                                      static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

  private:
    int fd_ = -1;
    bool whole_ = false;
    size_t size_ = 0;
    std::string data_;
};

// Writes all of `n` bytes; false on a failed write (errno tells why).
inline bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace cli
