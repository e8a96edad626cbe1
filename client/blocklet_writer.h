#pragma once

// Writes one local file of blocklet data: temporary blocklet files and containers (positional
// writes), staging and checksum files (appending writes). Files are created 0600 and never opened
// through a symbolic link. Copies of a handle share the file; the last handle of an open writer
// closes it. One owner uses a handle at a time.

#include <cstdint>
#include <memory>

#include "common/string_ptr.h"

namespace rpc {
class IOBuf;
}

class BlockletWriter {
  public:
    BlockletWriter();

    // Opens (creating when missing, never truncating) for writing; the position is kept. 0, or
    // -1 with a warning. A writer that is open already closes its old file first.
    int32_t open(const StringPtr& path);
    // The same for a file that must not exist yet (containers): the open fails when anything,
    // a file or a link, is at the path.
    int32_t openNew(const StringPtr& path);
    // Appends at the position; 0 when every byte was written (the position advances), else -1.
    int32_t write(const void* data, uint64_t length);
    // Writes at `offset`; on success the position becomes offset + length.
    int32_t write(const void* data, int64_t offset, uint64_t length);
    // Appends the whole buffer at the position; the buffer is left unchanged.
    int32_t write(const rpc::IOBuf& buf);
    void seek(int64_t offset);
    int64_t getCurrentSize() const;
    // Reads back exactly `length` bytes at `offset`: 0, or -1 with a warning.
    int32_t read(char* buf, int64_t offset, int64_t length);
    // Syncs data and metadata to disk; -1 when not open.
    int32_t flush();
    // 0 when closed or not open; -1 when the close failed (the writer stays open).
    int32_t close();
    // Closes and removes the file; 0 without doing anything when not open.
    int32_t closeDelete();

    const StringPtr& getPath() const;

  private:
    int32_t openWith(const StringPtr& path, bool exclusive);

    struct State;
    std::shared_ptr<State> state_;
};
