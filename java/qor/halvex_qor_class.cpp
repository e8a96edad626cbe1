/*
 * Registers and implements the HalvexQor multipart-upload natives. Each native hands a lambda to
 * runDirect, which works through a QorDirectCall in fixed steps. It decodes the flatbuffers
 * request, builds SDK options from its header, checks the required fields, fills an SDK call's
 * request and executes it synchronously. It then copies the SDK response into a reply table that
 * is encoded into the HalvexResult. A failure at any step reports through the QorDirectCall and
 * ends the native, so later steps never see missing fields. Registration with RovuradudJniState
 * happens during static initialization.
 */
#include "java/qor/halvex_qor_class.h"

#include <cstdint>
#include <exception>
#include <string>

#include "common/generated/clt_qor_abort_upload_object_request_proto.h"
#include "common/generated/clt_qor_complete_upload_object_request_proto.h"
#include "common/generated/clt_qor_complete_upload_object_response_proto.h"
#include "common/generated/clt_qor_init_upload_object_request_proto.h"
#include "common/generated/clt_qor_init_upload_object_response_proto.h"
#include "common/generated/clt_qor_list_multipart_uploads_request_proto.h"
#include "common/generated/clt_qor_list_multipart_uploads_response_proto.h"
#include "common/generated/clt_qor_upload_part_copy_request_proto.h"
#include "common/generated/clt_qor_upload_part_copy_response_proto.h"
#include "common/generated/clt_qor_upload_part_request_proto.h"
#include "common/generated/clt_qor_upload_part_response_proto.h"
#include "common/generated/qor_multipart_upload_list_proto.h"
#include "common/generated/qor_multipart_upload_proto.h"
#include "common/generated/qor_part_list_proto.h"
#include "common/generated/qor_part_proto.h"
#include "common/generated/string_list_proto.h"
#include "common/kestrun_util.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/include/java_byte_buffer.h"
#include "java/qor/halvex_qor_direct_call.h"
#include "qor/call/qor_multipart_calls.h"
#include "qor/qor_records.h"

namespace pt = kestrun::protocol::type;
using kestrun::jni::QorDirectCall;
using kestrun::jni::runDirect;

namespace {

// The constant itself is never read. Its initializer runs registerJniClassForInit once when this
// file's statics are initialized, and [[maybe_unused]] keeps the compiler quiet about it.
[[maybe_unused]] const int kDirectRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexQorClass>();

// These are the type names used to build every signature here: each native returns a HalvexResult
// and takes a ByteBuffer request.
constexpr const char* kDirectResult = "com/quessaro/halvex/HalvexResult";
constexpr const char* kDirectBuffer = "java/nio/ByteBuffer";

// Bucket and object key of the multipart requests, checked before either is used.
template <typename Table>
bool bucketAndKey(QorDirectCall& call, Table& table) {
    // require only tests for null. Because && short-circuits, a request missing both fields
    // reports only "bucket", and only the first failure is recorded.
    return call.require(table.getBucket(), "bucket") && call.require(table.getPath(), "path");
}

// The source range of a part copy. -1 in either number copies the whole object; otherwise the
// position must be 0 or more and the size above 0, and the last byte must fit in 64 bits.
bool copyRange(QorDirectCall& call, int64_t position, int64_t size, bool* ranged) {
    *ranged = false;
    // A -1 in either number means the whole source object, even when the other number is valid.
    // For example, position 100 with size -1 still copies everything.
    if (position == -1 || size == -1) return true;
    // Testing position > INT64_MAX - size keeps position + size from overflowing, so position
    // INT64_MAX - 5 with size 10 is refused. Size 0 is refused too, because the caller turns it
    // into an end of position - 1.
    if (position < 0 || size <= 0 || position > INT64_MAX - size) {
        call.fail(kestrun::jni::kBadField, "the request's copy range is invalid: position " +
                                               std::to_string(position) + ", size " +
                                               std::to_string(size));
        return false;
    }
    *ranged = true;
    return true;
}

}  // namespace

