/*
 * Implements the BlockletWriter handle over one file descriptor kept in a shared State, so copies
 * of a handle share the descriptor, the path and the write position. Opening goes through
 * local_file, and every later write, flush and read goes through FileUtil at an explicit offset.
 * The writer tracks its own position instead of using the descriptor's. State's destructor closes
 * the descriptor, so the file stays open until the last handle sharing the State is destroyed.
 */
#include "client/blocklet_writer.h"

#include <string>

#include "client/local_file.h"
#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "rpc/iobuf.h"

namespace {

// Null paths print as "<null>", so log lines never dereference an empty pointer.
std::string text(const StringPtr& path) { return path ? *path : std::string("<null>"); }

}  // namespace

struct BlockletWriter::State {
    int fd = -1;
    StringPtr path;
    bool closed = true;
    int64_t position = 0;

    // Both the descriptor and the flag must agree, so a never-opened State or one closed
    // successfully reports not open.
    bool isOpen() const { return fd != -1 && !closed; }

    // Logs the verbose "not open" line and returns false when the writer is not open.
    bool checkOpen() const {
        if (!isOpen()) {
            KVLOG(99) << "No opened stream for file " << text(path);
            return false;
        }
        return true;
    }

    int32_t writeAt(const void* data, int64_t offset, uint64_t length) {
        if (!checkOpen()) {
            return -1;
        }
        const int64_t n = FileUtil::writeFile(fd, data, offset, length);
        // A short write counts as a failure: a result of 3 for a length of 5 gives -1, and the
        // callers then leave the position unchanged.
        if (n < 0 || static_cast<uint64_t>(n) != length) {
            KLOG(WARNING) << "Cannot write " << text(path);
            return -1;
        }
        return 0;
    }

    int32_t close() {
        if (!isOpen()) {
            KVLOG(99) << "No opened stream for file " << text(path);
            // Closing a writer that is not open succeeds, so the destructor and repeated closes
            // are harmless.
            return 0;
        }
        if (FileUtil::closeFile(fd) != 0) {
            KLOG(WARNING) << "Failed to close " << text(path);
            return -1;
        }
        // These are reset only after a successful close, so after a failed close the writer still
        // reports open.
        fd = -1;
        closed = true;
        return 0;
    }

    ~State() { close(); }
};

BlockletWriter::BlockletWriter() : state_(std::make_shared<State>()) {}

int32_t BlockletWriter::open(const StringPtr& path) { return openWith(path, false); }

int32_t BlockletWriter::openNew(const StringPtr& path) { return openWith(path, true); }

int32_t BlockletWriter::openWith(const StringPtr& path, bool exclusive) {
    // The old file's close result is ignored, so a failed close does not prevent the new open.
    if (state_->isOpen()) {
        state_->close();
    }
    // The path is stored before opening, so the warning and later "not open" logs name the
    // attempted path.
    state_->path = path;
    const int fd = !path       ? -1
                   : exclusive ? local_file::createFile(path->c_str())
                               : local_file::openFile(path->c_str(), true);
    if (fd < 0) {
        KLOG(WARNING) << "Cannot open " << text(path);
        return -1;
    }
    state_->fd = fd;
    state_->closed = false;
    return 0;
}

int32_t BlockletWriter::write(const void* data, uint64_t length) {
    if (state_->writeAt(data, state_->position, length) != 0) {
        return -1;
    }
    state_->position += static_cast<int64_t>(length);
    return 0;
}

int32_t BlockletWriter::write(const void* data, int64_t offset, uint64_t length) {
    if (state_->writeAt(data, offset, length) != 0) {
        return -1;
    }
    // A positional write moves the append position to just past it: offset 4096 with length 512
    // leaves 4608, even if that is earlier than before.
    state_->position = offset + static_cast<int64_t>(length);
    return 0;
}

int32_t BlockletWriter::write(const rpc::IOBuf& buf) {
    if (!state_->checkOpen()) {
        return -1;
    }
    // The buffer is copied into one contiguous string because writeAt takes a single pointer.
    const std::string bytes = buf.to_string();
    return write(bytes.data(), static_cast<uint64_t>(bytes.size()));
}

void BlockletWriter::seek(int64_t offset) { state_->position = offset; }

int64_t BlockletWriter::getCurrentSize() const { return state_->position; }

int32_t BlockletWriter::read(char* buf, int64_t offset, int64_t length) {
    const int64_t n =
        length < 0 ? -1
                   : FileUtil::readFile(state_->fd, buf, offset, static_cast<uint64_t>(length));
    // The count read must equal the length: reading 100 of 200 requested bytes at the end of the
    // file gives -1.
    if (n != length) {
        KLOG(WARNING) << "Failed to read " << length << " from current stream";
        return -1;
    }
    return 0;
}

int32_t BlockletWriter::flush() {
    if (!state_->checkOpen()) {
        return -1;
    }
    return FileUtil::syncFile(state_->fd);
}

int32_t BlockletWriter::close() { return state_->close(); }

int32_t BlockletWriter::closeDelete() {
    if (!state_->isOpen()) {
        KVLOG(99) << "No opened stream for file " << text(state_->path);
        return 0;
    }
    if (state_->close() != 0) {
        return -1;
    }
    // The path is not null here, because the writer can only be open after openWith received a
    // non-null path.
    if (FileUtil::unlinkFile(state_->path->c_str()) != 0) {
        KLOG(WARNING) << "Failed to unlink " << text(state_->path);
        return -1;
    }
    return 0;
}

const StringPtr& BlockletWriter::getPath() const { return state_->path; }
