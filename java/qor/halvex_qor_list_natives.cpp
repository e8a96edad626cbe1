// The listing and batch-delete natives of HalvexQor. Both send one request; the SDK reports a
// reply that does not parse, and keys the store failed to delete, as failures.

#include "common/generated/clt_qor_delete_objects_request_proto.h"
#include "common/generated/clt_qor_delete_objects_response_proto.h"
#include "common/generated/clt_qor_list_objects_request_proto.h"
#include "common/generated/clt_qor_list_objects_response_proto.h"
#include "common/generated/delete_key_summary_list_proto.h"
#include "common/generated/delete_key_summary_proto.h"
#include "common/generated/qor_delete_object_result_list_proto.h"
#include "common/generated/qor_delete_object_result_proto.h"
#include "common/generated/qor_object_summary_list_proto.h"
#include "common/generated/qor_object_summary_proto.h"
#include "common/generated/string_list_proto.h"
#include "common/kestrun_util.h"
#include "java/qor/halvex_qor_class.h"
#include "java/qor/halvex_qor_direct_call.h"
#include "qor/call/qor_list_calls.h"
#include "qor/qor_records.h"

namespace pt = kestrun::protocol::type;
using kestrun::jni::QorDirectCall;

// Decodes the listing request, checks the header and bucket, copies the optional filters onto the
// SDK's list request, and turns the SDK reply into a reply table. The object summaries and common
// prefixes travel inside it as separately encoded tables. The `!options` test comes first, so the
// table is read only once options exist.
jobject JNICALL HalvexQorClass::jni_listObjects(JNIEnv* env, jobject, jobject request) {
    return kestrun::jni::runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorListObjectsRequestProto>(request);
        auto options = call.options(table);
        if (!options || !call.require(table->getBucket(), "bucket")) return call.reported();
        ListObjectsCall sdk(options);
        const auto& list = sdk.getRequest();
        list->setBucket(table->getBucket());
        // Absent strings keep the request's own empty values; prefixes and markers are keys and
        // pass unchanged.
        if (table->getPrefix()) list->setPrefix(table->getPrefix());
        // A max-keys of -1 in the table means none was given; any other value, zero included,
        // replaces the request's default.
        if (table->getMaxKeys() != -1) list->setMaxKeys(table->getMaxKeys());
        if (table->getDelimiter()) list->setDelimter(table->getDelimiter());
        if (table->getMarker()) list->setMarker(table->getMarker());
        // A null status is treated like a failed one and handed to failStatus.
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        const auto& response = sdk.getResponse();

        // Null entries of the SDK list are skipped, so the summary list can be shorter than the
        // store's. The bucket name of each summary is taken from the request table rather than
        // from the reply.
        auto summaries = std::make_shared<std::vector<pt::QorObjectSummaryProtoPtr>>();
        if (const auto& objects = response->getObjectList()) {
            for (const auto& o : *objects) {
                if (!o) continue;
                auto s = std::make_shared<pt::QorObjectSummaryProto>();
                s->setBucketName(table->getBucket());
                s->setKey(o->getKey());
                s->setEtag(o->getEtag());
                s->setSize(o->getSize());
                s->setLastModified(o->getLastModified());
                s->setStorageClass(o->getStorageClass());
                // The restore status is cast to int32_t to fit the table field.
                s->setRestoreStatus(static_cast<int32_t>(o->getRestoreStatus()));
                s->setOwnerId(o->getOwnerId());
                s->setOwnerDisplayName(o->getOwnerDisplayName());
                s->setType(o->getType());
                summaries->push_back(s);
            }
        }
        pt::QorObjectSummaryListProto summaryList;
        summaryList.setObjectSummaries(summaries);
        pt::StringListProto prefixes;
        // An absent or empty prefix list leaves `prefixes` without strings, but it is still
        // encoded and attached to the reply below.
        if (const auto& common = response->getCommonPrefix(); common && !common->empty()) {
            auto strings = std::make_shared<std::vector<StringPtr>>();
            for (const auto& p : *common) {
                if (p) strings->push_back(p);
            }
            prefixes.setStrings(strings);
        }
        pt::CltQorListObjectsResponseProto reply;
        reply.setRequestId(response->getRequestId());
        reply.setServerTime(response->getServerTime());
        reply.setBucket(response->getBucket());
        reply.setPrefix(response->getPrefix());
        reply.setMarker(response->getMarker());
        // The reply's max-keys is narrowed to the table's int32_t field.
        reply.setMaxKeys(static_cast<int32_t>(response->getMaxKeys()));
        reply.setDelimiter(response->getDelimiter());
        reply.setEncodingType(response->getEncodingType());
        reply.setIsTruncated(response->getIsTruncated());
        reply.setNextMarker(response->getNextMarker());
        // Summaries and prefixes are stored in the reply as encoded bytes rather than as nested
        // fields.
        reply.setObjectSummariesData(summaryList.encode());
        reply.setCommonPrefixesData(prefixes.encode());
        return call.succeed(reply.encode());
    });
}

