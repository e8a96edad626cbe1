/*
 * Implements the HDFS input stream as a thin shell over a shared Impl that holds the client
 * stream, the two positions and a mutex. Sequential reads start at readPosition and advance it
 * only on success; positional reads leave it untouched. Both go through readAt, which seeks the
 * client only when clientOffset differs from the requested position. The chain variants read into
 * a fresh heap block that then becomes the caller's buffer chain.
 */
#include "backend/hdfs_file_input_stream.h"

#include <cstdlib>
#include <mutex>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "hdfs/exception.h"
#include "hdfs/file_system.h"
#include "hdfs/input_stream.h"
#include "rpc/iobuf.h"

namespace {

constexpr char kClosed[] = "Stream already closed";

HandleCtxPtr readFailure(const char* message) {
    return std::make_shared<HandleCtx>(ErrorCode::kHdfsStreamError, message);
}

}  // namespace

class HdfsFileInputStream::Impl {
  public:
    Impl(std::shared_ptr<Hdfs::FileSystem> f, StringPtr p) : fs(std::move(f)), path(std::move(p)) {}

    HandleCtxPtr init() {
        // A new client is made on each init, and closed becomes false only after open succeeds.
        client = std::make_shared<Hdfs::InputStream>();
        try {
            client->open(*fs, path->c_str(), true);
        } catch (const Hdfs::HdfsException& e) {
            return readFailure(e.msg());  // the stream stays closed
        }
        closed = false;
        return std::make_shared<HandleCtx>();
    }

    // Reads `length` bytes at `position` into `buffer`, seeking the client only when it stands
    // elsewhere. Called under the lock.
    HandleCtxPtr readAt(int64_t position, char* buffer, int length) {
        // Closed is checked first, so a stream whose init failed never touches its client.
        if (closed) return readFailure(kClosed);
        if (length < 0) return readFailure("Invalid read length");
        try {
            // Example: after 100 bytes read at 0, clientOffset is 100, so a read at 100 skips the
            // seek while a read at 50 seeks.
            if (position != clientOffset) client->seek(position);
            client->readFully(buffer, length);
        } catch (const Hdfs::HdfsException& e) {
            return readFailure(e.msg());
        }
        // clientOffset is updated only after a successful read.
        clientOffset = position + length;
        return std::make_shared<HandleCtx>();
    }

    HandleCtxPtr sequential(char* buffer, int length) {
        std::lock_guard<std::mutex> guard(lock);
        HandleCtxPtr result = readAt(readPosition, buffer, length);
        // The sequential position moves only when the read succeeded.
        if (result->ok()) readPosition += length;
        return result;
    }

    HandleCtxPtr positional(int64_t position, char* buffer, int length) {
        KestrunTime wait;
        // The wait for the lock is timed separately and logged next to the read's own duration.
        std::lock_guard<std::mutex> guard(lock);
        std::string lockDur = wait.elapsed2();
        KestrunTime read;
        HandleCtxPtr result = readAt(position, buffer, length);
        if (result->ok()) {
            KLOG(INFO) << "Successfully read " << *path << " range " << position << "~" << length
                       << " at " << clientOffset << ", dur " << read.elapsed2() << ", lock dur "
                       << lockDur;
        }
        return result;
    }

    HandleCtxPtr seek(int64_t position) {
        std::lock_guard<std::mutex> guard(lock);
        if (closed) return readFailure(kClosed);
        readPosition = position;
        return std::make_shared<HandleCtx>();
    }

    // A second close returns at once; the client's close runs under the lock, so no read overlaps
    // it.
    void close() {
        KestrunTime watch;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (closed) return;
            if (client) client->close();
            closed = true;
        }
        KLOG(INFO) << "HDFS input stream successfully close, dur " << watch.elapsed2();
    }

    std::shared_ptr<Hdfs::FileSystem> fs;
    StringPtr path;
    bool closed = true;
    std::shared_ptr<Hdfs::InputStream> client;
    int64_t readPosition = 0;
    int64_t clientOffset = 0;
    std::mutex lock;
};

namespace {

// Reads into a heap buffer that becomes the caller's new chain without a copy; the chain is
// left as it was when the read fails.
template <typename Read>
HandleCtxPtr readIntoChain(IOBufPtr& chain, int length, Read read) {
    // Checked before malloc so a negative length is never converted to a size; a zero length still
    // allocates one byte, so a null pointer only ever means out of memory.
    if (length < 0) return readFailure("Invalid read length");
    char* memory = static_cast<char*>(std::malloc(length > 0 ? length : 1));
    if (!memory) return readFailure("Out of memory");
    HandleCtxPtr result = read(memory);
    if (!result->ok()) {
        std::free(memory);
        return result;
    }
    auto fresh = std::make_shared<rpc::IOBuf>();
    // The chain takes the block and frees it with std::free; it records exactly `length` bytes,
    // not the spare byte of a zero-length read.
    fresh->append_user_data(memory, static_cast<size_t>(length), std::free);
    // The caller's old chain is replaced only here, after a successful read.
    chain = std::move(fresh);
    return result;
}

}  // namespace

HdfsFileInputStream::HdfsFileInputStream(std::shared_ptr<Hdfs::FileSystem> fs, StringPtr path)
    : impl(std::make_shared<Impl>(std::move(fs), std::move(path))) {}

HdfsFileInputStream::~HdfsFileInputStream() = default;

HandleCtxPtr HdfsFileInputStream::init() { return impl->init(); }

HandleCtxPtr HdfsFileInputStream::readFully(char* buffer, int length) {
    return impl->sequential(buffer, length);
}

HandleCtxPtr HdfsFileInputStream::readFully(IOBufPtr& chain, int length) {
    return readIntoChain(chain, length, [&](char* m) { return impl->sequential(m, length); });
}

HandleCtxPtr HdfsFileInputStream::seek(long position) { return impl->seek(position); }

HandleCtxPtr HdfsFileInputStream::readFully(long position, char* buffer, int length) {
    return impl->positional(position, buffer, length);
}

HandleCtxPtr HdfsFileInputStream::readFully(long position, IOBufPtr& chain, int length) {
    return readIntoChain(chain, length,
                         [&](char* m) { return impl->positional(position, m, length); });
}

HandleCtxPtr HdfsFileInputStream::readFully(IOBufPtr&) {
    return readFailure("Hdfs input stream does not support read total file");
}

void HdfsFileInputStream::close() { impl->close(); }
