#pragma once

// ReplicaWriter: one copy (replica) of the blocklets of a file, written by a cache writer. The
// distributed cache's on-read and on-write writers drive one or more of them; the local block
// cache derives its container writers from the same interface. The owner calls init once, write
// for the pieces in file order, then close, or cleanUp when it drops the copy; it never calls two
// operations of one writer at the same time.
//
// LocalBlockletReplica describes a blocklet being written on this machine, readable from its
// local file while the write goes on.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/string_ptr.h"

struct CacheWriteRequest;

//
// The writer updates `length` and `writing` of a record it has handed out while its holder may
// read them on another thread: both are atomics. A copy takes a snapshot of them.
class LocalBlockletReplica {
  public:
    LocalBlockletReplica() = default;
    LocalBlockletReplica(const LocalBlockletReplica& other)
        : path(other.path),
          offset(other.offset),
          length(other.length.load()),
          blockletId(other.blockletId),
          writing(other.writing.load()) {}
    LocalBlockletReplica& operator=(const LocalBlockletReplica& other) {
        path = other.path;
        offset = other.offset;
        length = other.length.load();
        blockletId = other.blockletId;
        writing = other.writing.load();
        return *this;
    }

    StringPtr path;      // the file holding the blocklet (a container or a temporary file)
    int64_t offset = 0;  // the blocklet's first byte in that file
    std::atomic<int64_t> length{0};  // the blocklet's bytes written so far
    StringPtr blockletId;
    std::atomic<bool> writing{true};  // cleared once the blocklet is complete and its file closed
};

class ReplicaWriter {
  public:
    virtual ~ReplicaWriter() = default;
    // 0 on success.
    virtual int init() = 0;
    // 0 on success, -1 on failure.
    virtual int write(std::shared_ptr<CacheWriteRequest> request) = 0;
    virtual int close() = 0;
    // Removes what the writer has written.
    virtual void cleanUp() = 0;
    // The blocklet written on this machine; only writers that keep a readable local replica give
    // one.
    virtual std::shared_ptr<LocalBlockletReplica> getLocalBlockletReplica() { return nullptr; }
};
