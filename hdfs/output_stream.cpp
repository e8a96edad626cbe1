#include "hdfs/output_stream.h"

#include <cstdio>

#include "hdfs/exception.h"
#include "hdfs/file_system.h"
#include "hdfs/web_hdfs.h"

namespace Hdfs {

OutputStream::OutputStream() = default;
OutputStream::~OutputStream() = default;

void OutputStream::open(FileSystem& fs, const char* path, int flag, int permission,
                        bool createParent, int, int64_t) {
    web_.reset();
    buffer_.clear();
    failure_.clear();
    pos_ = 0;
    std::string p = path ? path : "";
    auto web = fs.webHdfs();
    WebHdfs::encodePath(p);
    if (p == "/") throw FileAlreadyExistsException("/ is a directory");
    bool create = (flag & Create) != 0;
    if (flag & Append) {
        try {
            FileStatus st = fs.getFileStatus(p.c_str());
            if (st.isDirectory()) throw FileAlreadyExistsException(p + " is a directory");
            pos_ = st.getLength();
            create = false;
        } catch (const FileNotFoundException&) {
            if (!create) throw;
        }
    } else if (!create) {
        throw InvalidParameter("OutputStream: open needs the Create or the Append flag");
    }
    if (create) {
        if (!createParent) {
            std::string parent = p.substr(0, p.find_last_of('/'));
            if (parent.empty()) parent = "/";
            FileStatus st = fs.getFileStatus(parent.c_str());
            if (!st.isDirectory())
                throw FileNotFoundException("Parent path is not a directory: " + parent);
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", permission & 07777);
        std::string empty;
        web->callRedirected(
            "PUT", p, "CREATE",
            {{"overwrite", (flag & Overwrite) ? "true" : "false"}, {"permission", mode}}, &empty);
    }
    web_ = std::move(web);
    path_ = std::move(p);
}

void OutputStream::checkOpen() const {
    if (!web_) throw HdfsIOException("OutputStream: stream is not opened.");
    if (!failure_.empty()) throw HdfsIOException(failure_);
}

void OutputStream::send() {
    if (buffer_.empty()) return;
    try {
        web_->callRedirected("POST", path_, "APPEND", {}, &buffer_);
    } catch (const HdfsException& e) {
        failure_ = "OutputStream: writing " + path_ + " failed: " + e.msg();
        throw;
    }
    buffer_.clear();
}

void OutputStream::append(const char* buf, int64_t size) {
    checkOpen();
    if (size < 0) throw InvalidParameter("OutputStream: negative append size");
    buffer_.append(buf, static_cast<size_t>(size));
    pos_ += size;
    if (buffer_.size() >= web_->writeChunk()) send();
}

void OutputStream::flush() { checkOpen(); }

int64_t OutputStream::tell() const {
    checkOpen();
    return pos_;
}

void OutputStream::close() {
    if (!web_) return;
    checkOpen();
    send();
    web_.reset();
    path_.clear();
}

}  // namespace Hdfs
