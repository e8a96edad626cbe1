/*
 * Implements the container handle over a State shared by every copy: the descriptor, the open
 * flag, the write mode, the path and the slot size. open must succeed before any read, write,
 * sync, hole punch or thumbnail check; each of these returns -1 while the container is closed. A
 * failed write closes the container, so later operations fail until the owner opens it again.
 */
#include "client/blocklet_container.h"

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/blocklet_buffer.h"
#include "client/local_file.h"
#include "common/file_util.h"
#include "common/kestrun_log_message.h"

struct BlockletContainer::State {
    StringPtr path;
    int64_t slotSize;
    int fd = -1;
    // Starts closed, because the constructor never opens the file.
    bool closed = true;
    bool writable = false;

    std::string pathText() const { return path ? *path : std::string(); }

    // The owner closes the container first; a forgotten one does not leak its descriptor.
    ~State() {
        // Guarded by closed, so a descriptor that close already gave back is not closed a second
        // time.
        if (!closed) {
            FileUtil::closeFile(fd);
        }
    }

    void logShortRead(int64_t offset, int64_t length) const {
        KLOG(WARNING) << "Cannot read container file " << pathText() << ", range " << offset << "~"
                      << length;
    }
};

BlockletContainer::BlockletContainer(StringPtr path, int64_t slotSize)
    : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->slotSize = slotSize;
}

int32_t BlockletContainer::open(bool writable) {
    State& s = *state_;
    if (!s.closed) {
        return 0;
    }
    s.writable = writable;
    // A null path is handled like a failed open.
    const int fd = s.path ? local_file::openFile(s.path->c_str(), writable) : -1;
    if (fd < 0) {
        KLOG(ERROR) << "Cannot open container file " << s.pathText()
                    << ", perhaps it is mis-deleted";
        return -1;
    }
    s.fd = fd;
    s.closed = false;
    return 0;
}

int32_t BlockletContainer::close() {
    State& s = *state_;
    if (s.closed) {
        return -1;
    }
    // Marked closed before the close call, so a failed close still leaves the container closed,
    // and a second close returns -1.
    s.closed = true;
    if (FileUtil::closeFile(s.fd) != 0) {
        KLOG(WARNING) << "Failed to close stream for blocklet container " << s.pathText();
        return -1;
    }
    s.fd = -1;
    return 0;
}

int32_t BlockletContainer::flush() {
    if (state_->closed) {
        return -1;
    }
    return FileUtil::syncFile(state_->fd);
}

int32_t BlockletContainer::readBlocklet(char* buf, int64_t offset, int32_t length) {
    const State& s = *state_;
    if (s.closed) {
        return -1;
    }
    const int64_t n =
        length < 0 ? -1 : FileUtil::readFile(s.fd, buf, offset, static_cast<uint64_t>(length));
    // A short read counts as a failure. For example, asking for 4096 bytes where the file ends 100
    // bytes after offset yields 100, not 4096.
    if (n != length) {
        s.logShortRead(offset, length);
        return -1;
    }
    return 0;
}

int32_t BlockletContainer::readBlocklet(BlockletBuffer& buf, int64_t offset, int32_t length) {
    if (state_->closed) {
        return -1;
    }
    // The buffer's memory ends at its capacity: never read past it.
    if (buf.data == nullptr || length > buf.capacity) {
        KLOG(WARNING) << "Blocklet buffer of capacity " << buf.capacity << " cannot hold " << length
                      << " bytes of container file " << state_->pathText();
        return -1;
    }
    if (readBlocklet(reinterpret_cast<char*>(buf.data), offset, length) != 0) {
        return -1;
    }
    // size changes only on success; a failed read leaves the buffer's old size.
    buf.size = length;
    return 0;
}

int32_t BlockletContainer::writeBlocklet(const BlockletBuffer& buf, int32_t slotIndex,
                                         int64_t offsetInSlot) {
    State& s = *state_;
    if (s.closed) {
        return -1;
    }
    if (!s.writable) {
        KLOG(WARNING) << "Container file is read only, cannot write into it";
        return -1;
    }
    // slotIndex is widened before the multiply. For example, slot 3 of an 8 MiB container with
    // offsetInSlot 4096 gives 3 × 8388608 + 4096 = 25169920.
    const int64_t offset = static_cast<int64_t>(slotIndex) * s.slotSize + offsetInSlot;
    const int64_t n =
        buf.size < 0 ? -1
                     : FileUtil::writeFile(s.fd, buf.data, offset, static_cast<uint64_t>(buf.size));
    if (n != buf.size) {
        FileUtil::closeFile(s.fd);
        KLOG(WARNING) << "Cannot write container file " << s.pathText();
        s.closed = true;
        return -1;
    }
    return 0;
}

int32_t BlockletContainer::deallocate(int64_t offset, int32_t length) {
    if (state_->closed) {
        return -1;
    }
    // Linux requires KEEP_SIZE together with PUNCH_HOLE. The range stops taking disk space while
    // the file's length stays the same.
    const int rc = ::fallocate(state_->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               static_cast<off_t>(offset), static_cast<off_t>(length));
    return rc == 0 ? 0 : -1;
}

int32_t BlockletContainer::checkThumbnail(const StringPtr& thumbnail, int64_t offset) {
    if (!thumbnail || thumbnail->empty()) {
        return 0;
    }
    const State& s = *state_;
    const auto n = static_cast<int32_t>(thumbnail->size());
    KVLOG(99) << "Check thumbnail for container path " << s.pathText() << ", slot offset " << offset
              << ", thumbnail size " << n;
    if (s.closed) {
        return -1;
    }
    // Reads exactly the thumbnail's length at the offset. A file that ends earlier fails the check
    // instead of comparing fewer bytes.
    std::vector<char> stored(static_cast<size_t>(n));
    if (FileUtil::readFile(s.fd, stored.data(), offset, static_cast<uint64_t>(n)) != n) {
        s.logShortRead(offset, n);
        return -1;
    }
    return std::memcmp(stored.data(), thumbnail->data(), stored.size()) == 0 ? 0 : -1;
}

bool BlockletContainer::equals(const StringPtr& path) const {
    const StringPtr& mine = state_->path;
    if (!mine || !path) {
        // Two null paths count as equal; a null path and a non-null one do not.
        return !mine && !path;
    }
    return *mine == *path;
}

const StringPtr& BlockletContainer::getPath() const { return state_->path; }

int64_t BlockletContainer::getSlotSize() const { return state_->slotSize; }

bool BlockletContainer::isClosed() const { return state_->closed; }

StringPtr BlockletContainer::toString() const {
    return std::make_shared<std::string>("<path:" + state_->pathText() + ">");
}
