#pragma once

// The read contexts of block-mode files: how a blocklet reader names the blocklets of one open
// file and reads their bytes from the object store.
//
//   BlockModeReadContext  what the block-mode readers and download tasks ask of a read context.
//   BlockReadContext      the context of a file of a block-mode namespace: every blocklet is one
//                         object, "<data dir>/<file id>-<index>" in the namespace's bucket.
//
// Blocklet geometry: blocklet i holds the file bytes [i * 8 MiB, (i + 1) * 8 MiB); only the last
// blocklet is shorter.
//
// How a blocklet is stored: its bytes, or one zstd frame of them when the file's compression is
// ZSTD and the frame saved at least 20 %. A frame is therefore always shorter than its blocklet,
// and the context tells the two forms apart by the object's length: for a ZSTD file (or a
// location that says ZSTD) it fetches the whole object, and an object shorter than the blocklet is
// decompressed, a full-length one is taken as it is. So a reader that knows no cache location (and
// thus no compression) never receives a frame as data. A frame must record its content size, of
// at most one blocklet, before anything of that size is allocated.
//
// Read rule: every read answers a HandleCtx; code 0 means exactly the bytes asked for were
// delivered. Failures keep the caller's buffer untouched for the failed piece:
//   23000 "Request offset and length exceeds total decompressed length"  range beyond the content
//   23000 "Invalid compression type"                                     neither NONE nor ZSTD
//   23000 "Blocklet locations do not cover the read range"               a random read's list is
//                                                                         shorter than its range
//   23001 "Failed to decompress data from QOR"                           a frame zstd rejects, or
//                                                                         one without a usable
//                                                                         content size
//   24001 (kQorDownloadError)                                            a reply of the wrong
//   length otherwise the object store's own code and message.
//
// Threading: `init` runs on the opening thread before the context is shared; afterwards reads may
// run at once from the reader's thread and the download pool: the fields are read-only by then and
// every read opens its own stream.

#include <cstdint>
#include <memory>

#include "backend/backend_streams.h"
#include "client/libclient_read_context.h"

class LibVnfMain;

// Compression of a stored blocklet (the CompressionType values).
enum BlockCompression : int32_t { kBlockCompressionNone = 0, kBlockCompressionZstd = 1 };

// "NONE", "ZSTD" or "UNKNOWN(<n>)".
std::string blockCompressionName(int32_t type);

class BlockModeReadContext {
  public:
    virtual ~BlockModeReadContext() = default;

    virtual std::shared_ptr<LibVnfMain> getVnfMain() const = 0;
    virtual std::shared_ptr<LibclientMain> getClientMain() const = 0;
    // The file's blob id, "-", and `index` in decimal.
    virtual StringPtr getBlockletId(int32_t index) = 0;
    // `length` bytes at `offset` within blocklet `index`, stored as `compression`, into a new
    // chain assigned to `out` on success (left as it was on failure).
    virtual HandleCtxPtr readBackend(IOBufPtr& out, int32_t index, int64_t offset, int64_t length,
                                     int32_t compression) = 0;
};

class BlockReadContext : public BlockModeReadContext, public LibclientReadContext {
  public:
    // `qorOnly`: read from the object store only. With `sampleQorOnly` that flag is drawn instead:
    // true when the current time in microseconds modulo 100 is below "client.read.qor.percent".
    BlockReadContext(std::shared_ptr<LibVnfMain> vnfMain, StringPtr path,
                     std::shared_ptr<InodeInfo> inode, bool qorOnly, bool dataVerify,
                     bool sampleQorOnly, RequestHeaderPtr header);
    ~BlockReadContext() override;

    // Resolves the namespace of the file status's path: bucket, data directory, endpoint,
    // addressing and credential (NamespaceStoreAccess). 0, or -1 with a warning; no credential
    // from the namespace or the header is a failure, never an unsigned read.
    int init() override;
    StringPtr getBlockletId(int32_t index) override;
    StringPtr getBlobId() override;
    int getNsMode() override { return kBlockModeNs; }
    std::shared_ptr<LibVnfMain> getVnfMain() const override { return vnfMain; }
    std::shared_ptr<LibclientMain> getClientMain() const override { return main; }

    HandleCtxPtr readBackend(IOBufPtr& out, int32_t index, int64_t offset, int64_t length,
                             int32_t compression) override;
    // The same read with the compression of `location` (NONE without one), copied into
    // `destination` on success.
    HandleCtxPtr readBackend(char* destination, int32_t index, int64_t offset, int64_t length,
                             BlockletLocationInfoPtr location) override;
    // The file range [offset, offset + length) into `destination`, blocklet by blocklet; entry i
    // of `locations` gives the compression of the i-th blocklet the range touches.
    HandleCtxPtr randomReadBackend(char* destination, int64_t offset, int64_t length,
                                   BlockletLocationListPtr locations) override;

    // The object URL of blocklet `index`: "qor://<bucket>/<key>"; null before a successful init.
    StringPtr getBlockletObject(int32_t index);
    // The length of blocklet `index` of the file; 0 outside the file.
    int64_t blockletLength(int32_t index) const;

    std::shared_ptr<LibVnfMain> vnfMain;
    // The backend URI's path: no trailing "/", "/" for the bucket root.
    StringPtr objectRoot;

  private:
    HandleCtxPtr open(int32_t index, BackendFileInputStreamPtr& stream);
    // Whole-object read of a blocklet that may be stored as a frame.
    HandleCtxPtr readStored(const BackendFileInputStreamPtr& stream, int32_t index, int64_t offset,
                            int64_t length, IOBufPtr& out);
};
