// Natives of HalvexQorDirectDriver: the local Qor store in this process, request tables of the
// direct object-store class built with the generated wrappers, and looks at the store's journal
// and contents.

#include <jni.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "common/generated/clt_qor_abort_upload_object_request_proto.h"
#include "common/generated/clt_qor_complete_upload_object_request_proto.h"
#include "common/generated/clt_qor_complete_upload_object_response_proto.h"
#include "common/generated/clt_qor_copy_object_request_proto.h"
#include "common/generated/clt_qor_copy_object_response_proto.h"
#include "common/generated/clt_qor_delete_object_request_proto.h"
#include "common/generated/clt_qor_delete_objects_request_proto.h"
#include "common/generated/clt_qor_delete_objects_response_proto.h"
#include "common/generated/clt_qor_get_object_meta_request_proto.h"
#include "common/generated/clt_qor_get_object_meta_response_proto.h"
#include "common/generated/clt_qor_head_object_request_proto.h"
#include "common/generated/clt_qor_head_object_response_proto.h"
#include "common/generated/clt_qor_init_upload_object_request_proto.h"
#include "common/generated/clt_qor_init_upload_object_response_proto.h"
#include "common/generated/clt_qor_list_multipart_uploads_request_proto.h"
#include "common/generated/clt_qor_list_multipart_uploads_response_proto.h"
#include "common/generated/clt_qor_list_objects_request_proto.h"
#include "common/generated/clt_qor_list_objects_response_proto.h"
#include "common/generated/clt_qor_upload_file_request_proto.h"
#include "common/generated/clt_qor_upload_file_response_proto.h"
#include "common/generated/clt_qor_upload_part_copy_request_proto.h"
#include "common/generated/clt_qor_upload_part_copy_response_proto.h"
#include "common/generated/clt_qor_upload_part_request_proto.h"
#include "common/generated/clt_qor_upload_part_response_proto.h"
#include "common/generated/delete_key_summary_list_proto.h"
#include "common/generated/delete_key_summary_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_provider_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/qor_delete_object_result_list_proto.h"
#include "common/generated/qor_delete_object_result_proto.h"
#include "common/generated/qor_multipart_upload_list_proto.h"
#include "common/generated/qor_multipart_upload_proto.h"
#include "common/generated/qor_object_summary_list_proto.h"
#include "common/generated/qor_object_summary_proto.h"
#include "common/generated/qor_part_list_proto.h"
#include "common/generated/qor_part_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/string_list_proto.h"
#include "java/halvex/tests/driver/halvex_driver_support.h"
#include "java/include/java_string.h"
#include "java/qor/halvex_qor_direct_call.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace pt = kestrun::protocol::type;
namespace kt = kestrun::testing;

