#pragma once

// DataChecksumWriter: keeps the CRC-32C checksums of a block-mode file being written, one CRC per
// 512 bytes of the file, in checksum files of 128 MiB of data each, and stores each finished one
// as the object "<file id>.meta.<n>" beside the file's blocklets: a 7-byte header (version 1,
// CRC-32C, 512 bytes per checksum) and the big-endian chunk CRCs, the layout of an HDFS block
// metadata file.
//
// Chunks follow the file, not the writes: a write that ends inside a chunk leaves its tail
// pending until the next write completes the chunk (or the close ends it short), so every CRC
// covers 512 file bytes but the file's last. A write that crosses a 128 MiB boundary is cut
// there: the first checksum file is stored and the rest starts the next.
//
// The CRCs of the current 128 MiB are collected in a local staging file (see block_staging.h),
// read back, removed and sent with one PUT when the 128 MiB are complete or the file is closed.
// Failures complete the given call with 23012 and a message.
//
// Threading: no lock; one caller thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ptr.h"

class BlockletWriter;
class ClientCallBase;
class DataChecksum;
class LibclientWriteContext;
class LibVnfMain;
class QorRequestOptions;

class DataChecksumWriter {
  public:
    static constexpr int64_t kBlockSize = 134217728;
    static constexpr int32_t kFailureCode = 23012;

    DataChecksumWriter(std::shared_ptr<LibVnfMain> vnfMain,
                       std::shared_ptr<LibclientWriteContext> context);
    ~DataChecksumWriter();

    // Resolves where the checksum objects go: 0, or -1 after a warning.
    int open();
    int write(const char* data, int64_t length, const std::shared_ptr<ClientCallBase>& call);
    // Stores the pending checksum file, if any.
    int close(const std::shared_ptr<ClientCallBase>& call);
    // Drops the pending local checksum file without storing it.
    void cleanUp();

    // Bytes of the file covered by the current checksum file, its pending tail included.
    int64_t getWrittenBytes() const { return writtenBytes; }

  private:
    int initChecksumWriter();
    int appendCrcs(const char* data, int64_t length, const std::shared_ptr<ClientCallBase>& call);
    int uploadQor(const std::shared_ptr<ClientCallBase>& call);
    int fail(const std::shared_ptr<ClientCallBase>& call, const std::string& message);

    std::shared_ptr<LibVnfMain> libMain;
    std::shared_ptr<LibclientWriteContext> writeContext;
    StringPtr nsName;
    StringPtr fileId;
    StringPtr checksumFileName;
    int32_t fileIndex = 0;
    std::shared_ptr<DataChecksum> checksum;
    std::shared_ptr<BlockletWriter> localWriter;
    StringPtrListPtr dataDirs;
    size_t dirIndex = 0;
    StringPtr localPath;
    int64_t writtenBytes = 0;
    // File bytes of a chunk not complete yet (fewer than 512).
    std::string pendingChunk;
    std::shared_ptr<QorRequestOptions> requestOptions;
    StringPtr bucket;
    StringPtr rootPath;
    uint64_t serial = 0;
};
