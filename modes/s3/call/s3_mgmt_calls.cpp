// The S3 cache-management calls over the object-store calls' bodies.

#include "modes/s3/call/s3_mgmt_calls.h"

#include <utility>

#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/s3/call/s3_call_common.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/lib_s3_main.h"

namespace kestrun::modes::s3 {

namespace mq = kestrun::modes::qor;

// The root form delegates to the runtime form, so the per-call settings in __VA_ARGS__ run for
// both forms, and they run after the base constructor has set up the call. runtimeOf throws first
// when the root has no runtime. The settings are plain assignments to the base class's members,
// each ending in a semicolon, so the last one needs its semicolon too.
#define KESTRUN_S3_DERIVED_CONSTRUCTORS(Name, Base, ...)                                     \
    Name::Name(const std::shared_ptr<LibS3Main>& root, std::shared_ptr<ClientRequestBase> r) \
        : Name(runtimeOf(root), std::move(r)) {}                                             \
    Name::Name(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> r)    \
        : Base(std::move(main), std::move(r)) {                                              \
        __VA_ARGS__                                                                          \
    }

// This call keeps all of the base's settings. Below it, the four forwards and the diff set
// checkHeader, and the atomic cache sets requireHeader and its refusal text. The diff and the sync
// take their permission check from s3ModeTraits; the diff asks for execute on the parent and read
// on the path, and the sync sets forwardsUnprogressable to false. Every call after this one
// replaces the undecodable-request code with 23007.
KESTRUN_S3_DERIVED_CONSTRUCTORS(clS3CacheFileletCall, clCacheCacheFileletCall)
KESTRUN_S3_DERIVED_CONSTRUCTORS(
    clS3AtomicCacheCall, clCacheAtomicCacheCall,
    refusalText = "Failed to do atomic cache as meta cache is not enabled";
    undecodableCode = kUndecodableRequest; requireHeader = true;)
KESTRUN_S3_DERIVED_CONSTRUCTORS(clS3ArchiveFileletCall, clCacheArchiveFileletCall,
                                checkHeader = true;
                                undecodableCode = kUndecodableRequest;)
KESTRUN_S3_DERIVED_CONSTRUCTORS(clS3UnarchiveFileletCall, clCacheUnarchiveFileletCall,
                                checkHeader = true;
                                undecodableCode = kUndecodableRequest;)
KESTRUN_S3_DERIVED_CONSTRUCTORS(clS3UncacheFileletCall, clCacheUncacheFileletCall,
                                checkHeader = true;
                                undecodableCode = kUndecodableRequest;)
KESTRUN_S3_DERIVED_CONSTRUCTORS(clS3CheckProgressCall, clCacheCheckProgressCall, checkHeader = true;
                                undecodableCode = kUndecodableRequest;)
KESTRUN_S3_DERIVED_CONSTRUCTORS(clS3MetaDiffCall, clCacheMetaDiffCall, checkHeader = true;
                                permissionCheck = s3ModeTraits().permission;
                                access = {s3ModeTraits().readParentAccess, mq::kActionRead,
                                          "fileletDiffRequest"};
                                undecodableCode = kUndecodableRequest;)
KESTRUN_S3_DERIVED_CONSTRUCTORS(clS3MetaSyncCall, clCacheMetaSyncCall,
                                permissionCheck = s3ModeTraits().permission;
                                forwardsUnprogressable = false;
                                undecodableCode = kUndecodableRequest;)

#undef KESTRUN_S3_DERIVED_CONSTRUCTORS

#define KESTRUN_S3_DIR_CALL_BODY(Name, Body)                                                 \
    Name::Name(const std::shared_ptr<LibS3Main>& root, std::shared_ptr<ClientRequestBase> r) \
        : ClientCallBase(runtimeOf(root), std::move(r)) {}                                   \
    Name::Name(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> r)    \
        : ClientCallBase(std::move(main), std::move(r)) {}                                   \
    void Name::execute() { mq::Body(*this, s3ModeTraits()); }

KESTRUN_S3_DIR_CALL_BODY(clS3ArchiveDirCall, archiveDirBody)
KESTRUN_S3_DIR_CALL_BODY(clS3UnarchiveDirCall, unarchiveDirBody)
KESTRUN_S3_DIR_CALL_BODY(clS3RestoreDirCall, restoreDirBody)

#undef KESTRUN_S3_DIR_CALL_BODY

}  // namespace kestrun::modes::s3
