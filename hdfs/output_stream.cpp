/*
 * Writes a file through WebHDFS. open creates the file with a redirected CREATE, or checks it for
 * append. append streams bytes into a running upload and starts a new APPEND upload whenever the
 * current one refuses data, and close finishes the last upload. An HdfsException while writing
 * drops the upload and records a failure text, after which every call but open raises it. pos_
 * counts bytes from open, starting at the existing length on append.
 */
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
    // Resets state first, so a failed open leaves the stream closed rather than writing the
    // previous file.
    upload_.reset();
    web_.reset();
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
            // Appending to a missing file falls through to creation only when Create is also set;
            // otherwise the not-found error propagates.
            if (!create) throw;
        }
    } else if (!create) {
        throw InvalidParameter("OutputStream: open needs the Create or the Append flag");
    }
    if (create) {
        if (!createParent) {
            // The parent of "/a/b" is "/a"; the parent of "/a" is the empty string, which is
            // mapped to "/".
            std::string parent = p.substr(0, p.find_last_of('/'));
            if (parent.empty()) parent = "/";
            FileStatus st = fs.getFileStatus(parent.c_str());
            if (!st.isDirectory())
                throw FileNotFoundException("Parent path is not a directory: " + parent);
        }
        char mode[8];
        // Keeps only the permission and special bits as octal text, e.g. 0644 becomes "644".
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

// Runs one write step. On an HdfsException it drops the upload and records the message, so later
// calls fail the same way, then rethrows.
template <typename Step>
void OutputStream::guarded(Step step) {
    try {
        step();
    } catch (const HdfsException& e) {
        upload_.reset();
        failure_ = "OutputStream: writing " + path_ + " failed: " + e.msg();
        throw;
    }
}

void OutputStream::endUpload() {
    if (!upload_) return;
    guarded([&] { upload_->finish(); });
    upload_.reset();
}

void OutputStream::append(const char* buf, int64_t size) {
    checkOpen();
    if (size < 0) throw InvalidParameter("OutputStream: negative append size");
    if (size == 0) return;
    guarded([&] {
        // A request that ended on its idle limit is complete; the bytes go to a new one.
        while (!upload_ || !upload_->write(buf, static_cast<size_t>(size))) {
            if (upload_) upload_->finish();
            upload_ = web_->startUpload("POST", path_, "APPEND", {});
        }
    });
    pos_ += size;
}

// No bytes are buffered here, so flush only checks that the stream is usable.
void OutputStream::flush() { checkOpen(); }

int64_t OutputStream::tell() const {
    checkOpen();
    return pos_;
}

void OutputStream::close() {
    if (!web_) return;
    checkOpen();
    // The stream is cleared only after the final upload finishes. If finish throws, web_ stays set
    // and failure_ makes later calls raise.
    endUpload();
    web_.reset();
    path_.clear();
}

}  // namespace Hdfs