// The instance is bound to the Java class named here. Native registration happens later, in init.
HalvexQorClass::HalvexQorClass() : NativeClass("com/quessaro/halvex/HalvexQor") {}

// Returns the instance that bindJavaClass keeps for HalvexQorClass.
std::shared_ptr<HalvexQorClass>& HalvexQorClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexQorClass>(env);
}

// The base init must succeed before any native is added. Natives are only collected here, and
// registerNativeMethods at the end applies them together.
bool HalvexQorClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    // Adds a native returning a HalvexResult and taking one ByteBuffer. A null follows the last
    // type name in every list.
    auto one = [this](const char* name, auto fn) {
        addNativeMethod(name, reinterpret_cast<void*>(fn), kDirectResult, kDirectBuffer, nullptr);
    };
    one("initUploadObject", &jni_initUploadObject);
    // uploadPart is the only native with two ByteBuffer arguments: the encoded request and the
    // part's bytes.
    addNativeMethod("uploadPart", reinterpret_cast<void*>(&jni_uploadPart), kDirectResult,
                    kDirectBuffer, kDirectBuffer, nullptr);
    one("completeUploadObject", &jni_completeUploadObject);
    one("abortUploadObject", &jni_abortUploadObject);
    one("uploadPartCopy", &jni_uploadPartCopy);
    one("listMultipartUploads", &jni_listMultipartUploads);
    one("uploadFile", &jni_uploadFile);
    one("deleteObject", &jni_deleteObject);
    one("headObject", &jni_headObject);
    one("getObjectMeta", &jni_getObjectMeta);
    one("copyObject", &jni_copyObject);
    one("listObjects", &jni_listObjects);
    one("deleteObjects", &jni_deleteObjects);
    // init succeeds exactly when registering the collected natives succeeds.
    return registerNativeMethods(env);
}

// Starts a multipart upload. The reply's key and bucket come from the SDK response, not from the
// request.
jobject JNICALL HalvexQorClass::jni_initUploadObject(JNIEnv* env, jobject, jobject request) {
    return runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorInitUploadObjectRequestProto>(request);
        auto options = call.options(table);
        // Every check that fails here has already written its error into the call's result, so the
        // native just returns that result. The table is dereferenced only after options succeeds.
        if (!options || !bucketAndKey(call, *table)) return call.reported();
        InitiateMultipartUploadCall sdk(options);
        sdk.getRequest()->setBucket(table->getBucket());
        sdk.getRequest()->setObject(KestrunUtil::pathToQorPath(table->getPath()));
        // A null status or a status that is not ok goes to failStatus. That call copies the status
        // code and message into the result, and a null status becomes kBadField.
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();
        pt::CltQorInitUploadObjectResponseProto reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        reply.setBucket(response->getBucket());
        reply.setKey(response->getObject());
        reply.setUploadId(response->getUploadId());
        // The encoded reply bytes are handed to succeed, which wraps them in a new direct buffer
        // for Java.
        return call.succeed(reply.encode());
    });
}

// Uploads one part of an open upload, taking its bytes from the second ByteBuffer.
jobject JNICALL HalvexQorClass::jni_uploadPart(JNIEnv* env, jobject, jobject request,
                                               jobject data) {
    return runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorUploadPartRequestProto>(request);
        auto options = call.options(table);
        // The buffer is checked before bucket, key and uploadId. A request missing both the buffer
        // and the bucket therefore reports kNoBuffer.
        if (!options) return call.reported();
        if (data == nullptr) return call.fail(kestrun::jni::kNoBuffer, kestrun::jni::kNoBufferText);
        if (!bucketAndKey(call, *table) || !call.require(table->getUploadId(), "uploadId")) {
            return call.reported();
        }
        // The body is wrapped with a global reference. A buffer whose data pointer is null is
        // refused below as not direct.
        JavaByteBufferPtr body = JavaByteBuffer::make(JniRefPolicy::GLOBAL, data, env);
        // Any Java exception left by the wrap is cleared so the JNI calls that follow in this
        // native stay valid.
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (!body || body->data() == nullptr) {
            return call.fail(kestrun::jni::kBadField, "the buffer is not a direct buffer");
        }
        UploadPartCall sdk(options);
        // The key is converted once and reused both in the SDK request and in the reply.
        StringPtr key = KestrunUtil::pathToQorPath(table->getPath());
        sdk.getRequest()->setBucket(table->getBucket());
        sdk.getRequest()->setObject(key);
        sdk.getRequest()->setUploadId(table->getUploadId());
        sdk.getRequest()->setPartNum(table->getPartNumber());
        // If setBody refuses the bytes, the native reports kBadField and the SDK call never runs.
        if (!sdk.getRequest()->setBody(body->data(), body->size())) {
            return call.fail(kestrun::jni::kBadField, "the part cannot be copied");
        }
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();
        pt::CltQorUploadPartResponseProto reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        // Key and part number are echoed from this request. The size is the byte count that was
        // given to setBody.
        reply.setKey(key);
        reply.setPartNumber(table->getPartNumber());
        reply.setEtag(response->getEtag());
        reply.setSize(static_cast<int64_t>(body->size()));
        return call.succeed(reply.encode());
    });
}

