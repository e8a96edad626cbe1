/*
 * Supplies the object-store values of the shared stream writer. The class registers for JNI
 * initialization when the library loads, and the mode names the Java class, the root runtime and
 * the uninitialized-object text. Creation goes through a cache create call, which is given no
 * method id, unlike the reader's open call.
 */
#include "java/qor/halvex_qor_writer.h"

#include "java/qor/halvex_native_call.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "modes/qor/halvex_writer_qor_impl.h"
#include "modes/qor/lib_qor_main.h"

namespace {

[[maybe_unused]] const int kWriterRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexQorWriterClass>();

std::shared_ptr<ClientCallBase> makeQorCreateCall(const std::shared_ptr<LibclientMain>& main,
                                                  const std::shared_ptr<ClientRequestBase>& request) {
    return std::make_shared<kestrun::modes::qor::clCacheCreateCall>(main, request);
}

}  // namespace

namespace kestrun::jni {

const StreamWriterMode QorWriterMode::kMode{
    &HalvexQorWriterClass::javaClass, kQorRootRuntime,
    "Native object HalvexQorWriterObject is not initialized properly"};

std::shared_ptr<HalvexWriterImpl> QorWriterMode::makeBackend() {
    std::shared_ptr<LibQorMain> root = currentGlobalLibQorMain();
    // Null when no global object-store root exists, as with the reader.
    return root ? std::make_shared<HalvexWriterQorImpl>(root) : nullptr;
}

const StreamOpenMode kQorOpenWriterMode{kQorRootRuntime, &makeQorCreateCall};

}  // namespace kestrun::jni
