/*
 * Implements the reader handle over a State that holds one descriptor and its path and is shared
 * by copies. The State's destructor closes the descriptor, so the file stays open until the last
 * copy is gone. open replaces the file, all three reads are positional, and close may be called
 * repeatedly.
 */
#include "client/blocklet_reader.h"

#include "client/local_file.h"
#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "rpc/iobuf.h"

struct BlockletReader::State {
    int fd = -1;
    StringPtr path;

    void close() {
        // -1 marks that no file is open, which makes a second close, and the one in the
        // destructor, do nothing.
        if (fd != -1) {
            if (FileUtil::closeFile(fd) != 0) {
                KLOG(WARNING) << "Failed to close fd " << fd << " for reader";
            }
            fd = -1;
        }
    }
    ~State() { close(); }
};

BlockletReader::BlockletReader() : state_(std::make_shared<State>()) {}

int32_t BlockletReader::open(const StringPtr& path) {
    if (!path) {
        KLOG(WARNING) << "open"
                      << " cannot find file on local disk";
        return -1;
    }
    // The old file is closed before the new one is tried, so a failed open leaves the reader
    // without an open descriptor.
    state_->close();
    const int fd = local_file::openFile(path->c_str(), false);
    if (fd < 0) {
        KLOG(WARNING) << "open"
                      << " cannot open file " << *path;
        return -1;
    }
    state_->fd = fd;
    state_->path = path;
    return 0;
}

int64_t BlockletReader::read(char* buf, uint64_t length) {
    // Always offset 0, so two calls return the same leading bytes.
    const int64_t n = FileUtil::readFile(state_->fd, buf, 0, length);
    if (n < 0) {
        KLOG(WARNING) << "Error read " << length << " bytes from file "
                      << (state_->path ? *state_->path : std::string("<null>"));
        return -1;
    }
    return n;
}

int64_t BlockletReader::read(char* buf, int64_t offset, uint64_t length) {
    const int64_t n = FileUtil::readFile(state_->fd, buf, offset, length);
    if (n < 0) {
        KLOG(WARNING) << "Error read " << length << " bytes start at " << offset << " from file "
                      << (state_->path ? *state_->path : std::string("<null>"));
        return -1;
    }
    return n;
}

int64_t BlockletReader::read(rpc::IOPortal& portal, uint64_t length) {
    // Every read is positional, counted from the start of the file, so a second call reads the
    // same bytes again instead of mixing the descriptor's position with the offsets.
    uint64_t appended = 0;
    while (appended < length) {
        const ssize_t n = portal.pappend_from_file_descriptor(
            state_->fd, static_cast<off_t>(appended), static_cast<size_t>(length - appended));
        // Zero means the file ended and a negative count means an error; either one ends the loop
        // with what was appended so far.
        if (n <= 0) {
            break;
        }
        appended += static_cast<uint64_t>(n);
    }
    // Also counts bytes the portal held before the call, not only those appended here.
    return static_cast<int64_t>(portal.length());
}

void BlockletReader::close() { state_->close(); }

const StringPtr& BlockletReader::getPath() const { return state_->path; }