// Batch delete: each entry of the table's key list becomes one SDK object summary, and the store's
// per-key results come back as a nested, encoded result list.
jobject JNICALL HalvexQorClass::jni_deleteObjects(JNIEnv* env, jobject, jobject request) {
    return kestrun::jni::runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorDeleteObjectsRequestProto>(request);
        auto options = call.options(table);
        if (!options || !call.require(table->getBucket(), "bucket")) return call.reported();
        // A missing key list is a field error (kBadField); a list whose keys vector is absent
        // sends a request with no objects.
        auto keyList = table->getDeleteKeys();
        if (!keyList) return call.fail(kestrun::jni::kBadField, "the request has no key list");
        auto objects = std::make_shared<ObjectSummaryList>();
        bool versioned = false;
        if (const auto& keys = keyList->getKeys()) {
            for (const auto& k : *keys) {
                StringPtr key;
                // The key loses its leading "/"; with `nonEmpty` false an empty key is accepted
                // here. A failed key ends the native before the SDK call is built, so no partial
                // batch is sent.
                if (!k || !call.objectKey(k->getKey(), "key", false, &key)) return call.reported();
                auto o = std::make_shared<ObjectSummary>();
                o->setKey(key);
                // `versioned` turns true as soon as one key carries a non-empty version id; keys
                // without one are sent without a version.
                if (kestrun::jni::nonEmpty(k->getVersionId())) {
                    o->setVersionId(k->getVersionId());
                    versioned = true;
                }
                objects->push_back(o);
            }
        }
        DeleteMultipleObjectsCall sdk(options);
        sdk.getRequest()->setBucket(table->getBucket());
        sdk.getRequest()->setObjects(objects);
        // The quiet flag passes straight through from the table.
        sdk.getRequest()->setQuiet(table->getQuiet());
        // Version ids reach the store only with the versions switch on.
        if (versioned) sdk.getRequest()->setDeleteVersions(true);
        QorStatusPtr status = sdk.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        // Null results are skipped; each kept result carries the key, its delete-marker flag and
        // the marker's version id.
        auto results = std::make_shared<std::vector<pt::QorDeleteObjectResultProtoPtr>>();
        if (const auto& deleted = sdk.getResponse()->getDeleteResults()) {
            for (const auto& d : *deleted) {
                if (!d) continue;
                auto r = std::make_shared<pt::QorDeleteObjectResultProto>();
                r->setKey(d->getKey());
                r->setDeleteMarkerVersionId(d->getDeleteMarkerVersionId());
                r->setDeleteMarker(d->isDeleteMarker());
                results->push_back(r);
            }
        }
        pt::QorDeleteObjectResultListProto resultList;
        resultList.setDeleteResults(results);
        pt::CltQorDeleteObjectsResponseProto reply;
        reply.setRequestId(sdk.getResponse()->getRequestId());
        reply.setServerTime(sdk.getResponse()->getServerTime());
        reply.setDeleteResultsData(resultList.encode());
        return call.succeed(reply.encode());
    });
}
