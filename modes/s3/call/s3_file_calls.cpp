// The S3 file and upload calls over the shared bodies.

#include <utility>

#include "modes/s3/call/s3_call_common.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/lib_s3_main.h"

namespace kestrun::modes::s3 {

namespace mq = kestrun::modes::qor;

// Built once, on first use, as a function-local static (its initialisation is thread-safe from
// C++11), and shared by reference with every S3 call. It pairs the S3 permission helper with 23007
// for undecodable requests and with execute access on the parent for reads.
const mq::CallModeTraits& s3ModeTraits() {
    static const mq::CallModeTraits traits{&clS3CallCommon::checkPermission, kUndecodableRequest,
                                           mq::kActionExecute};
    return traits;
}

// Only the root form sets a method id, and only when Method is non-zero. The runtime form keeps
// whatever id the request already has, which the binding then sets itself. In the root form,
// runtimeOf runs before ClientCallBase is constructed, so a root without a runtime throws there.
#define KESTRUN_S3_CALL_CONSTRUCTORS(Name, Method)                                                \
    Name::Name(const std::shared_ptr<LibS3Main>& root, std::shared_ptr<ClientRequestBase> r)      \
        : ClientCallBase(runtimeOf(root), std::move(r)) {                                         \
        if (Method != 0) setMethodId(Method);                                                     \
    }                                                                                             \
    Name::Name(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> r)         \
        : ClientCallBase(std::move(main), std::move(r)) {}

// Both open calls give their root form kNssCacheOpen, the id the metadata-cache branch forwards.
// Every other call passes 0 and so never overrides the request's id.
KESTRUN_S3_CALL_CONSTRUCTORS(clS3OpenObjectCall, mq::kNssCacheOpen)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3OpenObjectCall4Fuse, mq::kNssCacheOpen)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3ReadObjectCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3PutObjectCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3CreateCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3InitUploadCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3AbortUploadCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3UploadPartCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3CopyPartCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3CompleteUploadCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3ListMultipartUploadCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3StreamCacheOpenCall, 0)
KESTRUN_S3_CALL_CONSTRUCTORS(clS3StreamCacheCreateCall, 0)

#undef KESTRUN_S3_CALL_CONSTRUCTORS

void clS3OpenObjectCall::execute() { mq::openObjectBody(*this, s3ModeTraits(), true); }

// The same open body as clS3OpenObjectCall, but `false` leaves out the metadata-cache log line, as
// the mount front end needs.
void clS3OpenObjectCall4Fuse::execute() { mq::openObjectBody(*this, s3ModeTraits(), false); }

// The read, put and create calls below hand the whole request to the shared body; only the S3
// traits differ from the object-store calls.
void clS3ReadObjectCall::execute() { mq::readObjectBody(*this, s3ModeTraits()); }

void clS3PutObjectCall::execute() { mq::putObjectBody(*this, s3ModeTraits()); }

void clS3CreateCall::execute() { mq::createBody(*this, s3ModeTraits()); }

void clS3InitUploadCall::execute() { mq::initUploadBody(*this, s3ModeTraits()); }

void clS3AbortUploadCall::execute() { mq::abortUploadBody(*this, s3ModeTraits()); }

void clS3UploadPartCall::execute() { mq::uploadPartBody(*this, s3ModeTraits()); }

void clS3CopyPartCall::execute() { mq::copyPartBody(*this, s3ModeTraits()); }

void clS3CompleteUploadCall::execute() { mq::completeUploadBody(*this, s3ModeTraits()); }

// The upload and listing calls follow the same pattern: each execute runs its shared body exactly
// once with the S3 traits.
void clS3ListMultipartUploadCall::execute() {
    mq::listMultipartUploadBody(*this, s3ModeTraits());
}

void clS3StreamCacheOpenCall::execute() { mq::streamCacheOpenBody(*this, s3ModeTraits()); }

void clS3StreamCacheCreateCall::execute() { mq::streamCacheCreateBody(*this, s3ModeTraits()); }

}  // namespace kestrun::modes::s3
