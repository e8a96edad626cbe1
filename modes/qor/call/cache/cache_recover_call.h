#pragma once

// clCacheRecoverCall: finishes files that a recoverable writer left behind after a flush and never
// closed. For one file, or for every file whose manifest lies below a directory's staging folder,
// it reads the staging manifest, checks it whole, uploads the staged bytes of the flushed part,
// completes the multipart upload (or puts the object when no upload was started), checks the
// store's CRC-64 against the manifest's, and only then removes the staging folder and its
// namespace-service metadata and records the file in the reply (CltRecoverReply).
//
// The call runs on the caller's thread and ends exactly once: with the reply when every file was
// recovered (an empty list when none was found), else with the first failure's code and message
// followed by "; recovered R of N files". A file whose recovery stopped before the CRC-64 check
// succeeded keeps its staging folder and manifest and can be recovered again.
//
// Manifests and the names listed in a staging folder are input: a manifest that is not the
// writer's (bad JSON, numbers out of range, a missing etag below the flushed part, partitions
// outside the file's staging folder or over one part's size) fails that file with 23000 before
// anything is uploaded, completed or deleted.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "client/client_call_base.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class FlushStagingManifest;
class HandleCtx;
class KestrunUrl;
class LibQorMain;
class QorOpContext;

namespace kestrun::modes::qor {

inline constexpr int32_t kNssCacheRecoverFilelet = 3022;
inline constexpr int32_t kRecoverCrcMismatch = ErrorCode::kChecksumFileError;

class clCacheRecoverCall : public ClientCallBase {
  public:
    static constexpr const char* MANIFEST_FILE = "/manifest.json";
    // The most bytes the staged partitions of one part may hold together.
    static constexpr uint64_t kPartBufferSize = 8388608;

    clCacheRecoverCall(std::shared_ptr<LibclientMain> main,
                       std::shared_ptr<ClientRequestBase> request);
    clCacheRecoverCall(const std::shared_ptr<LibQorMain>& root,
                       std::shared_ptr<ClientRequestBase> request);
    // Over a namespace's connector; the request is attached afterwards.
    clCacheRecoverCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                       const StringPtr& nsAddress);
    ~clCacheRecoverCall() override;

    void execute() override;

    // The staging directory in "/dir" form ("" for none); the writer's rule.
    static StringPtr fixFlushStagingPath(const StringPtr& stagingDir);
    // The staging folder of the file at `url` (the writer's staging URL), as text.
    static StringPtr getQorFlushStagingPath(const KestrunUrl& url, const StringPtr& dir);
    static StringPtr getQorManifestPath(const KestrunUrl& url, const StringPtr& dir);
    // `url` with `key` as its path (a leading "/" added when missing).
    static StringPtr getQorPath(const KestrunUrl& url, const StringPtr& key);
    // The file URL of a manifest key listed below the staging folder `dir` of `url`'s bucket;
    // null when the key does not lie below it.
    static StringPtr getQorRealPath(const KestrunUrl& url, const StringPtr& dir,
                                    const StringPtr& key);
    static bool isManifest(const StringPtr& path);

  private:
    struct FileTarget;

    // True when the file was recovered; a failure is kept for the call's end.
    bool recoverFile(const StringPtr& path, const StringPtr& stagingDir,
                     kestrun::protocol::type::RecoverInfoListProto& list);
    void recoverDir(const StringPtr& path, const StringPtr& stagingDir, bool recursive,
                    kestrun::protocol::type::RecoverInfoListProto& list);
    bool mapFile(const StringPtr& path, FileTarget& target);
    bool readManifest(const FileTarget& target);
    bool readPartPartitions(const FileTarget& target, const StringPtr& partId, std::string& buffer,
                            uint64_t& length);
    bool makeObject(const FileTarget& target);
    bool checkCrc(const FileTarget& target, uint64_t manifestCrc);
    void deleteMetadata(const FileTarget& target);
    void fail(int32_t code, const std::string& message);
    bool backendOk(const std::shared_ptr<HandleCtx>& result);

    std::shared_ptr<FlushStagingManifest> manifest;
    kestrun::protocol::type::RequestHeaderProtoPtr header;
    int32_t attempted = 0;
    int32_t recovered = 0;
    int32_t firstCode = 0;
    std::string firstMessage;
};

}  // namespace kestrun::modes::qor