// Completes an upload from the part list the caller sends.
jobject JNICALL HalvexQorClass::jni_completeUploadObject(JNIEnv* env, jobject, jobject request) {
    return runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorCompleteUploadObjectRequestProto>(request);
        auto options = call.options(table);
        if (!options || !bucketAndKey(call, *table) ||
            !call.require(table->getUploadId(), "uploadId")) {
            return call.reported();
        }
        auto partList = table->getPartList();
        // The part list table is required. A list whose parts vector is null or empty still runs,
        // with no parts.
        if (!partList) return call.fail(kestrun::jni::kBadField, "the request has no part list");
        auto parts = std::make_shared<QorPartInfoList>();
        if (const auto& listed = partList->getParts()) {
            for (const auto& part : *listed) {
                // Null entries are skipped, so a list of three parts with one null entry sends
                // two.
                if (!part) continue;
                auto info = std::make_shared<QorPartInfo>();
                info->setPartNum(part->getPartNumber());
                info->setPartEtag(part->getEtag());
                info->setPartSize(part->getPartSize());
                parts->push_back(info);
            }
        }
        CompleteMultipartUploadCall sdk(options);
        // As in uploadPart, the converted key goes both to the SDK and into the reply.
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

// Aborts an open upload. It needs bucket, path and uploadId, and nothing else.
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
        // An abort has no reply table, so the HalvexResult carries a null buffer.
        return call.succeed(nullptr);
    });
}

// Copies a range of an existing object into one part of an open upload.
jobject JNICALL HalvexQorClass::jni_uploadPartCopy(JNIEnv* env, jobject, jobject request) {
    return runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorUploadPartCopyRequestProto>(request);
        auto options = call.options(table);
        if (!options) return call.reported();
        StringPtr srcKey;
        StringPtr key;
        bool ranged = false;
        // Fields are checked in this order: srcBucket, srcPath, bucket, path, uploadId, range, and
        // only the first failure is reported. Passing true to objectKey also refuses a path whose
        // converted key is empty.
        if (!call.require(table->getSrcBucket(), "srcBucket") ||
            !call.objectKey(table->getSrcPath(), "srcPath", true, &srcKey) ||
            !call.require(table->getBucket(), "bucket") ||
            !call.objectKey(table->getPath(), "path", true, &key) ||
            !call.require(table->getUploadId(), "uploadId") ||
            !copyRange(call, table->getRangeStart(), table->getRangeEnd(), &ranged)) {
            return call.reported();
        }
        UploadPartCopyCall sdk(options);
        const auto& copy = sdk.getRequest();
        copy->setSrcBucket(table->getSrcBucket());
        copy->setSrcObject(srcKey);
        copy->setBucket(table->getBucket());
        copy->setObject(key);
        copy->setUploadId(table->getUploadId());
        copy->setPartNumber(table->getPartNumber());
        using kestrun::jni::nonEmpty;
        // Each conditional header is set only when nonEmpty accepts it; otherwise the SDK request
        // keeps its default.
        if (nonEmpty(table->getMatch())) copy->setMatch(table->getMatch());
        if (nonEmpty(table->getNoneMatch())) copy->setNoneMatch(table->getNoneMatch());
        if (nonEmpty(table->getModifiedSince())) copy->setModifiedSince(table->getModifiedSince());
        if (nonEmpty(table->getUnmodifiedSince())) {
            copy->setUnmodifiedSince(table->getUnmodifiedSince());
        }
        // The range-end field is used as a size and the range sent is inclusive. For example,
        // start 100 and end field 50 give 100..149.
        if (ranged) {
            const int64_t first = table->getRangeStart();
            copy->setRange(first, first + table->getRangeEnd() - 1);
        }
        // Unlike the conditions above, a version id is passed whenever it is non-null.
        if (table->getVersionId()) copy->setVersionId(table->getVersionId());
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();
        pt::CltQorUploadPartCopyResponseProto reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        // Bucket and key come from the request, not from the SDK response.
        reply.setBucket(table->getBucket());
        reply.setKey(key);
        reply.setLastModified(response->getLastModifyTime());
        reply.setEtag(response->getEtag());
        return call.succeed(reply.encode());
    });
}

