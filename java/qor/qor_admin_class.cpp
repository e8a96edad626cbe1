/*
 * Registers the QorAdmin natives and sends each one to a single client call. Every native passes
 * its request proto type and call type to runCallNative, with no data buffer and the "QorAdmin"
 * label. The key and summary natives use the binding runtime, which comes from the binding's main
 * object; recover uses kQorRootRuntime. Static initialisation adds the class to the binding's JNI
 * init list and installs the crypto key provider factory. getINodeIdFromPath is a standalone
 * helper that splits a path on "/" and then its last piece on "-".
 */
#include "java/qor/qor_admin_class.h"

#include <string>

#include "client/service_admin_calls.h"
#include "common/generated/clt_recover_request_proto.h"
#include "common/generated/key_create_request_proto.h"
#include "common/generated/key_list_request_proto.h"
#include "common/generated/key_roll_request_proto.h"
#include "common/generated/nss_report_summary_request_proto.h"
#include "common/kestrun_logging.h"
#include "common/str_util.h"
#include "crypto/key_calls.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/halvex/rovuradud_main.h"
#include "java/qor/halvex_native_call.h"
#include "modes/qor/call/cache/cache_recover_call.h"

namespace {

namespace qa_pt = kestrun::protocol::type;

// Registration happens as a side effect of initialising this static, so no code has to call it;
// the int itself is never read.
[[maybe_unused]] const int kQorAdminRegistered =
    RovuradudJniState::registerJniClassForInit<QorAdminClass>();

// The binding offers the key natives, so the key provider maker is in place before the load
// starts the client runtime (the runtime makes its provider once, when it starts).
[[maybe_unused]] const bool kKeyProviderInstalled = [] {
    installCryptoKeyProviderFactory();
    return true;
}();

constexpr const char* kAdminFuture = "com/quessaro/halvex/HalvexFuture";
constexpr const char* kAdminBuffer = "java/nio/ByteBuffer";

// Only get and missingText are given, so the no-header answer keeps NativeRuntime's defaults of
// 23000 and "Failed to parse request".
constexpr kestrun::jni::NativeRuntime kBindingRuntime{&kestrun::jni::bindingRuntime,
                                                      kestrun::jni::kBindingNotReadyText};

// Admin requests carry no data buffer, so data is always null with DataUse::kNone.
template <typename Proto, typename Call>
jobject runAdmin(JNIEnv* env, jobject request, const kestrun::jni::NativeRuntime& runtime) {
    return kestrun::jni::runCallNative<Proto, Call>(
        env, request, nullptr, kestrun::jni::DataUse::kNone, runtime, "QorAdmin");
}

}  // namespace

// Copying the global into a local shared_ptr keeps the main object alive while getLibclientMain
// runs; a null main gives a null runtime.
std::shared_ptr<LibclientMain> kestrun::jni::bindingRuntime() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    return main ? main->getLibclientMain() : nullptr;
}

QorAdminClass::QorAdminClass() : NativeClass("com/quessaro/halvex/QorAdmin") {}

std::shared_ptr<QorAdminClass>& QorAdminClass::theClass(JNIEnv* env) {
    return bindJavaClass<QorAdminClass>(env);
}

// Base init must succeed before any method is added; the result of registerNativeMethods becomes
// the result of init.
bool QorAdminClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    // All five admin natives have the same shape, a request ByteBuffer in and a HalvexFuture out,
    // so one lambda supplies those two class names for each entry.
    auto one = [this](const char* name, auto fn) {
        addNativeMethod(name, reinterpret_cast<void*>(fn), kAdminFuture, kAdminBuffer, nullptr);
    };
    one("keyCreate", &jni_KeyCreate);
    one("keyList", &jni_KeyList);
    one("keyRoll", &jni_KeyRoll);
    one("reportSummary", &jni_reportSummary);
    one("recover", &jni_recover);
    return registerNativeMethods(env);
}

jobject JNICALL QorAdminClass::jni_KeyCreate(JNIEnv* env, jobject, jobject request) {
    return runAdmin<qa_pt::KeyCreateRequestProto, clKeyCreateCall>(env, request, kBindingRuntime);
}

jobject JNICALL QorAdminClass::jni_KeyList(JNIEnv* env, jobject, jobject request) {
    return runAdmin<qa_pt::KeyListRequestProto, clKeyListCall>(env, request, kBindingRuntime);
}

jobject JNICALL QorAdminClass::jni_KeyRoll(JNIEnv* env, jobject, jobject request) {
    return runAdmin<qa_pt::KeyRollRequestProto, clKeyRollCall>(env, request, kBindingRuntime);
}

jobject JNICALL QorAdminClass::jni_reportSummary(JNIEnv* env, jobject, jobject request) {
    return runAdmin<qa_pt::NssReportSummaryRequestProto, clReportSummaryCall>(env, request,
                                                                              kBindingRuntime);
}

// Unlike the other admin natives, recover is tied to the root runtime and not to the binding's
// load.
jobject JNICALL QorAdminClass::jni_recover(JNIEnv* env, jobject, jobject request) {
    return runAdmin<qa_pt::CltRecoverRequestProto, kestrun::modes::qor::clCacheRecoverCall>(
        env, request, kestrun::jni::kQorRootRuntime);
}

// A null path is split as an empty string, so it follows the same path as "" and does not
// dereference null.
StringPtr QorAdminClass::getINodeIdFromPath(const StringPtr& path) {
    StringPtrListPtr pieces = StrUtil::splitString(path ? *path : std::string(), "/");
    KLOG(INFO) << "fileName size is " << pieces->size();
    if (pieces->empty()) {
        KLOG(WARNING) << "No block id in a path without a name";
        return nullptr;
    }
    const StringPtr& fileName = pieces->back();
    KLOG(INFO) << "fileName is " << *fileName;
    StringPtrListPtr parts = StrUtil::splitString(*fileName, "-");
    // Both an empty list and a null first piece return null, because the piece is dereferenced for
    // the log line and then returned.
    if (parts->empty() || !parts->front()) {
        KLOG(WARNING) << "No block id in the file name " << *fileName;
        return nullptr;
    }
    KLOG(INFO) << "blockId is " << *parts->front();
    return parts->front();
}