namespace {

// The one store this process runs, shared by every native below. startStore replaces it and
// stopStore destroys it. journalSize, journalEntry, storedSize and openUploads check it for null
// and answer -1 or null. clearFaults, injectTimes, inject, journalBody, journalHeader,
// injectDelay, timedHeadRequest and answered use it directly, so they need startStore to have been
// called first.
std::unique_ptr<kt::QorStoreServer> gDirectStore;
std::string gDirectEndpoint;

StringPtr dtext(const std::string& s) { return halvex_driver::text(s); }

std::string djava(JNIEnv* env, jstring s) { return halvex_driver::javaText(env, s); }

// Unlike djava, this keeps a Java null apart from an empty string. The builders below pass that
// null straight to a setter, which is how a null argument leaves a field out.
StringPtr djavaOrNull(JNIEnv* env, jstring s) {
    return s == nullptr ? nullptr : JavaString::fromJava(s, env);
}

// A request header of one kind: "good" (token keys, the store's endpoint, path-style
// addressing, retry 1), "bare" (good credentials and nothing else), "nocred", "notoken" (useToken
// without a token), "noprovider" (neither flag nor provider), "vhost" (no path-style flag),
// "https". Null for "none".
StringPtr directHeader(const std::string& kind) {
    // With "none" there are no header bytes, so request() skips setRequestHeaderData and the table
    // carries no header at all.
    if (kind == "none") return nullptr;
    auto keys = std::make_shared<pt::DezevCredentialTokenProto>();
    // The same key pair startStore puts into the store's credentials, so headers that carry it
    // match the store's only registered entry.
    keys->setAccessKeyId(dtext("AKID"));
    keys->setAccessKeySecret(dtext("secret"));
    keys->setSecurityToken(dtext(""));
    auto credential = std::make_shared<pt::DezevCredentialProto>();
    // Only "noprovider" clears the flag. "notoken" keeps the flag set but, on the next line, gets
    // no token data.
    credential->setUseToken(kind != "noprovider");
    // Token data is omitted for "notoken" and "noprovider" alike. These two differ only in the
    // useToken flag.
    if (kind != "notoken" && kind != "noprovider") credential->setTokenData(keys->encode());
    auto h = std::make_shared<pt::RequestHeaderProto>();
    // "nocred" drops the whole credential but still gets the endpoint and every option below.
    if (kind != "nocred") h->setCredentialsData(credential->encode());
    h->setQorEndpoint(dtext(gDirectEndpoint));
    // "bare" stops here, with credentials and endpoint only. Retry, time-outs, SLD and https stay
    // unset, so optionsOf shows what optionsFromHeader makes of absent values.
    if (kind == "bare") return h->encode();
    h->setRetryCount(1);
    h->setTimeout(10000);
    h->setConnectionTimeout(5000);
    // Every kind except "vhost" asks for path-style addressing. An unrecognised kind takes every
    // branch that "good" takes, so it builds the same header.
    h->setUseSLD(kind != "vhost");
    // Only "https" sets this field; every other kind leaves it unset rather than false.
    if (kind == "https") h->setEnableHttps(true);
    return h->encode();
}

// A direct copy of the bytes; an empty direct buffer for none.
jobject directBuffer(JNIEnv* env, const StringPtr& bytes) {
    // A null or empty table, such as the null bytes an unknown kind leaves, becomes a
    // zero-capacity direct buffer, never a Java null.
    if (bytes == nullptr || bytes->empty()) return env->NewDirectByteBuffer(nullptr, 0);
    return halvex_driver::directCopy(env, *bytes);
}

StringPtr replyBytes(JNIEnv* env, jobject reply) { return halvex_driver::capacityBytes(env, reply); }

// Missing text becomes a Java null. NewStringUTF reads up to the first NUL byte, so the text is
// cut at any NUL it contains.
jstring orNull(JNIEnv* env, const StringPtr& s) {
    return s ? env->NewStringUTF(s->c_str()) : nullptr;
}

// A text of a reply, "<none>" when missing.
std::string orNone(const StringPtr& v) { return v ? *v : std::string("<none>"); }

// A table of type T with the good header and its text fields set from Java strings (a null
// string leaves its field out).
template <typename T>
T goodTable(JNIEnv* env,
            std::initializer_list<std::pair<void (T::*)(const StringPtr&), jstring>> fields) {
    T t;
    // Every table made here carries the "good" header. Only request() lets a test choose another
    // header kind.
    t.setRequestHeaderData(directHeader("good"));
    // Calls each member-function setter in list order with the converted string. A null jstring
    // passes a null text, which leaves that field out.
    for (const auto& [set, value] : fields) (t.*set)(djavaOrNull(env, value));
    return t;
}

// Journal entry `i` of the store (negative counts from the end), or null.
const kt::JournalEntry* journalAt(const std::vector<kt::JournalEntry>& journal, jint i) {
    // Negative indexes count back from the end. With 5 entries, -1 becomes 4 (the last one) and -6
    // becomes -1, which the next check rejects.
    if (i < 0) i += static_cast<jint>(journal.size());
    // Anything still out of range gives null. Callers turn that into a Java null.
    if (i < 0 || static_cast<size_t>(i) >= journal.size()) return nullptr;
    return &journal[static_cast<size_t>(i)];
}

}  // namespace

extern "C" {

// Starts the store; null, or what failed.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_startStore(JNIEnv* env, jclass, jstring dir) {
    kt::QorStoreServerOptions options;
    // The store keeps its data under a "store" directory inside the directory Java passes in.
    options.root = djava(env, dir) + "/store";
    // Assigning a new store destroys any earlier one, so a second start begins with a fresh
    // journal and no injected rules on the C++ side.
    gDirectStore = std::make_unique<kt::QorStoreServer>(options);
    // Registered before Start, so the key pair used by directHeader is known from the first
    // request on.
    gDirectStore->credentials().Put({"AKID", "secret", "", 0});
    std::string error;
    // On failure the Java side gets the store's error text. gDirectStore then holds a server that
    // never started, and gDirectEndpoint keeps its old value.
    if (!gDirectStore->Start(&error)) return env->NewStringUTF(error.c_str());
    gDirectEndpoint = "127.0.0.1:" + std::to_string(gDirectStore->port());
    return nullptr;
}

JNIEXPORT void JNICALL Java_HalvexQorDirectDriver_stopStore(JNIEnv*, jclass) {
    // After this, the natives that check gDirectStore answer -1 or null. The endpoint text is not
    // cleared.
    gDirectStore.reset();
}

