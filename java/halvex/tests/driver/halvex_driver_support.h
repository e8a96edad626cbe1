#pragma once

// Small helpers the test natives of the Java driver share (halvex_*_natives.cpp): text and Java
// strings, the bytes of a direct buffer, a direct copy of bytes for the Java side, and the
// request header of the test caller ("tester" with token keys) pointed at a local peer.

#include <jni.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/generated/clt_abort_upload_request_proto.h"
#include "common/generated/clt_list_multi_upload_request_proto.h"
#include "common/generated/clt_upload_part_request_proto.h"
#include "common/generated/crypto_key_summary_list_proto.h"
#include "common/generated/crypto_key_summary_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/key_create_reply_proto.h"
#include "common/generated/key_list_reply_proto.h"
#include "common/generated/key_roll_reply_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/string_ptr.h"
#include "java/include/java_string.h"

namespace halvex_driver {

inline StringPtr text(const std::string& s) { return std::make_shared<std::string>(s); }

// A Java string's text; empty for a null string.
inline std::string javaText(JNIEnv* env, jstring s) {
    if (s == nullptr) return {};
    StringPtr t = JavaString::fromJava(s, env);
    return t ? *t : std::string();
}

// The whole capacity of a direct buffer, or null.
inline StringPtr capacityBytes(JNIEnv* env, jobject buffer) {
    if (buffer == nullptr) return nullptr;
    auto* data = static_cast<const char*>(env->GetDirectBufferAddress(buffer));
    const jlong size = env->GetDirectBufferCapacity(buffer);
    if (data == nullptr || size <= 0) return nullptr;
    return std::make_shared<std::string>(data, static_cast<size_t>(size));
}

// Decodes the whole capacity of a direct buffer as `Proto`, or null.
template <typename Proto>
std::shared_ptr<Proto> decodeBuffer(JNIEnv* env, jobject buffer) {
    StringPtr bytes = capacityBytes(env, buffer);
    return bytes ? Proto::fromData(bytes) : nullptr;
}

// The remaining bytes (position to limit) of a direct buffer; empty when it has none.
inline std::string remainingBytes(JNIEnv* env, jobject buffer) {
    if (buffer == nullptr) return {};
    auto* data = static_cast<const char*>(env->GetDirectBufferAddress(buffer));
    if (data == nullptr) return {};
    jclass cls = env->GetObjectClass(buffer);
    jmethodID positionId = env->GetMethodID(cls, "position", "()I");
    jmethodID limitId = env->GetMethodID(cls, "limit", "()I");
    env->DeleteLocalRef(cls);
    if (positionId == nullptr || limitId == nullptr) return {};
    const jint position = env->CallIntMethod(buffer, positionId);
    if (env->ExceptionCheck()) return {};
    const jint limit = env->CallIntMethod(buffer, limitId);
    if (env->ExceptionCheck() || limit < position) return {};
    return std::string(data + position, static_cast<size_t>(limit - position));
}

// A new direct buffer holding `bytes`; null when Java could not make one.
inline jobject directCopy(JNIEnv* env, const std::string& bytes) {
    jclass cls = env->FindClass("java/nio/ByteBuffer");
    if (cls == nullptr || env->ExceptionCheck()) return nullptr;
    jmethodID allocate = env->GetStaticMethodID(cls, "allocateDirect", "(I)Ljava/nio/ByteBuffer;");
    if (allocate == nullptr || env->ExceptionCheck()) return nullptr;
    jobject buffer = env->CallStaticObjectMethod(cls, allocate, static_cast<jint>(bytes.size()));
    env->DeleteLocalRef(cls);
    if (env->ExceptionCheck() || buffer == nullptr) return nullptr;
    void* address = env->GetDirectBufferAddress(buffer);
    if (address != nullptr && !bytes.empty()) std::memcpy(address, bytes.data(), bytes.size());
    return buffer;
}

// As above; null for no bytes.
inline jobject directCopy(JNIEnv* env, const StringPtr& bytes) {
    return bytes ? directCopy(env, *bytes) : nullptr;
}

// The test caller's request header: user "tester" with token keys ("AKID", "secret", an empty
// token), the peer's endpoint, path-style addressing and `retries`; the namespace unless empty.
inline StringPtr testerHeader(const std::string& ns, const std::string& endpoint, int32_t retries) {
    namespace pt = kestrun::protocol::type;
    auto keys = std::make_shared<pt::DezevCredentialTokenProto>();
    keys->setAccessKeyId(text("AKID"));
    keys->setAccessKeySecret(text("secret"));
    keys->setSecurityToken(text(""));
    auto credential = std::make_shared<pt::DezevCredentialProto>();
    credential->setUseToken(true);
    credential->setTokenData(keys->encode());
    auto h = std::make_shared<pt::RequestHeaderProto>();
    h->setUser(text("tester"));
    if (!ns.empty()) h->setNsName(text(ns));
    h->setCredentialsData(credential->encode());
    h->setQorEndpoint(text(endpoint));
    h->setUseSLD(true);
    h->setRetryCount(retries);
    return h->encode();
}

// Upload tables with `header`: "part" (upload id and part number), "abort" (upload id) and
// "list"; null for another kind.
inline StringPtr uploadRequest(const std::string& kind, const StringPtr& header,
                               const StringPtr& path, const StringPtr& upload, int32_t part) {
    namespace pt = kestrun::protocol::type;
    if (kind == "part") {
        auto m = std::make_shared<pt::CltUploadPartRequestProto>();
        m->setRequestHeaderData(header);
        m->setPath(path);
        m->setUploadId(upload);
        m->setPartNumber(part);
        return m->encode();
    }
    if (kind == "abort") {
        auto m = std::make_shared<pt::CltAbortUploadRequestProto>();
        m->setRequestHeaderData(header);
        m->setPath(path);
        m->setUploadId(upload);
        return m->encode();
    }
    if (kind == "list") {
        auto m = std::make_shared<pt::CltListMultiUploadRequestProto>();
        m->setRequestHeaderData(header);
        m->setPath(path);
        return m->encode();
    }
    return nullptr;
}

// The text of a key-management reply of `kind` ("keycreate": "code:message", "keylist":
// "code:key;key;...", "keyroll": "code:key"); true when `kind` is one of these, `out` left as it
// was when the reply does not decode.
inline bool keyReplyText(const std::string& kind, const StringPtr& bytes, std::string& out) {
    namespace pt = kestrun::protocol::type;
    auto textOf = [](const StringPtr& s) { return s ? *s : std::string("<null>"); };
    if (kind == "keycreate") {
        if (auto r = pt::KeyCreateReplyProto::fromData(bytes)) {
            out = std::to_string(r->getCode()) + ":" + textOf(r->getMessage());
        }
        return true;
    }
    if (kind == "keylist") {
        if (auto r = pt::KeyListReplyProto::fromData(bytes)) {
            out = std::to_string(r->getCode()) + ":";
            auto list = r->getKeyList();
            auto keys = list ? list->getKeys() : nullptr;
            if (keys) {
                for (const auto& k : *keys) out += textOf(k->getKeyIdName()) + ";";
            }
        }
        return true;
    }
    if (kind == "keyroll") {
        if (auto r = pt::KeyRollReplyProto::fromData(bytes)) {
            auto summary = r->getKeySummary();
            out = std::to_string(r->getCode()) + ":" +
                  (summary ? textOf(summary->getKeyIdName()) : std::string("<no summary>"));
        }
        return true;
    }
    return false;
}

}  // namespace halvex_driver
