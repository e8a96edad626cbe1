/*
 * Reads a file through ranged OPEN requests sent over the shared WebHdfs connection, tracking a
 * position and a known length. open checks the path with a status call and caches its length. read
 * asks for the requested bytes at pos_ and advances by what arrived. seek and available use the
 * cached length, refreshing it only for a seek beyond it. close resets everything, and every other
 * call needs a successful open first.
 */
#include "hdfs/input_stream.h"

#include <cstring>

#include "hdfs/exception.h"
#include "hdfs/file_system.h"
#include "hdfs/web_hdfs.h"

namespace Hdfs {

InputStream::InputStream() = default;
InputStream::~InputStream() = default;

void InputStream::open(FileSystem& fs, const char* path, bool) {
    // Closing first means a failed open leaves the stream closed rather than still reading the
    // previous file.
    close();
    std::string p = path ? path : "";
    FileStatus st = fs.getFileStatus(p.c_str());
    if (st.isDirectory()) throw FileNotFoundException("Path is not a file: " + p);
    web_ = fs.webHdfs();
    path_ = std::move(p);
    length_ = st.getLength();
    pos_ = 0;
}

void InputStream::checkOpen() const {
    if (!web_) throw HdfsIOException("InputStream: stream is not opened.");
}

int32_t InputStream::read(char* buf, int32_t size) {
    checkOpen();
    if (size < 0) throw InvalidParameter("InputStream: negative read size");
    if (size == 0) return 0;
    int32_t got = 0;
    bool overflow = false;
    web_->callRedirected(
        "GET", path_, "OPEN", {{"offset", std::to_string(pos_)}, {"length", std::to_string(size)}},
        nullptr,
        [&](const char* data, size_t n) {
            // Copies at most the space still free in buf; any surplus is dropped and reported
            // after the call returns.
            size_t take = std::min(n, static_cast<size_t>(size - got));
            if (take < n) overflow = true;
            std::memcpy(buf + got, data, take);
            got += static_cast<int32_t>(take);
        },
        hostname_);
    if (overflow) throw HdfsIOException("OPEN of " + path_ + " returned more bytes than asked for");
    pos_ += got;
    // Reading past the cached length shows the file has grown, so the length is raised for seek
    // and available.
    if (pos_ > length_) length_ = pos_;
    return got;
}

void InputStream::readFully(char* buf, int64_t size) {
    checkOpen();
    int64_t done = 0;
    while (done < size) {
        // Each request asks for at most 1 GiB so the count fits in int32_t; for example, 3 GiB
        // takes at least three reads.
        int32_t ask = static_cast<int32_t>(std::min<int64_t>(size - done, 1 << 30));
        int32_t n = read(buf + done, ask);
        // A zero-byte reply means the end of the file, and asking again would loop forever.
        if (n == 0) {
            throw HdfsEndOfStream("InputStream: read " + std::to_string(done) + " of " +
                                  std::to_string(size) + " bytes of " + path_ +
                                  " before the end of the file");
        }
        done += n;
    }
}

void InputStream::seek(int64_t pos) {
    checkOpen();
    if (pos < 0) throw InvalidParameter("InputStream: negative seek position");
    if (pos > length_) {
        // max keeps the cached length if it is larger than the server's answer.
        length_ = std::max(length_, web_->fileLength(path_));  // the file may have grown
        if (pos > length_) {
            throw HdfsEndOfStream("InputStream: seek to " + std::to_string(pos) +
                                  " past the end of " + path_ + " (" + std::to_string(length_) +
                                  " bytes)");
        }
    }
    pos_ = pos;
}

int64_t InputStream::tell() const {
    checkOpen();
    return pos_;
}

int64_t InputStream::available() {
    checkOpen();
    return std::max<int64_t>(0, length_ - pos_);
}

void InputStream::close() {
    web_.reset();
    path_.clear();
    pos_ = 0;
    length_ = 0;
}

}  // namespace Hdfs