// A request table of `kind` ("init", "part", "complete", "abort") with the given header kind;
// null strings leave their fields out. "complete" takes the parts as "number:etag:size" items.
JNIEXPORT jobject JNICALL Java_HalvexQorDirectDriver_request(JNIEnv* env, jclass, jstring kindText,
                                                             jstring headerKind, jstring bucket,
                                                             jstring path, jstring uploadId,
                                                             jint part, jobjectArray parts) {
    const std::string kind = djava(env, kindText);
    // The header kind applies to all four request kinds. "none" leaves the header out, and any
    // other kind is built as directHeader describes.
    StringPtr header = directHeader(djava(env, headerKind));
    StringPtr b = djavaOrNull(env, bucket);
    StringPtr p = djavaOrNull(env, path);
    StringPtr u = djavaOrNull(env, uploadId);
    StringPtr bytes;
    if (kind == "init") {
        pt::CltQorInitUploadObjectRequestProto t;
        if (header) t.setRequestHeaderData(header);
        t.setBucket(b);
        t.setPath(p);
        bytes = t.encode();
    } else if (kind == "part") {
        pt::CltQorUploadPartRequestProto t;
        if (header) t.setRequestHeaderData(header);
        t.setBucket(b);
        t.setPath(p);
        t.setUploadId(u);
        // A negative part number leaves the field out, so a test can send a part request with no
        // number.
        if (part >= 0) t.setPartNumber(part);
        bytes = t.encode();
    } else if (kind == "complete") {
        pt::CltQorCompleteUploadObjectRequestProto t;
        if (header) t.setRequestHeaderData(header);
        t.setBucket(b);
        t.setPath(p);
        t.setUploadId(u);
        // A null array sends no part list at all. An empty array sends an encoded list with no
        // parts.
        if (parts != nullptr) {
            auto list = std::make_shared<std::vector<pt::QorPartProtoPtr>>();
            // The array length is read again on each pass; the array is only read here.
            for (jsize i = 0; i < env->GetArrayLength(parts); ++i) {
                auto item = static_cast<jstring>(env->GetObjectArrayElement(parts, i));
                std::istringstream in(djava(env, item));
                // Each element's local reference is freed as soon as it is read, so long arrays do
                // not pile up local references in this one native frame.
                env->DeleteLocalRef(item);
                std::string number, etag, size;
                // "3:abc:1024" splits into number "3", etag "abc" and size "1024". The etag cannot
                // contain ':', and std::stoi and std::stoll throw unless the first and third parts
                // begin with a number.
                std::getline(in, number, ':');
                std::getline(in, etag, ':');
                std::getline(in, size, ':');
                auto one = std::make_shared<pt::QorPartProto>();
                one->setPartNumber(std::stoi(number));
                one->setEtag(dtext(etag));
                one->setPartSize(std::stoll(size));
                list->push_back(one);
            }
            pt::QorPartListProto partList;
            partList.setParts(list);
            t.setPartListData(partList.encode());
        }
        bytes = t.encode();
    } else if (kind == "abort") {
        pt::CltQorAbortUploadObjectRequestProto t;
        if (header) t.setRequestHeaderData(header);
        t.setBucket(b);
        t.setPath(p);
        t.setUploadId(u);
        bytes = t.encode();
    }
    return directBuffer(env, bytes);
}

// Fields of a reply table: "init" gives "bucket|key|uploadId", "part" "key|number|etag|size",
// "complete" "bucket|key|etag".
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_replyOf(JNIEnv* env, jclass, jstring kindText,
                                                             jobject reply) {
    const std::string kind = djava(env, kindText);
    // The reply table is read from the Java buffer. A table that does not decode as the chosen
    // kind gives a Java null.
    StringPtr bytes = replyBytes(env, reply);
    if (kind == "init") {
        auto r = pt::CltQorInitUploadObjectResponseProto::fromData(bytes);
        if (!r) return nullptr;
        return orNull(env,
                      dtext(orNone(r->getBucket()) + "|" + orNone(r->getKey()) + "|" + orNone(r->getUploadId())));
    }
    if (kind == "part") {
        auto r = pt::CltQorUploadPartResponseProto::fromData(bytes);
        if (!r) return nullptr;
        // The part number and size are numbers, not optional texts, so they always print as
        // digits.
        return orNull(env, dtext(orNone(r->getKey()) + "|" + std::to_string(r->getPartNumber()) + "|" +
                                 orNone(r->getEtag()) + "|" + std::to_string(r->getSize())));
    }
    if (kind == "complete") {
        auto r = pt::CltQorCompleteUploadObjectResponseProto::fromData(bytes);
        if (!r) return nullptr;
        return orNull(env, dtext(orNone(r->getBucket()) + "|" + orNone(r->getKey()) + "|" + orNone(r->getEtag())));
    }
    // Any other kind gives null, not an empty string.
    return nullptr;
}

