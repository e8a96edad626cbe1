#pragma once

// QorReplicaWriter: stores the blocklets of one block-mode file as objects in the bucket behind
// the file's namespace (the cold storage policies). Pieces arrive in order and never cross a
// blocklet boundary; each blocklet is staged in a local file in one of "client.temp-data-dirs"
// and handed to an upload task group once it holds 8 MiB. A flush also uploads the blocklet being
// written, as far as it goes; flush and close wait for every upload and then report the stored
// blocklets to the namespace service (method 1006).
//
// Staging files are the process's own: named "qor-write-<process tag>-vnf<n>-<blocklet id>" in
// a directory the process has claimed (StagingOwner), created anew (O_EXCL, never through a
// symbolic link, 0600), so a killed writer's leftovers are never reused and the next daemon's
// sweep removes them.
//
// A writer whose set-up failed refuses every call (23009). A blocklet whose bytes have not
// changed since its last upload is not uploaded again. `cleanUp` removes every staging file of
// the writer, the one of a blocklet never submitted included.
//
// Threading: one caller thread at a time; the uploads run on the backend service's upload pool.

#include <cstdint>
#include <memory>
#include <string>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class BlockletWriter;
class BlockQorUploadTaskGroup;
class ClientCallBase;
class ClientCloseBlockletWriterCall;
class ClientFlushBlockletWriterCall;
class ClientWriteBlockletCall;
class InodeInfo;
class LibclientMain;
class LibclientWriteContext;
class LibVnfMain;
class QorRequestOptions;

class QorReplicaWriter {
  public:
    static constexpr int64_t kBlockletSize = 8388608;

    QorReplicaWriter(std::shared_ptr<LibVnfMain> vnfMain,
                     std::shared_ptr<LibclientWriteContext> context);
    ~QorReplicaWriter();

    int init();
    int write(const std::shared_ptr<ClientWriteBlockletCall>& call);
    int flush(const std::shared_ptr<ClientFlushBlockletWriterCall>& call);
    int close(const std::shared_ptr<ClientCloseBlockletWriterCall>& call);
    void cleanUp();

    StringPtr getHost() const { return host; }
    // The storage class of a storage policy: "Archive", "IA", "ColdArchive", or "" (no header).
    static std::string storageClassOf(int32_t storagePolicy);
    const std::shared_ptr<BlockQorUploadTaskGroup>& getGroup() const { return group; }

  private:
    int initQorClient();
    int openStagingFile();
    void submitTask();
    // Waits for the uploads and reports the blocklets; 0, or -1 with the call completed.
    int storeAndReport(const std::shared_ptr<ClientCallBase>& call);
    // The finished 1006 call, or null when there was nothing to report.
    std::shared_ptr<ClientCallBase> blockletReportToNss();
    template <typename Call>
    int refuse(const std::shared_ptr<Call>& call, int32_t code, const std::string& message,
               bool markFailed);

    StringPtr host;
    std::shared_ptr<LibVnfMain> vnfMain;
    std::shared_ptr<LibclientMain> libclientMain;
    std::shared_ptr<LibclientWriteContext> writeContext;
    std::shared_ptr<InodeInfo> fileStatus;
    StringPtr nsName;
    StringPtr storageClass;
    std::shared_ptr<QorRequestOptions> requestOptions;
    StringPtr bucket;
    StringPtr keyPrefix;
    std::shared_ptr<BlockletWriter> tempWriter;
    StringPtr blockletId;
    StringPtr tempPath;
    int64_t blockletFill = 0;
    // Fill of the open blocklet at its last submission; -1 when it was not submitted yet.
    int64_t submittedFill = -1;
    StringPtrListPtr tempDirs;
    int32_t maxPendingTasks = 10;
    int32_t compressionType = 0;
    std::shared_ptr<BlockQorUploadTaskGroup> group;
    bool closed = true;
    bool failed = false;
    bool blockletOpen = true;
    bool cleaned = false;
    // Number of this writer among the process's writers, in its staging names.
    uint64_t serial = 0;
};

namespace kestrun::modes::vnf {

// The object-store side of a block-mode writer: the namespace's bucket, key root and request
// options. 0, or -1 after a warning (no namespace, no bucket or data directory, no options).
int initBlockQorClient(const std::shared_ptr<LibclientMain>& main, const StringPtr& nsName,
                       const kestrun::protocol::type::RequestHeaderProtoPtr& header,
                       StringPtr& bucket, StringPtr& keyPrefix,
                       std::shared_ptr<QorRequestOptions>& requestOptions);

}  // namespace kestrun::modes::vnf
