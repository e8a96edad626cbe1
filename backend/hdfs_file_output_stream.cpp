/*
 * Implements the HDFS output stream. init opens a client output stream in append, create-overwrite
 * or create mode; after that, write and flush run through Impl::guarded under the stream's mutex,
 * and close closes the client. closed starts true and becomes false only when init succeeds, so
 * writes and flushes on a stream whose init failed answer "Output stream already closed", while
 * close simply succeeds.
 */
#include "backend/hdfs_file_output_stream.h"

#include <mutex>

#include "common/error_msg.h"
#include "hdfs/exception.h"
#include "hdfs/file_system.h"
#include "hdfs/output_stream.h"

namespace {

constexpr int kFilePermission = 0644;

HandleCtxPtr writeFailure(const char* message) {
    return std::make_shared<HandleCtx>(ErrorCode::kHdfsStreamError, message);
}

}  // namespace

class HdfsFileOutputStream::Impl {
  public:
    Impl(std::shared_ptr<Hdfs::FileSystem> f, StringPtr p, bool a, bool o)
        : fs(std::move(f)), path(std::move(p)), append(a), overwrite(o) {}

    // Runs `step` on the open client stream under the lock.
    template <typename Step>
    HandleCtxPtr guarded(Step step) {
        std::lock_guard<std::mutex> guard(lock);
        if (closed) return writeFailure("Output stream already closed");
        try {
            step();
        } catch (const Hdfs::HdfsException& e) {
            return writeFailure(e.msg());
        }
        return std::make_shared<HandleCtx>();
    }

    std::shared_ptr<Hdfs::FileSystem> fs;
    StringPtr path;
    std::shared_ptr<Hdfs::OutputStream> client;
    bool append;
    bool overwrite;
    std::mutex lock;
    bool closed = true;
};

HdfsFileOutputStream::HdfsFileOutputStream(std::shared_ptr<Hdfs::FileSystem> fs, StringPtr path,
                                           bool append, bool overwrite)
    : impl(std::make_shared<Impl>(std::move(fs), std::move(path), append, overwrite)) {}

HdfsFileOutputStream::~HdfsFileOutputStream() = default;

HandleCtxPtr HdfsFileOutputStream::init() {
    impl->client = std::make_shared<Hdfs::OutputStream>();
    try {
        // Append true chooses Append whatever overwrite says; append false with overwrite true
        // chooses Create|Overwrite; both false choose plain Create. New files get rw-r--r--.
        impl->client->open(*impl->fs, impl->path->c_str(),
                           impl->append      ? Hdfs::Append
                           : impl->overwrite ? Hdfs::Create | Hdfs::Overwrite
                                             : Hdfs::Create,
                           kFilePermission, true, 0, 0);
    } catch (const Hdfs::HdfsException& e) {
        return writeFailure(e.msg());
    }
    impl->closed = false;
    return std::make_shared<HandleCtx>();
}

HandleCtxPtr HdfsFileOutputStream::write(char const* data, long length) {
    return impl->guarded([&] { impl->client->append(data, length); });
}

HandleCtxPtr HdfsFileOutputStream::flush() {
    return impl->guarded([&] { impl->client->flush(); });
}

HandleCtxPtr HdfsFileOutputStream::close() {
    std::lock_guard<std::mutex> guard(impl->lock);
    // Closing twice, or closing a stream that never opened, reports success.
    if (impl->closed) return std::make_shared<HandleCtx>();
    try {
        impl->client->close();
    } catch (const Hdfs::HdfsException& e) {
        return writeFailure(e.msg());
    }
    // Set only after the client's close returns, so if that close throws, a later close calls it
    // again.
    impl->closed = true;
    return std::make_shared<HandleCtx>();
}