// "retry,timeout,connectionTimeout,sld,https" of the options a header of `kind` gives, with the
// 64-bit time-out set to `timeout` unless it is -1.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_optionsOf(JNIEnv* env, jclass,
                                                               jstring headerKind, jlong timeout) {
    // The header is built as bytes and then decoded again, so that its time-outs can be replaced
    // before conversion. If it does not decode, the result is null.
    auto header = pt::RequestHeaderProto::fromData(directHeader(djava(env, headerKind)));
    if (!header) return nullptr;
    // -1 keeps the header's own time-outs (10000 and 5000 for "good"). Any other value, 0
    // included, replaces both the read and the connection time-out.
    if (timeout != -1) {
        header->setTimeout(timeout);
        header->setConnectionTimeout(timeout);
    }
    // What optionsFromHeader produces is printed in five comma-separated fields: "sld" or "-" for
    // the second-level-domain flag, and "https" or "-" for HTTPS.
    auto o = kestrun::jni::optionsFromHeader(*header);
    std::string out = std::to_string(o->getRetryCount()) + "," + std::to_string(o->getTimeout()) +
                      "," + std::to_string(o->getConnectionTimeout()) + "," +
                      (o->getSecondLevelDomain() ? "sld" : "-") + "," +
                      (o->getEnableHttps() ? "https" : "-");
    return env->NewStringUTF(out.c_str());
}

JNIEXPORT jint JNICALL Java_HalvexQorDirectDriver_journalSize(JNIEnv*, jclass) {
    // -1 means no store, so it differs from an empty journal (0).
    return gDirectStore ? static_cast<jint>(gDirectStore->controls().Journal().size()) : -1;
}

// One journal entry: "METHOD key" and " name=value" per query parameter, then " range=..." when
// the request carried a Range-like copy header.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_journalEntry(JNIEnv* env, jclass, jint i) {
    if (!gDirectStore) return nullptr;
    // The index is looked up in this one journal snapshot, so the entry stays the same even if
    // more requests arrive while it is printed.
    auto journal = gDirectStore->controls().Journal();
    const kt::JournalEntry* entry = journalAt(journal, i);
    if (entry == nullptr) return nullptr;
    const auto& e = *entry;
    std::string out = e.method + " " + e.key;
    // Query parameters are printed in the order the journal recorded them.
    for (const auto& q : e.query) out += " " + q.name + "=" + q.value;
    // The body size is always printed, even though the comment above does not list it.
    out += " bytes=" + std::to_string(e.body_bytes);
    for (const auto& [name, value] : e.headers) {
        std::string lower = name;
        // Header names are lowercased before matching and printing, so "Content-Range" prints as
        // "content-range=..." whatever case the request used.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A name containing both words is still printed only once. Values are printed unchanged,
        // in the order the headers are iterated.
        if (lower.find("copy") != std::string::npos || lower.find("range") != std::string::npos) {
            out += " " + lower + "=" + value;
        }
    }
    return env->NewStringUTF(out.c_str());
}

JNIEXPORT void JNICALL Java_HalvexQorDirectDriver_clearFaults(JNIEnv*, jclass) {
    // Needs a started store. It removes the rules that injectTimes, inject and injectDelay added.
    gDirectStore->controls().ClearFaults();
}

// The next `times` matching requests answered with `status`.
JNIEXPORT void JNICALL Java_HalvexQorDirectDriver_injectTimes(JNIEnv* env, jclass, jstring method,
                                                              jstring queryParam, jint status,
                                                              jint times) {
    kt::FaultRule rule;
    rule.method = djava(env, method);
    rule.query_param = djava(env, queryParam);
    rule.status = status;
    // This native always uses the fixed error code "InternalError". Only status and count come
    // from Java.
    rule.error_code = "InternalError";
    // Limits the rule to that many matching requests.
    rule.times = times;
    gDirectStore->controls().Inject(rule);
}

JNIEXPORT void JNICALL Java_HalvexQorDirectDriver_inject(JNIEnv* env, jclass, jstring method,
                                                         jstring queryParam, jint status,
                                                         jstring body) {
    kt::FaultRule rule;
    rule.method = djava(env, method);
    rule.query_param = djava(env, queryParam);
    rule.status = status;
    // A body is given in place of the fixed error code. times keeps FaultRule's default because
    // this native never sets it.
    rule.body = djava(env, body);
    gDirectStore->controls().Inject(rule);
}

// The stored object's size, or -1.
JNIEXPORT jlong JNICALL Java_HalvexQorDirectDriver_storedSize(JNIEnv* env, jclass, jstring bucket,
                                                              jstring key) {
    kt::ObjectMeta meta;
    // Both no store and a failed Head (missing bucket or key, for example) give -1. A real size is
    // never negative, so -1 cannot be confused with one.
    if (!gDirectStore ||
        !gDirectStore->store().Head(djava(env, bucket), djava(env, key), &meta).ok()) {
        return -1;
    }
    return meta.size;
}

