/*
 * Supplies the object-store values of the shared stream reader. Its class is registered for JNI
 * initialization when the library loads. Its mode names the Java class, the object-store root
 * runtime and the text for an uninitialized native object. Opening goes through a cache open call.
 */
#include "java/qor/halvex_qor_reader.h"

#include "java/qor/halvex_native_call.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/lib_qor_main.h"

namespace {

[[maybe_unused]] const int kReaderRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexQorReaderClass>();

std::shared_ptr<ClientCallBase> makeQorOpenCall(const std::shared_ptr<LibclientMain>& main,
                                                const std::shared_ptr<ClientRequestBase>& request) {
    auto call = std::make_shared<kestrun::modes::qor::clCacheOpenObjectCall>(main, request);
    // The open call is tagged with the cache-open method id.
    call->setMethodId(kestrun::modes::qor::kNssCacheOpen);
    return call;
}

}  // namespace

namespace kestrun::jni {

const StreamReaderMode QorReaderMode::kMode{
    &HalvexQorReaderClass::javaClass, kQorRootRuntime,
    "Native object HalvexQorReaderObject is not initialized properly"};

std::shared_ptr<HalvexReaderImpl> QorReaderMode::makeBackend() {
    std::shared_ptr<LibQorMain> root = currentGlobalLibQorMain();
    // Null when no global object-store root exists.
    return root ? std::make_shared<HalvexReaderQorImpl>(root) : nullptr;
}

const StreamOpenMode kQorOpenReaderMode{kQorRootRuntime, &makeQorOpenCall};

}  // namespace kestrun::jni
