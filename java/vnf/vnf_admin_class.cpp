/*
 * Registers the VnfAdmin Java class's admin natives and routes each one to a client call. A static
 * registration queues the class with RovuradudJniState; its init then adds every native with one
 * shared signature and registers them together. Each native is a single runVnfNative instantiation
 * naming a request table type and a call type, given the Java request buffer and the name
 * "VnfAdmin". Adding a native needs a static method, a line in init and a matching Java
 * declaration.
 */
#include "java/vnf/vnf_admin_class.h"

#include "common/generated/clt_decommission_request_proto.h"
#include "common/generated/clt_dump_metadata_request_proto.h"
#include "common/generated/clt_meta_status_request_proto.h"
#include "common/generated/clt_task_status_request_proto.h"
#include "common/generated/key_create_request_proto.h"
#include "common/generated/key_list_request_proto.h"
#include "common/generated/key_roll_request_proto.h"
#include "common/generated/nss_filelet_fsck_request_proto.h"
#include "common/generated/nss_filelet_get_compression_request_proto.h"
#include "common/generated/nss_filelet_get_storage_policy_request_proto.h"
#include "common/generated/nss_filelet_set_compression_request_proto.h"
#include "common/generated/nss_filelet_set_storage_policy_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/nss_get_crypto_policy_request_proto.h"
#include "common/generated/nss_set_crypto_policy_request_proto.h"
#include "common/generated/nss_transfer_leadership_request_proto.h"
#include "crypto/key_calls.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/vnf/vnf_native_call.h"
#include "modes/vnf/call/block/block_admin_calls.h"
#include "modes/vnf/call/block/block_calls.h"

namespace {

namespace va_pt = kestrun::protocol::type;
namespace va_vnf = kestrun::modes::vnf;
using kestrun::jni::runVnfNative;

// Only the registration's side effect during static initialisation matters; nothing reads the
// value.
[[maybe_unused]] const int kVnfAdminRegistered =
    RovuradudJniState::registerJniClassForInit<VnfAdminClass>();

// Every native in this class passes this one name.
constexpr const char* kVnfAdminWho = "VnfAdmin";

}  // namespace

// The slash-separated JNI class name this NativeClass binds to.
VnfAdminClass::VnfAdminClass() : NativeClass("com/quessaro/halvex/VnfAdmin") {}

// Hands back the binding's instance of this class through bindJavaClass.
std::shared_ptr<VnfAdminClass>& VnfAdminClass::theClass(JNIEnv* env) {
    return bindJavaClass<VnfAdminClass>(env);
}

bool VnfAdminClass::init(JNIEnv* env) {
    // When the base class cannot set up, no native is added or registered.
    if (!NativeClass::init(env)) {
        return false;
    }
    // Every native goes through `one` with the same two class names and a null terminator, so all
    // of them share one Java signature; a native with other parameters would need its own
    // addNativeMethod call.
    auto one = [this](const char* name, auto fn) {
        // JNI takes native function pointers untyped.
        addNativeMethod(name, reinterpret_cast<void*>(fn), "com/quessaro/halvex/HalvexFuture",
                        "java/nio/ByteBuffer", nullptr);
    };
    // The Java names may differ from the C++ names: keyCreate, keyList and keyRoll map to the
    // capitalised jni_Key functions.
    one("archive", &jni_archive);
    one("setStoragePolicy", &jni_setStoragePolicy);
    one("getStoragePolicy", &jni_getStoragePolicy);
    one("setCompressionPolicy", &jni_setCompressionPolicy);
    one("getCompressionPolicy", &jni_getCompressionPolicy);
    one("setCryptoPolicy", &jni_setCryptoPolicy);
    one("getCryptoPolicy", &jni_getCryptoPolicy);
    one("fsckFilelet", &jni_fsckFilelet);
    one("fsckBlocklet", &jni_fsckBlocklet);
    one("queryMetaStatus", &jni_queryMetaStatus);
    one("queryTaskStatus", &jni_queryTaskStatus);
    one("transitionLeadership", &jni_transitionLeadership);
    one("decommission", &jni_decommission);
    one("dumpMetadata", &jni_dumpMetadata);
    one("keyCreate", &jni_KeyCreate);
    one("keyList", &jni_KeyList);
    one("keyRoll", &jni_KeyRoll);
    // init's result is that of registering all the natives added above.
    return registerNativeMethods(env);
}

// "archive" carries the uncache request and call (2020), not the storage class's archive.
jobject JNICALL VnfAdminClass::jni_archive(JNIEnv* env, jobject, jobject request) {
    // The receiving Java object is unnamed and unused, so these natives keep no instance state;
    // each returns what runVnfNative returns.
    return runVnfNative<va_pt::NssFileletUncacheRequestProto, va_vnf::clBlockUncacheFileletCall>(
        env, request, kVnfAdminWho);
}

// Set and get of each policy are separate natives with separate tables.
jobject JNICALL VnfAdminClass::jni_setStoragePolicy(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::NssFileletSetStoragePolicyRequestProto,
                        va_vnf::clBlockSetStoragePolicyCall>(env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_getStoragePolicy(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::NssFileletGetStoragePolicyRequestProto,
                        va_vnf::clBlockGetStoragePolicyCall>(env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_setCompressionPolicy(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::NssFileletSetCompressionRequestProto,
                        va_vnf::clBlockSetCompressionCall>(env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_getCompressionPolicy(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::NssFileletGetCompressionRequestProto,
                        va_vnf::clBlockGetCompressionCall>(env, request, kVnfAdminWho);
}

// Unlike the storage and compression tables, the crypto policy tables carry no Filelet in their
// names.
jobject JNICALL VnfAdminClass::jni_setCryptoPolicy(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::NssSetCryptoPolicyRequestProto, va_vnf::clBlockSetCryptoPolicyCall>(
        env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_getCryptoPolicy(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::NssGetCryptoPolicyRequestProto, va_vnf::clBlockGetCryptoPolicyCall>(
        env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_fsckFilelet(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::NssFileletFsckRequestProto, va_vnf::clBlockFsckFileletCall>(
        env, request, kVnfAdminWho);
}

// The status, decommission and dump natives take Clt tables, while the filelet and policy natives
// take Nss ones.
jobject JNICALL VnfAdminClass::jni_queryMetaStatus(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::CltMetaStatusRequestProto, va_vnf::clBlockQueryMetaStatusCall>(
        env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_queryTaskStatus(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::CltTaskStatusRequestProto, va_vnf::clBlockQueryTaskStatusCall>(
        env, request, kVnfAdminWho);
}

// The Java name says transition while the table says transfer leadership; a search for one name
// misses the other.
jobject JNICALL VnfAdminClass::jni_transitionLeadership(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::NssTransferLeadershipRequestProto,
                        va_vnf::clBlockTransitionLeadershipCall>(env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_decommission(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::CltDecommissionRequestProto, va_vnf::clBlockDecommissionCall>(
        env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_dumpMetadata(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::CltDumpMetadataRequestProto, va_vnf::clBlockDumpMetadataCall>(
        env, request, kVnfAdminWho);
}

// The key natives use calls from crypto/key_calls.h, outside the block-mode namespace.
jobject JNICALL VnfAdminClass::jni_KeyCreate(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::KeyCreateRequestProto, clKeyCreateCall>(env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_KeyList(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::KeyListRequestProto, clKeyListCall>(env, request, kVnfAdminWho);
}

jobject JNICALL VnfAdminClass::jni_KeyRoll(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<va_pt::KeyRollRequestProto, clKeyRollCall>(env, request, kVnfAdminWho);
}
