/*
 * Connects the six natives of the Java S3Admin class to client calls. Each native decodes its own
 * flatbuffers request type and runs one call through runBuiltNative, with no data argument.
 * Metadata diff and sync run under the S3 root runtime. Key create, list and roll and the report
 * summary run under the binding runtime, which answers a missing header with the same code and
 * text as the S3 classes. The class registers itself at static initialization, and init then binds
 * every native under one signature.
 */
#include "java/s3/s3_admin_class.h"

#include "client/service_admin_calls.h"
#include "common/generated/key_create_request_proto.h"
#include "common/generated/key_list_request_proto.h"
#include "common/generated/key_roll_request_proto.h"
#include "common/generated/nss_filelet_diff_request_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "common/generated/nss_report_summary_request_proto.h"
#include "crypto/key_calls.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/qor/halvex_native_call.h"
#include "java/s3/halvex_s3_class.h"
#include "java/s3/halvex_s3_runtime.h"
#include "modes/s3/call/s3_mgmt_calls.h"

namespace {

namespace s3a_pt = kestrun::protocol::type;
namespace s3a_ms3 = kestrun::modes::s3;

[[maybe_unused]] const int kS3AdminRegistered =
    RovuradudJniState::registerJniClassForInit<S3AdminClass>();

// The binding's runtime, with the S3 classes' answer to a request without header.
constexpr kestrun::jni::NativeRuntime kS3AdminBindingRuntime{
    &kestrun::jni::bindingRuntime, kestrun::jni::kBindingNotReadyText, 25030,
    "Client RequestHeader is null"};

// Proto selects how the request is decoded, Call selects the call type, and Method is the id given
// to s3NativeCall. The runtime argument decides which LibclientMain the call runs against.
template <typename Proto, typename Call, int32_t Method>
jobject runS3Admin(JNIEnv* env, jobject request, const kestrun::jni::NativeRuntime& runtime) {
    // nullptr with DataUse::kNone means these natives pass only the request, with no extra data
    // buffer.
    return kestrun::jni::runBuiltNative<Proto>(env, request, nullptr, kestrun::jni::DataUse::kNone,
                                               runtime, "S3Admin",
                                               &kestrun::jni::s3NativeCall<Call, Method>);
}

}  // namespace

S3AdminClass::S3AdminClass() : NativeClass("com/quessaro/halvex/S3Admin") {}

std::shared_ptr<S3AdminClass>& S3AdminClass::theClass(JNIEnv* env) {
    return bindJavaClass<S3AdminClass>(env);
}

bool S3AdminClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    // Every native is bound with the same Java signature: it takes a ByteBuffer and returns a
    // HalvexFuture. Only the name and the function pointer change from one native to the next.
    auto one = [this](const char* name, auto fn) {
        addNativeMethod(name, reinterpret_cast<void*>(fn), "com/quessaro/halvex/HalvexFuture",
                        "java/nio/ByteBuffer", nullptr);
    };
    one("metaDiff", &jni_metaDiff);
    one("metaSync", &jni_metaSync);
    one("keyCreate", &jni_KeyCreate);
    one("keyList", &jni_KeyList);
    one("keyRoll", &jni_KeyRoll);
    one("reportSummary", &jni_reportSummary);
    // init fails if the base class init fails. Otherwise init reports whether registering all
    // natives at once succeeded.
    return registerNativeMethods(env);
}

jobject JNICALL S3AdminClass::jni_metaDiff(JNIEnv* env, jobject, jobject request) {
    // Diff and sync use the S3 root runtime, so before that root exists they receive that
    // runtime's not-ready answer instead of running.
    return runS3Admin<s3a_pt::NssFileletDiffRequestProto, s3a_ms3::clS3MetaDiffCall, 2018>(
        env, request, kestrun::jni::kS3RootRuntime);
}

jobject JNICALL S3AdminClass::jni_metaSync(JNIEnv* env, jobject, jobject request) {
    return runS3Admin<s3a_pt::NssFileletSyncRequestProto, s3a_ms3::clS3MetaSyncCall, 2019>(
        env, request, kestrun::jni::kS3RootRuntime);
}

jobject JNICALL S3AdminClass::jni_KeyCreate(JNIEnv* env, jobject, jobject request) {
    // The key natives pass Method 0 and the binding runtime, so they do not depend on the S3 root
    // being published.
    return runS3Admin<s3a_pt::KeyCreateRequestProto, clKeyCreateCall, 0>(env, request,
                                                                         kS3AdminBindingRuntime);
}

jobject JNICALL S3AdminClass::jni_KeyList(JNIEnv* env, jobject, jobject request) {
    return runS3Admin<s3a_pt::KeyListRequestProto, clKeyListCall, 0>(env, request,
                                                                     kS3AdminBindingRuntime);
}

jobject JNICALL S3AdminClass::jni_KeyRoll(JNIEnv* env, jobject, jobject request) {
    return runS3Admin<s3a_pt::KeyRollRequestProto, clKeyRollCall, 0>(env, request,
                                                                     kS3AdminBindingRuntime);
}

jobject JNICALL S3AdminClass::jni_reportSummary(JNIEnv* env, jobject, jobject request) {
    return runS3Admin<s3a_pt::NssReportSummaryRequestProto, clReportSummaryCall, 1010>(
        env, request, kS3AdminBindingRuntime);
}
