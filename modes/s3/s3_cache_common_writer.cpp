// The S3 cache-mode writer.

#include "modes/s3/s3_cache_common_writer.h"

#include <stdexcept>

#include "client/blocklet_stream_calls.h"
#include "client/client_call_base.h"
#include "common/error_msg.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/cache_writer_core.h"
#include "modes/s3/call/s3_call_common.h"
#include "modes/s3/lib_s3_main.h"

namespace kestrun::modes::s3 {

namespace {

// The registration of a finished file, asked under the write context's request header.
int32_t registerFile(CacheWriterCore& core, const StringPtr& path, InodeInfo& status,
                     StringPtr& message) {
    // A missing header, runtime or path gives 25030 with the header message, even when the header
    // is present.
    auto header = core.context ? core.context->requestHeader : nullptr;
    auto runtime = core.main ? core.main->getLibclientMain() : nullptr;
    if (!header || !runtime || !path) {
        message = S("Client RequestHeader is null");
        return 25030;
    }
    // The carrier holds only the header. If the finalize call's constructor rejects it with
    // invalid_argument, the result is kInvalidArguments.
    auto carrier = std::make_shared<SimpleRequest>();
    carrier->_requestHeader = header;
    std::shared_ptr<ClientCallBase> asker;
    try {
        asker = std::make_shared<BlockletWriterFinalizeCall>(runtime, carrier);
    } catch (const std::invalid_argument&) {
        message = S("The request header names no namespace");
        return ErrorCode::kInvalidArguments;
    }
    // nssFinalizeFilelet hands back the call it ran. That request's error code and message become
    // this function's result, and 0 means the file was registered.
    auto done = clS3CallCommon::nssFinalizeFilelet(asker, *path, status);
    const auto& request = done ? done->getClientRequest() : nullptr;
    if (!request) {
        message = S("No outcome of the registration");
        return ErrorCode::kComponentMissing;
    }
    if (request->_errorCode != 0) {
        message = request->_errorMsg ? request->_errorMsg : S("");
        return request->_errorCode;
    }
    return 0;
}

}  // namespace

// Sets the store name "S3", storage-class names and the "s3-write-" part prefix on the core before
// any write can use them.
S3CacheCommonWriter::S3CacheCommonWriter(const std::shared_ptr<LibS3Main>& root)
    : CacheCommonWriter(root) {
    CacheWriterCore& core = mutableCore();
    CacheWriterCore::Naming naming;
    naming.store = "S3";
    naming.s3StorageClasses = true;
    naming.partPrefix = kPartPrefix;
    core.setNaming(naming);
    // The finalizer lives in the core it points to.
    CacheWriterCore* self = &core;
    core.setFinalizer(
        [self](const std::shared_ptr<ClientCallBase>&, const StringPtr& path, InodeInfo& status,
               StringPtr& message) { return registerFile(*self, path, status, message); });
}

}  // namespace kestrun::modes::s3
