#pragma once

// The recoverable writer's implementation, shared by its two source files (writing and close;
// flush and staging area) and by tests that look at its state.

#include <cstdint>
#include <memory>

#include "modes/qor/cache_recoverable_writer.h"
#include "modes/qor/cache_writer_core.h"

class DezevCredentialInfo;
class FlushStagingManifest;
class KestrunUrl;
class QorFlushPart;
class QorRequestOptions;

class CacheRecoverableWriter::Impl : public CacheWriterCore {
  public:
    explicit Impl(std::shared_ptr<LibQorMain> main);

    int init(std::shared_ptr<LibclientWriteContext> context,
             std::shared_ptr<HandleCtx> handle) override;
    void write(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void flush(std::shared_ptr<BlockletWriterFlushCall> call) override;
    void close(std::shared_ptr<BlockletWriterFinalizeCall> call) override;
    std::string openFailureMessage() const override;

    // The staging area's URL: the file's backend URL below the staging directory; null when the
    // file has no URL.
    std::shared_ptr<KestrunUrl> getFlushStagingUrl(const std::string& stagingDir);
    std::shared_ptr<QorFlushPart> getQorFlushPartition();
    std::shared_ptr<KestrunUrl> getManifestFile();
    int updateManifest(const std::shared_ptr<BlockletWriterFlushCall>& call);
    // The staging directory normalised to "/dir" form; empty when it names nothing.
    static std::string normaliseStagingDir(const std::string& dir);
    // Deletes the staging area (namespace-service metadata and objects); failures are logged.
    void deleteStagingArea(const std::shared_ptr<BlockletWriterFinalizeCall>& call);
    // The store's CRC-64 text of the object; null when it cannot be had.
    StringPtr serverCrc64();

    std::shared_ptr<DezevCredentialInfo> credential;
    StringPtr endpoint;
    std::shared_ptr<QorRequestOptions> requestOptions;
    StringPtr bucket;
    int64_t stagedBytes = 0;
    int64_t partitionNumber = 1;
    uint64_t crc = 0;
    int32_t retryCount = 5;
    int32_t timeoutMs = 30000;
    int32_t connectionTimeoutMs = 5000;
    std::shared_ptr<QorFlushPart> flushPart;
    std::shared_ptr<FlushStagingManifest> manifest;
    std::shared_ptr<KestrunUrl> stagingUrl;
};
