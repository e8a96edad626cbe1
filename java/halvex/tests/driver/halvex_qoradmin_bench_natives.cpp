// Benchmark natives of HalvexQorAdminDriver (not a test): the same calls the QorAdmin and
// HalvexCache natives run, driven straight from C++ over the same runtimes and the same request
// bytes, so the figures of the two roads can be set side by side.

#include <jni.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "client/client_call_base.h"
#include "common/generated/clt_recover_request_proto.h"
#include "common/generated/key_create_request_proto.h"
#include "common/generated/key_list_request_proto.h"
#include "crypto/key_calls.h"
#include "java/halvex/rovuradud_main.h"
#include "java/halvex/tests/driver/halvex_driver_support.h"
#include "modes/qor/call/cache/cache_recover_call.h"
#include "modes/qor/lib_qor_main.h"

namespace {

std::string benchBytes(JNIEnv* env, jobject buffer) {
    StringPtr bytes = halvex_driver::capacityBytes(env, buffer);
    return bytes ? *bytes : std::string();
}

// Runs `Call` over `main` with the request decoded from `bytes`; the code it ended with, or -2
// when the request does not decode.
template <typename Proto, typename Call>
int32_t benchRun(const std::shared_ptr<LibclientMain>& main, const std::string& bytes) {
    auto table = Proto::fromData(std::make_shared<std::string>(bytes));
    if (!table) return -2;
    auto request = std::make_shared<SimpleRequest>(table);
    auto call = std::make_shared<Call>(main, request);
    call->execute();
    call->_waiter.wait();
    return request->_errorCode;
}

jlong elapsedNs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start)
        .count();
}

}  // namespace

extern "C" {

// Nanoseconds of one recovery driven from C++ over the object-store root; negative: -(code).
JNIEXPORT jlong JNICALL Java_HalvexQorAdminDriver_benchRecoverFromCpp(JNIEnv* env, jclass,
                                                                      jobject request) {
    auto root = currentGlobalLibQorMain();
    if (!root) return -1;
    const std::string bytes = benchBytes(env, request);
    const auto start = std::chrono::steady_clock::now();
    const int32_t code =
        benchRun<kestrun::protocol::type::CltRecoverRequestProto,
                 kestrun::modes::qor::clCacheRecoverCall>(root->getLibclientMain(), bytes);
    const jlong ns = elapsedNs(start);
    if (code != 0) return code < 0 ? code : -code;
    return ns;
}

// Nanoseconds of `count` key listings driven from C++ over the binding's runtime; negative on a
// failure.
JNIEXPORT jlong JNICALL Java_HalvexQorAdminDriver_benchKeyListFromCpp(JNIEnv* env, jclass,
                                                                      jobject request, jint count) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    if (!runtime) return -1;
    const std::string bytes = benchBytes(env, request);
    const auto start = std::chrono::steady_clock::now();
    for (jint i = 0; i < count; ++i) {
        if (benchRun<kestrun::protocol::type::KeyListRequestProto, clKeyListCall>(runtime, bytes) !=
            0) {
            return -1;
        }
    }
    return elapsedNs(start);
}

// Nanoseconds of one key creation driven from C++ (the request names the key).
JNIEXPORT jlong JNICALL Java_HalvexQorAdminDriver_benchKeyCreateFromCpp(JNIEnv* env, jclass,
                                                                        jobject request) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    if (!runtime) return -1;
    const std::string bytes = benchBytes(env, request);
    const auto start = std::chrono::steady_clock::now();
    if (benchRun<kestrun::protocol::type::KeyCreateRequestProto, clKeyCreateCall>(runtime, bytes) !=
        0) {
        return -1;
    }
    return elapsedNs(start);
}

}  // extern "C"
