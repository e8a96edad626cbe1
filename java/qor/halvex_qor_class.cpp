#include "java/qor/halvex_qor_class.h"

#include <exception>
#include <string>

#include "common/generated/clt_qor_abort_upload_object_request_proto.h"
#include "common/generated/clt_qor_complete_upload_object_request_proto.h"
#include "common/generated/clt_qor_complete_upload_object_response_proto.h"
#include "common/generated/clt_qor_init_upload_object_request_proto.h"
#include "common/generated/clt_qor_init_upload_object_response_proto.h"
#include "common/generated/clt_qor_upload_part_request_proto.h"
#include "common/generated/clt_qor_upload_part_response_proto.h"
#include "common/generated/qor_part_list_proto.h"
#include "common/generated/qor_part_proto.h"
#include "common/kestrun_util.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/include/java_byte_buffer.h"
#include "java/qor/halvex_qor_direct_call.h"
#include "qor/call/qor_multipart_calls.h"
#include "qor/qor_records.h"

namespace pt = kestrun::protocol::type;
using kestrun::jni::QorDirectCall;

namespace {

[[maybe_unused]] const int kDirectRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexQorClass>();

constexpr const char* kDirectResult = "com/quessaro/halvex/HalvexResult";
constexpr const char* kDirectBuffer = "java/nio/ByteBuffer";

// Runs one native body; any exception becomes an error on the result.
template <typename Body>
jobject runDirect(JNIEnv* env, Body&& body) {
    QorDirectCall call(env);
    if (!call.ready()) return nullptr;
    try {
        return body(call);
    } catch (const std::exception& e) {
        return call.failUnexpected(e.what());
    } catch (...) {
        return call.failUnexpected("unexpected failure");
    }
}

// Bucket and object key of the multipart requests, checked before either is used.
template <typename Table>
bool bucketAndKey(QorDirectCall& call, Table& table) {
    return call.require(table.getBucket(), "bucket") && call.require(table.getPath(), "path");
}

}  // namespace

HalvexQorClass::HalvexQorClass() : NativeClass("com/quessaro/halvex/HalvexQor") {}

std::shared_ptr<HalvexQorClass>& HalvexQorClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexQorClass>(env);
}

bool HalvexQorClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    auto one = [this](const char* name, auto fn) {
        addNativeMethod(name, reinterpret_cast<void*>(fn), kDirectResult, kDirectBuffer, nullptr);
    };
    one("initUploadObject", &jni_initUploadObject);
    addNativeMethod("uploadPart", reinterpret_cast<void*>(&jni_uploadPart), kDirectResult,
                    kDirectBuffer, kDirectBuffer, nullptr);
    one("completeUploadObject", &jni_completeUploadObject);
    one("abortUploadObject", &jni_abortUploadObject);
    return registerNativeMethods(env);
}

jobject JNICALL HalvexQorClass::jni_initUploadObject(JNIEnv* env, jobject, jobject request) {
    return runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorInitUploadObjectRequestProto>(request);
        auto options = call.options(table);
        if (!options || !bucketAndKey(call, *table)) return call.reported();
        InitiateMultipartUploadCall sdk(options);
        sdk.getRequest()->setBucket(table->getBucket());
        sdk.getRequest()->setObject(KestrunUtil::pathToQorPath(table->getPath()));
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();
        pt::CltQorInitUploadObjectResponseProto reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        reply.setBucket(response->getBucket());
        reply.setKey(response->getObject());
        reply.setUploadId(response->getUploadId());
        return call.succeed(reply.encode());
    });
}

jobject JNICALL HalvexQorClass::jni_uploadPart(JNIEnv* env, jobject, jobject request,
                                               jobject data) {
    return runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorUploadPartRequestProto>(request);
        auto options = call.options(table);
        if (!options) return call.reported();
        if (data == nullptr) return call.fail(kestrun::jni::kNoBuffer, kestrun::jni::kNoBufferText);
        if (!bucketAndKey(call, *table) || !call.require(table->getUploadId(), "uploadId")) {
            return call.reported();
        }
        JavaByteBufferPtr body = JavaByteBuffer::make(JniRefPolicy::GLOBAL, data, env);
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (!body || body->data() == nullptr) {
            return call.fail(kestrun::jni::kBadField, "the buffer is not a direct buffer");
        }
        UploadPartCall sdk(options);
        StringPtr key = KestrunUtil::pathToQorPath(table->getPath());
        sdk.getRequest()->setBucket(table->getBucket());
        sdk.getRequest()->setObject(key);
        sdk.getRequest()->setUploadId(table->getUploadId());
        sdk.getRequest()->setPartNum(table->getPartNumber());
        if (!sdk.getRequest()->setBody(body->data(), body->size())) {
            return call.fail(kestrun::jni::kBadField, "the part cannot be copied");
        }
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();
        pt::CltQorUploadPartResponseProto reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        reply.setKey(key);
        reply.setPartNumber(table->getPartNumber());
        reply.setEtag(response->getEtag());
        reply.setSize(static_cast<int64_t>(body->size()));
        return call.succeed(reply.encode());
    });
}

jobject JNICALL HalvexQorClass::jni_completeUploadObject(JNIEnv* env, jobject, jobject request) {
    return runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorCompleteUploadObjectRequestProto>(request);
        auto options = call.options(table);
        if (!options || !bucketAndKey(call, *table) ||
            !call.require(table->getUploadId(), "uploadId")) {
            return call.reported();
        }
        auto partList = table->getPartList();
        if (!partList) return call.fail(kestrun::jni::kBadField, "the request has no part list");
        auto parts = std::make_shared<QorPartInfoList>();
        if (const auto& listed = partList->getParts()) {
            for (const auto& part : *listed) {
                if (!part) continue;
                auto info = std::make_shared<QorPartInfo>();
                info->setPartNum(part->getPartNumber());
                info->setPartEtag(part->getEtag());
                info->setPartSize(part->getPartSize());
                parts->push_back(info);
            }
        }
        CompleteMultipartUploadCall sdk(options);
        StringPtr key = KestrunUtil::pathToQorPath(table->getPath());
        sdk.getRequest()->setBucket(table->getBucket());
        sdk.getRequest()->setObject(key);
        sdk.getRequest()->setUploadId(table->getUploadId());
        sdk.getRequest()->setParts(parts);
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();
        pt::CltQorCompleteUploadObjectResponseProto reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        reply.setLocation(response->getLocation());
        reply.setBucket(response->getBucket());
        reply.setKey(key);
        reply.setEtag(response->getEtag());
        reply.setVersionId(response->getVersionId());
        return call.succeed(reply.encode());
    });
}

jobject JNICALL HalvexQorClass::jni_abortUploadObject(JNIEnv* env, jobject, jobject request) {
    return runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorAbortUploadObjectRequestProto>(request);
        auto options = call.options(table);
        if (!options || !bucketAndKey(call, *table) ||
            !call.require(table->getUploadId(), "uploadId")) {
            return call.reported();
        }
        AbortMultipartUploadCall sdk(options);
        sdk.getRequest()->setBucket(table->getBucket());
        sdk.getRequest()->setObject(KestrunUtil::pathToQorPath(table->getPath()));
        sdk.getRequest()->setUploadId(table->getUploadId());
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        return call.succeed(nullptr);
    });
}
