/*
 * Connects the S3 cache-mode reader to the shared stream reader. A static initializer registers
 * the reader class. The mode constant supplies the Java class, the S3 root runtime and the error
 * answers. makeBackend builds a reader over the current global S3 root. The open mode sends each
 * open through a factory that makes the S3 open-object call.
 */
#include "java/s3/halvex_s3_reader.h"

#include "java/s3/halvex_s3_runtime.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/halvex_reader_s3_impl.h"
#include "modes/s3/lib_s3_main.h"

namespace {

[[maybe_unused]] const int kS3ReaderRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexS3ReaderClass>();

std::shared_ptr<ClientCallBase> makeS3OpenCall(const std::shared_ptr<LibclientMain>& main,
                                               const std::shared_ptr<ClientRequestBase>& request) {
    auto call = std::make_shared<kestrun::modes::s3::clS3OpenObjectCall>(main, request);
    // The call is tagged with the cache-open method id before the stream reader receives it.
    call->setMethodId(kestrun::modes::qor::kNssCacheOpen);
    return call;
}

}  // namespace

namespace kestrun::jni {

const StreamReaderMode S3ReaderMode::kMode{
    &HalvexS3ReaderClass::javaClass, kS3RootRuntime,
    "Native object HalvexS3ReaderObject is not initialized properly", kHeaderMissing,
    kHeaderMissingText};

std::shared_ptr<HalvexReaderImpl> S3ReaderMode::makeBackend() {
    std::shared_ptr<LibS3Main> root = currentGlobalLibS3Main();
    // When no S3 root is published yet, no backend is built and null is returned, so callers must
    // handle a missing reader.
    return root ? std::make_shared<modes::s3::HalvexReaderS3Impl>(root) : nullptr;
}

const StreamOpenMode kS3OpenReaderMode{kS3RootRuntime, &makeS3OpenCall, kHeaderMissing,
                                       kHeaderMissingText, true};

}  // namespace kestrun::jni