// Uploads in progress in the bucket, or -1.
JNIEXPORT jint JNICALL Java_HalvexQorDirectDriver_openUploads(JNIEnv* env, jclass, jstring bucket) {
    kt::UploadListResult out;
    // Counts what one ListUploads call with a default-constructed request returns. No prefix,
    // marker or limit is set here.
    if (!gDirectStore || !gDirectStore->store()
                              .ListUploads(djava(env, bucket), kt::UploadListRequest{}, &out)
                              .ok()) {
        return -1;
    }
    return static_cast<jint>(out.uploads.size());
}

// A part-copy request; null strings leave their fields out, a null `conditions` array sends none,
// otherwise its four items are match, noneMatch, modifiedSince and unmodifiedSince.
JNIEXPORT jobject JNICALL Java_HalvexQorDirectDriver_copyRequest(
    JNIEnv* env, jclass, jstring srcBucket, jstring srcPath, jstring versionId, jstring bucket,
    jstring path, jstring uploadId, jint part, jlong position, jlong size, jboolean withRange,
    jobjectArray conditions) {
    using T = pt::CltQorUploadPartCopyRequestProto;
    // The six texts are set in list order on a table with the "good" header. A null jstring leaves
    // its field out.
    auto t = goodTable<T>(env, {{&T::setSrcBucket, srcBucket},
                                {&T::setSrcPath, srcPath},
                                {&T::setVersionId, versionId},
                                {&T::setBucket, bucket},
                                {&T::setPath, path},
                                {&T::setUploadId, uploadId}});
    // Unlike request(), the part number is always set, even when negative.
    t.setPartNumber(part);
    // With withRange false, both range fields are left out. Otherwise position and size go into
    // RangeStart and RangeEnd unchanged.
    if (withRange) {
        t.setRangeStart(position);
        t.setRangeEnd(size);
    }
    if (conditions != nullptr) {
        StringPtr c[4];
        // At most four items are read. A shorter array leaves the remaining slots null, and so
        // leaves those conditions out.
        for (jsize i = 0; i < 4 && i < env->GetArrayLength(conditions); ++i) {
            auto item = static_cast<jstring>(env->GetObjectArrayElement(conditions, i));
            c[i] = djavaOrNull(env, item);
            // Null items have no local reference to free. They stay null in the slot.
            if (item != nullptr) env->DeleteLocalRef(item);
        }
        // Once the array is present, all four setters run. Each null slot leaves its own condition
        // out.
        t.setMatch(c[0]);
        t.setNoneMatch(c[1]);
        t.setModifiedSince(c[2]);
        t.setUnmodifiedSince(c[3]);
    }
    return directBuffer(env, t.encode());
}

// "bucket|key|etag" of a part-copy reply.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_copyReplyOf(JNIEnv* env, jclass,
                                                                 jobject reply) {
    auto r = pt::CltQorUploadPartCopyResponseProto::fromData(replyBytes(env, reply));
    if (!r) return nullptr;
    return orNull(env, dtext(orNone(r->getBucket()) + "|" + orNone(r->getKey()) + "|" + orNone(r->getEtag())));
}

// An upload-listing request; null strings leave their fields out, as does `withMax` false.
JNIEXPORT jobject JNICALL Java_HalvexQorDirectDriver_listUploadsRequest(
    JNIEnv* env, jclass, jstring bucket, jstring prefix, jstring keyMarker, jstring idMarker,
    jint maxUploads, jboolean withMax) {
    using T = pt::CltQorListMultipartUploadsRequestProto;
    auto t = goodTable<T>(env, {{&T::setBucket, bucket},
                                {&T::setPrefix, prefix},
                                {&T::setKeyMarker, keyMarker},
                                {&T::setUploadIdMarker, idMarker}});
    // With withMax false, the field is left out. With withMax true, any value is sent, 0 and
    // negatives included.
    if (withMax) t.setMaxUploads(maxUploads);
    return directBuffer(env, t.encode());
}

// "truncated|nextKeyMarker|nextUploadIdMarker|key,key,...|prefix count" of an upload listing.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_listUploadsReplyOf(JNIEnv* env, jclass,
                                                                        jobject reply) {
    auto r = pt::CltQorListMultipartUploadsResponseProto::fromData(replyBytes(env, reply));
    if (!r) return nullptr;
    std::string out = std::string(r->getIsTruncated() ? "true" : "false") + "|" +
                      orNone(r->getNextKeyMarker()) + "|" + orNone(r->getNextUploadIdMarker()) + "|";
    auto uploads = r->getUploads();
    if (!uploads) return nullptr;
    std::string keys;
    if (const auto& list = uploads->getUploads()) {
        for (const auto& u : *list) keys += (keys.empty() ? "" : ",") + orNone(u->getKey());
    }
    auto prefixes = r->getCommonPrefixes();
    if (!prefixes) return nullptr;
    // Only the number of common prefixes is shown, not the prefixes themselves.
    size_t n = prefixes->getStrings() ? prefixes->getStrings()->size() : 0;
    return orNull(env, dtext(out + keys + "|" + std::to_string(n)));
}

