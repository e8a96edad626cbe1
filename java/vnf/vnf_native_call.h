#pragma once

// What the block-mode natives (HalvexStorage, HalvexVnfReader, HalvexVnfWriter, VnfAdmin) share:
// the block-mode root that HalvexStorage.init makes, and the one body of their asynchronous
// natives (the object-store classes' `runCallNative` over the block-mode runtime). Before
// HalvexStorage.init every future-returning native completes with 23005 "HalvexStorage is not
// initialized"; a missing or undecodable request completes with 23000 "Failed to parse request".

#include <jni.h>

#include <memory>

#include "java/qor/halvex_native_call.h"
#include "modes/vnf/call/block/block_checksum_call.h"
#include "modes/vnf/lib_vnf_main.h"

namespace kestrun::jni {

inline constexpr const char* kStorageNotReadyText = "HalvexStorage is not initialized";

// The process's block-mode root, or null before it was made.
inline std::shared_ptr<LibVnfMain> currentVnfRoot() {
    std::lock_guard<std::mutex> lock(gLibVnfMainMtx);
    return gLibVnfMainPtr;
}

inline std::shared_ptr<LibclientMain> vnfRuntime() {
    std::shared_ptr<LibVnfMain> root = currentVnfRoot();
    return root ? root->getLibclientMain() : nullptr;
}

inline constexpr NativeRuntime kVnfRuntime{&vnfRuntime, kStorageNotReadyText};

// The checksum call reads the store through the block-mode root as well.
template <>
inline std::shared_ptr<ClientCallBase> buildNativeCall<kestrun::modes::vnf::clBlockChecksumCall>(
    const std::shared_ptr<LibclientMain>& /*main*/,
    const std::shared_ptr<ClientRequestBase>& request) {
    return std::make_shared<kestrun::modes::vnf::clBlockChecksumCall>(currentVnfRoot(), request);
}

template <typename Proto, typename Call>
jobject runVnfNative(JNIEnv* env, jobject request, const char* who) {
    return runCallNative<Proto, Call>(env, request, nullptr, DataUse::kNone, kVnfRuntime, who);
}

}  // namespace kestrun::jni
