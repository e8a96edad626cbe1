/*
 * Connects the S3 cache-mode writer to the shared stream writer. A static initializer registers
 * the writer class. The mode constant supplies the Java class, the S3 root runtime and the error
 * answers. makeBackend builds a writer over the current global S3 root. The create mode sends each
 * create through a factory that makes the S3 create call.
 */
#include "java/s3/halvex_s3_writer.h"

#include "java/s3/halvex_s3_runtime.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/halvex_writer_s3_impl.h"
#include "modes/s3/lib_s3_main.h"

namespace {

[[maybe_unused]] const int kS3WriterRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexS3WriterClass>();

std::shared_ptr<ClientCallBase> makeS3CreateCall(const std::shared_ptr<LibclientMain>& main,
                                                  const std::shared_ptr<ClientRequestBase>& request) {
    return std::make_shared<kestrun::modes::s3::clS3CreateCall>(main, request);
}

}  // namespace

namespace kestrun::jni {

const StreamWriterMode S3WriterMode::kMode{
    &HalvexS3WriterClass::javaClass, kS3RootRuntime,
    "Native object HalvexS3WriterObject is not initialized properly", kHeaderMissing,
    kHeaderMissingText};

std::shared_ptr<HalvexWriterImpl> S3WriterMode::makeBackend() {
    std::shared_ptr<LibS3Main> root = currentGlobalLibS3Main();
    // When no S3 root is published yet, no writer is built, and callers receive null.
    return root ? std::make_shared<modes::s3::HalvexWriterS3Impl>(root) : nullptr;
}

const StreamOpenMode kS3OpenWriterMode{kS3RootRuntime, &makeS3CreateCall, kHeaderMissing,
                                       kHeaderMissingText};

}  // namespace kestrun::jni