// A file-upload request; null strings leave their fields out, as does a `partSize` of 0.
JNIEXPORT jobject JNICALL Java_HalvexQorDirectDriver_uploadFileRequest(
    JNIEnv* env, jclass, jstring bucket, jstring key, jstring objectPath, jstring localPath,
    jint partSize, jstring storageClass) {
    using T = pt::CltQorUploadFileRequestProto;
    // objectPath goes to the namespace-path field, and key goes to its own field.
    auto t = goodTable<T>(env, {{&T::setBucket, bucket},
                                {&T::setKey, key},
                                {&T::setNamespacePath, objectPath},
                                {&T::setLocalPath, localPath},
                                {&T::setStorageClass, storageClass}});
    // Only 0 leaves the part size out. Negative sizes are sent as given.
    if (partSize != 0) t.setPartSize(partSize);
    return directBuffer(env, t.encode());
}

// "requestId|etag" of a file-upload reply.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_uploadFileReplyOf(JNIEnv* env, jclass,
                                                                       jobject reply) {
    auto r = pt::CltQorUploadFileResponseProto::fromData(replyBytes(env, reply));
    if (!r) return nullptr;
    return orNull(env, dtext(orNone(r->getRequestId()) + "|" + orNone(r->getEtag())));
}

// A single-object request of `kind` ("head", "meta", "delete", "copy"); null strings leave their
// fields out. "delete" takes `path` and `versionId` into its key summary (none when `path` is
// "-"); "copy" copies srcBucket/srcPath to bucket/path.
JNIEXPORT jobject JNICALL Java_HalvexQorDirectDriver_objectRequest(JNIEnv* env, jclass,
                                                                   jstring kindText, jstring bucket,
                                                                   jstring path, jstring versionId,
                                                                   jstring srcBucket,
                                                                   jstring srcPath) {
    const std::string kind = djava(env, kindText);
    StringPtr b = djavaOrNull(env, bucket);
    StringPtr p = djavaOrNull(env, path);
    StringPtr v = djavaOrNull(env, versionId);
    StringPtr bytes;
    // A generic lambda, so the same four setters work on both the head and the metadata tables.
    // The table is taken by value and encoded inside the lambda.
    auto named = [&](auto t) {
        t.setRequestHeaderData(directHeader("good"));
        t.setBucket(b);
        t.setPath(p);
        t.setVersionId(v);
        return t.encode();
    };
    if (kind == "head") {
        bytes = named(pt::CltQorHeadObjectRequestProto());
    } else if (kind == "meta") {
        bytes = named(pt::CltQorGetObjectMetaRequestProto());
    } else if (kind == "delete") {
        pt::CltQorDeleteObjectRequestProto t;
        t.setRequestHeaderData(directHeader("good"));
        t.setBucket(b);
        // Only the literal "-" leaves out the key summary. A null path still sends a summary, just
        // one with no key.
        if (!p || *p != "-") {
            pt::DeleteKeySummaryProto summary;
            summary.setKey(p);
            summary.setVersionId(v);
            t.setDeleteKeyData(summary.encode());
        }
        bytes = t.encode();
    } else if (kind == "copy") {
        // Here bucket and path become the destination, and srcBucket and srcPath the source. The
        // other kinds never read srcBucket or srcPath.
        pt::CltQorCopyObjectRequestProto t;
        t.setRequestHeaderData(directHeader("good"));
        t.setSrcBucket(djavaOrNull(env, srcBucket));
        t.setSrcPath(djavaOrNull(env, srcPath));
        t.setVersionId(v);
        t.setDstBucket(b);
        t.setDstPath(p);
        bytes = t.encode();
    }
    return directBuffer(env, bytes);
}

// "size|etag|storageClass" of a head reply, "size|etag" of a metadata reply, "bucket|key|etag"
// of a copy reply.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_objectReplyOf(JNIEnv* env, jclass,
                                                                   jstring kindText,
                                                                   jobject reply) {
    const std::string kind = djava(env, kindText);
    StringPtr bytes = replyBytes(env, reply);
    if (kind == "head") {
        auto r = pt::CltQorHeadObjectResponseProto::fromData(bytes);
        if (!r) return nullptr;
        return orNull(env, dtext(std::to_string(r->getSize()) + "|" + orNone(r->getEtag()) + "|" +
                                 orNone(r->getStorageClass())));
    }
    if (kind == "meta") {
        auto r = pt::CltQorGetObjectMetaResponseProto::fromData(bytes);
        if (!r) return nullptr;
        return orNull(env, dtext(std::to_string(r->getSize()) + "|" + orNone(r->getEtag())));
    }
    if (kind == "copy") {
        auto r = pt::CltQorCopyObjectResponseProto::fromData(bytes);
        if (!r) return nullptr;
        return orNull(env, dtext(orNone(r->getBucket()) + "|" + orNone(r->getKey()) + "|" + orNone(r->getEtag())));
    }
    // Any other kind, "delete" included, gives null, because this native has no delete reply
    // format.
    return nullptr;
}