// Lists one page of the open uploads in a bucket.
jobject JNICALL HalvexQorClass::jni_listMultipartUploads(JNIEnv* env, jobject, jobject request) {
    return runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorListMultipartUploadsRequestProto>(request);
        auto options = call.options(table);
        // Only the bucket is required. Each optional filter below is sent only when present.
        if (!options || !call.require(table->getBucket(), "bucket")) return call.reported();
        ListMultipartUploadsCall sdk(options);
        const auto& list = sdk.getRequest();
        list->setBucket(table->getBucket());
        if (table->getPrefix()) list->setPrefix(table->getPrefix());
        if (table->getDelimiter()) list->setDelimiter(table->getDelimiter());
        // A maxUploads of -1 leaves the SDK's own limit in place.
        if (table->getMaxUploads() != -1) list->setMaxUploads(table->getMaxUploads());
        if (table->getKeyMarker()) list->setKeyMarker(table->getKeyMarker());
        if (table->getUploadIdMarker()) list->setUploadIdMarker(table->getUploadIdMarker());
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();
        pt::CltQorListMultipartUploadsResponseProto reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        reply.setBucket(response->getBucket());
        reply.setDelimiter(response->getDelimiter());
        reply.setPrefix(response->getPrefix());
        reply.setKeyMarker(response->getKeyMarker());
        reply.setUploadIdMarker(response->getUploadIdMarker());
        reply.setNextKeyMarker(response->getNextKeyMarker());
        reply.setNextUploadIdMarker(response->getNextUploadIdMarker());
        // static_cast narrows the SDK's maxUploads to 32 bits.
        reply.setMaxUploads(static_cast<int32_t>(response->getMaxUploads()));
        reply.setIsTruncated(response->isTruncated());
        // Common prefixes travel as a separate StringListProto, encoded into bytes inside the
        // reply. Null prefixes are dropped.
        pt::StringListProto prefixes;
        auto strings = std::make_shared<std::vector<StringPtr>>();
        if (const auto& common = response->getCommonPrefix()) {
            for (const auto& p : *common) {
                if (p) strings->push_back(p);
            }
        }
        prefixes.setStrings(strings);
        reply.setCommonPrefixesData(prefixes.encode());
        pt::QorMultipartUploadListProto uploads;
        auto entries = std::make_shared<std::vector<pt::QorMultipartUploadProtoPtr>>();
        // Each upload record becomes its own table, and the list is encoded into nested bytes just
        // like the prefixes.
        for (const auto& info : response->getUploadList()) {
            auto entry = std::make_shared<pt::QorMultipartUploadProto>();
            entry->setKey(info.getKey());
            entry->setUploadId(info.getUploadId());
            entry->setStorageClass(info.getStorageClass());
            entry->setInitiated(info.getInitiated());
            entries->push_back(entry);
        }
        uploads.setUploads(entries);
        reply.setUploadsData(uploads.encode());
        return call.succeed(reply.encode());
    });
}
