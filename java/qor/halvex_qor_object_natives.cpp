// The single-object natives of HalvexQor: delete, head, short metadata and copy. Each refuses a
// path that names no object, so that no request reaches the bucket's own URL.

#include "common/generated/clt_qor_copy_object_request_proto.h"
#include "common/generated/clt_qor_copy_object_response_proto.h"
#include "common/generated/clt_qor_delete_object_request_proto.h"
#include "common/generated/clt_qor_get_object_meta_request_proto.h"
#include "common/generated/clt_qor_get_object_meta_response_proto.h"
#include "common/generated/clt_qor_head_object_request_proto.h"
#include "common/generated/clt_qor_head_object_response_proto.h"
#include "common/generated/delete_key_summary_proto.h"
#include "java/qor/halvex_qor_class.h"
#include "java/qor/halvex_qor_direct_call.h"
#include "qor/call/qor_object_calls.h"

namespace pt = kestrun::protocol::type;
using kestrun::jni::QorDirectCall;

// Deletes one object. The key summary supplies the path and version id, and a path that reduces to
// an empty key is refused before any request is made.
jobject JNICALL HalvexQorClass::jni_deleteObject(JNIEnv* env, jobject, jobject request) {
    return kestrun::jni::runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorDeleteObjectRequestProto>(request);
        auto options = call.options(table);
        if (!options || !call.require(table->getBucket(), "bucket")) return call.reported();
        auto summary = table->getDeleteKey();
        // A request without a key summary is a field error (kBadField).
        if (!summary) return call.fail(kestrun::jni::kBadField, "the request has no key summary");
        StringPtr key;
        if (!call.objectKey(summary->getKey(), "key", true, &key)) return call.reported();
        DeleteObjectCall sdk(options);
        sdk.getRequest()->setBucket(table->getBucket());
        sdk.getRequest()->setObject(key);
        // The version id is set whatever its value, null or empty included.
        sdk.getRequest()->setVersionId(summary->getVersionId());
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        // A successful delete has no reply table, so the Java result is completed with null.
        return call.succeed(nullptr);
    });
}

namespace qor_object_natives {

// The body of head and short metadata: both name one object by bucket, path and version, and
// answer its request id, server time, modification time, size, ETag and version; `more` adds
// what the reply has beyond that.
template <typename Sdk, typename Proto, typename Reply, typename More>
jobject statObject(JNIEnv* env, jobject request, More more) {
    // The checks run in order and stop at the first failure, which is the only one reported.
    return kestrun::jni::runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<Proto>(request);
        auto options = call.options(table);
        StringPtr key;
        if (!options || !call.require(table->getBucket(), "bucket") ||
            !call.objectKey(table->getPath(), "path", true, &key)) {
            return call.reported();
        }
        Sdk sdk(options);
        sdk.getRequest()->setBucket(table->getBucket());
        sdk.getRequest()->setObject(key);
        // As with delete, the version id from the table is set as it is.
        sdk.getRequest()->setVersionId(table->getVersionId());
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();
        Reply reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        reply.setLastModified(response->getModifyTime());
        reply.setSize(response->getSize());
        reply.setEtag(response->getEtag());
        reply.setVersionId(response->getVersionId());
        // `more` runs after the common fields are set, so it adds to them and could also overwrite
        // them.
        more(reply, *response);
        return call.succeed(reply.encode());
    });
}

}  // namespace qor_object_natives

// Head adds storage class, next position, CRC-64 checksum and expiry on top of the common fields.
jobject JNICALL HalvexQorClass::jni_headObject(JNIEnv* env, jobject, jobject request) {
    return qor_object_natives::statObject<HeadObjectCall, pt::CltQorHeadObjectRequestProto,
                                          pt::CltQorHeadObjectResponseProto>(
        env, request, [](pt::CltQorHeadObjectResponseProto& reply, const auto& response) {
            reply.setStorageClass(response.getStorageClass());
            reply.setNextPosition(response.getNextPosition());
            reply.setChecksumCrc64(response.getChecksumCrc64());
            reply.setExpires(response.getExpires());
        });
}

jobject JNICALL HalvexQorClass::jni_getObjectMeta(JNIEnv* env, jobject, jobject request) {
    // The short metadata reply carries only the common fields, so `more` does nothing.
    return qor_object_natives::statObject<GetObjectMetaCall, pt::CltQorGetObjectMetaRequestProto,
                                          pt::CltQorGetObjectMetaResponseProto>(
        env, request, [](pt::CltQorGetObjectMetaResponseProto&, const auto&) {});
}

// Copies one object. The source and the destination each need a bucket and a non-empty key. The
// four checks run source first, then destination, and only the first failure is reported.
jobject JNICALL HalvexQorClass::jni_copyObject(JNIEnv* env, jobject, jobject request) {
    return kestrun::jni::runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorCopyObjectRequestProto>(request);
        auto options = call.options(table);
        StringPtr srcKey;
        StringPtr key;
        if (!options || !call.require(table->getSrcBucket(), "srcBucket") ||
            !call.objectKey(table->getSrcPath(), "srcPath", true, &srcKey) ||
            !call.require(table->getDstBucket(), "bucket") ||
            !call.objectKey(table->getDstPath(), "path", true, &key)) {
            return call.reported();
        }
        CopyObjectCall sdk(options);
        const auto& copy = sdk.getRequest();
        copy->setSrcBucket(table->getSrcBucket());
        copy->setSrcObject(srcKey);
        copy->setDstBucket(table->getDstBucket());
        copy->setDstObject(key);
        // Without a version id in the table, the request's version field is left at its own
        // default.
        if (table->getVersionId()) copy->setVersionId(table->getVersionId());
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();
        pt::CltQorCopyObjectResponseProto reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        // Bucket and key of the reply come from the request, the key as stripped by objectKey; the
        // other fields come from the store's reply.
        reply.setBucket(table->getDstBucket());
        reply.setKey(key);
        reply.setLastModified(response->getLastModified());
        reply.setVersionId(response->getVersionId());
        reply.setEtag(response->getEtag());
        return call.succeed(reply.encode());
    });
}