// A listing request; null strings leave their fields out, as does `withMax` false.
JNIEXPORT jobject JNICALL Java_HalvexQorDirectDriver_listRequest(JNIEnv* env, jclass,
                                                                 jstring bucket, jstring prefix,
                                                                 jstring delimiter, jstring marker,
                                                                 jint maxKeys, jboolean withMax) {
    using T = pt::CltQorListObjectsRequestProto;
    auto t = goodTable<T>(env, {{&T::setBucket, bucket},
                                {&T::setPrefix, prefix},
                                {&T::setDelimiter, delimiter},
                                {&T::setMarker, marker}});
    // With withMax false, the maximum is left out. Otherwise maxKeys is sent as given.
    if (withMax) t.setMaxKeys(maxKeys);
    return directBuffer(env, t.encode());
}

// "truncated|nextMarker|key,key|prefix,prefix|bucket of every summary" of a listing reply.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_listReplyOf(JNIEnv* env, jclass,
                                                                 jobject reply) {
    auto r = pt::CltQorListObjectsResponseProto::fromData(replyBytes(env, reply));
    if (!r) return nullptr;
    auto summaries = r->getObjectSummaries();
    auto prefixes = r->getCommonPrefixes();
    // If either sub-table is missing, the answer is null rather than empty fields.
    if (!summaries || !prefixes) return nullptr;
    std::string keys, buckets, common;
    // Keys and bucket names are appended in the same loop, so the i-th bucket belongs to the i-th
    // key.
    if (const auto& list = summaries->getObjectSummaries()) {
        for (const auto& o : *list) {
            keys += (keys.empty() ? "" : ",") + orNone(o->getKey());
            buckets += (buckets.empty() ? "" : ",") + orNone(o->getBucketName());
        }
    }
    if (const auto& list = prefixes->getStrings()) {
        for (const auto& p : *list) common += (common.empty() ? "" : ",") + orNone(p);
    }
    // For example: "true|k2|a,b|dir/|bkt,bkt", with truncated, next marker, keys, common prefixes,
    // then buckets.
    return orNull(env, dtext(std::string(r->getIsTruncated() ? "true" : "false") + "|" +
                             orNone(r->getNextMarker()) + "|" + keys + "|" + common + "|" + buckets));
}

// A batch-delete request of `keys` (a null item leaves its key out) with `versions` beside them
// when given; a null `keys` leaves the list out.
JNIEXPORT jobject JNICALL Java_HalvexQorDirectDriver_deleteRequest(
    JNIEnv* env, jclass, jstring bucket, jobjectArray keys, jobjectArray versions, jboolean quiet) {
    pt::CltQorDeleteObjectsRequestProto t;
    t.setRequestHeaderData(directHeader("good"));
    t.setBucket(djavaOrNull(env, bucket));
    // Quiet is always sent, false included.
    t.setQuiet(quiet);
    // A null array sends no key list. An empty array sends an encoded list with no keys.
    if (keys != nullptr) {
        auto list = std::make_shared<std::vector<pt::DeleteKeySummaryProtoPtr>>();
        for (jsize i = 0; i < env->GetArrayLength(keys); ++i) {
            auto k = std::make_shared<pt::DeleteKeySummaryProto>();
            auto item = static_cast<jstring>(env->GetObjectArrayElement(keys, i));
            // A null item still adds a summary; that summary just has no key.
            k->setKey(djavaOrNull(env, item));
            if (item != nullptr) env->DeleteLocalRef(item);
            // versions is read at the same index as keys, so when given it needs at least as many
            // items as keys.
            if (versions != nullptr) {
                auto v = static_cast<jstring>(env->GetObjectArrayElement(versions, i));
                k->setVersionId(djavaOrNull(env, v));
                if (v != nullptr) env->DeleteLocalRef(v);
            }
            list->push_back(k);
        }
        pt::DeleteKeySummaryListProto keyList;
        keyList.setKeys(list);
        t.setDeleteKeysData(keyList.encode());
    }
    return directBuffer(env, t.encode());
}

// "key:deleteMarker:markerVersion" per result of a batch-delete reply, comma-separated.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_deleteReplyOf(JNIEnv* env, jclass,
                                                                   jobject reply) {
    auto r = pt::CltQorDeleteObjectsResponseProto::fromData(replyBytes(env, reply));
    // If the reply does not decode or has no results table, the answer is null.
    if (!r || !r->getDeleteResults()) return nullptr;
    std::string out;
    if (const auto& list = r->getDeleteResults()->getDeleteResults()) {
        for (const auto& d : *list) {
            out += (out.empty() ? "" : ",") + orNone(d->getKey()) + ":" +
                   (d->getDeleteMarker() ? "true" : "false") + ":" +
                   orNone(d->getDeleteMarkerVersionId());
        }
    }
    return orNull(env, dtext(out));
}

