#pragma once

// Reads one local file of blocklet data: staged files read back from their start, staged files
// read at offsets, blocklets copied out of old containers. Copies of a handle share the file; the
// last handle closes it. One owner uses a handle at a time.

#include <cstdint>
#include <memory>

#include "common/string_ptr.h"

namespace rpc {
class IOPortal;
}

class BlockletReader {
  public:
    BlockletReader();

    // Opens the path read-only (never through a symbolic link); 0, or -1 with a warning. A
    // reader that is open already closes its old file first.
    int32_t open(const StringPtr& path);
    // Up to `length` bytes from offset 0 of the file: the count read (fewer at the end of the
    // file), or -1 with a warning.
    int64_t read(char* buf, uint64_t length);
    // Up to `length` bytes at `offset`: the count read (0 at or past the end), or -1.
    int64_t read(char* buf, int64_t offset, uint64_t length);
    // Appends up to `length` bytes from the start of the file to the portal, reading until the
    // length is reached, the file ends or a read fails; returns the portal's total length.
    int64_t read(rpc::IOPortal& portal, uint64_t length);
    void close();

    const StringPtr& getPath() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};