// The XML body of journal entry `i` (negative counts from the end).
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_journalBody(JNIEnv* env, jclass, jint i) {
    // Needs a started store. An index out of range gives null.
    auto journal = gDirectStore->controls().Journal();
    const kt::JournalEntry* entry = journalAt(journal, i);
    return entry ? env->NewStringUTF(entry->xml_body.c_str()) : nullptr;
}

// A header of journal entry `i`; empty when absent.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_journalHeader(JNIEnv* env, jclass, jint i,
                                                                   jstring name) {
    auto journal = gDirectStore->controls().Journal();
    const kt::JournalEntry* entry = journalAt(journal, i);
    // An index out of range gives null, while a missing header gives the empty text of Header().
    // So the two cases can be told apart.
    return entry ? env->NewStringUTF(entry->Header(djava(env, name)).c_str()) : nullptr;
}

}  // extern "C"

#include "java/qor/halvex_qor_class.h"

extern "C" {

// The next `times` requests of `method` on keys under `keyPrefix` are answered `delayMs` later.
JNIEXPORT void JNICALL Java_HalvexQorDirectDriver_injectDelay(JNIEnv* env, jclass, jstring method,
                                                              jstring keyPrefix, jint delayMs,
                                                              jint times) {
    kt::FaultRule rule;
    rule.method = djava(env, method);
    // Matches on key prefix instead of query parameter, and sets no status. The rule adds delayMs
    // of delay to up to `times` matching requests.
    rule.key_prefix = djava(env, keyPrefix);
    rule.delay_ms = delayMs;
    rule.times = times;
    gDirectStore->controls().Inject(rule);
}

// A head request whose header asks for `timeoutMs` (read and connection time-out). The SDK keeps
// one channel per store address, made with the time-outs of its first call, so `host` (an alias
// of 127.0.0.1) gives the call an address, and a channel, of its own.
JNIEXPORT jobject JNICALL Java_HalvexQorDirectDriver_timedHeadRequest(JNIEnv* env, jclass,
                                                                      jstring host, jstring bucket,
                                                                      jstring path,
                                                                      jlong timeoutMs) {
    // The "good" header is decoded so that its endpoint and time-outs can be replaced. Everything
    // else, credentials included, stays as directHeader built it.
    auto header = pt::RequestHeaderProto::fromData(directHeader("good"));
    if (!header) return nullptr;
    header->setQorEndpoint(dtext(djava(env, host) + ":" + std::to_string(gDirectStore->port())));
    // One value sets both the read and the connection time-out.
    header->setTimeout(timeoutMs);
    header->setConnectionTimeout(timeoutMs);
    pt::CltQorHeadObjectRequestProto t;
    t.setRequestHeaderData(header->encode());
    t.setBucket(djavaOrNull(env, bucket));
    t.setPath(djavaOrNull(env, path));
    return directBuffer(env, t.encode());
}

// Shortens (or restores, with -1) the submission and part waits of later uploadFile calls.
JNIEXPORT void JNICALL Java_HalvexQorDirectDriver_setUploadWaits(JNIEnv*, jclass, jlong submitMs,
                                                                 jlong partMs) {
    UploadFileWaitLimits limits;
    // Any negative value, not only -1, leaves that wait at UploadFileWaitLimits' default.
    if (submitMs >= 0) limits.submit = std::chrono::milliseconds(submitMs);
    if (partMs >= 0) limits.part = std::chrono::milliseconds(partMs);
    // The limits are installed process-wide and apply to every later uploadFile call until changed
    // again.
    setUploadFileWaitLimits(limits);
}

// "127.0.0.1:port" of the store.
JNIEXPORT jstring JNICALL Java_HalvexQorDirectDriver_storeEndpoint(JNIEnv* env, jclass) {
    // The value set by the last successful startStore.
    return env->NewStringUTF(gDirectEndpoint.c_str());
}

// Requests of `method` on `key` the store has answered so far.
JNIEXPORT jint JNICALL Java_HalvexQorDirectDriver_answered(JNIEnv* env, jclass, jstring method,
                                                           jstring key) {
    const std::string m = djava(env, method);
    const std::string k = djava(env, key);
    jint n = 0;
    // Counts journal entries whose method and key equal the arguments exactly, case included.
    // Needs a started store.
    for (const auto& e : gDirectStore->controls().Journal()) {
        if (e.method == m && e.key == k) ++n;
    }
    return n;
}

}  // extern "C"
