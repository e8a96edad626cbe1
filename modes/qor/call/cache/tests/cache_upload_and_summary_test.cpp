// Multipart calls, upload listing, content summary and block locations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/generated/clt_abort_upload_request_proto.h"
#include "common/generated/clt_complete_upload_request_proto.h"
#include "common/generated/clt_copy_part_request_proto.h"
#include "common/generated/clt_init_upload_reply_proto.h"
#include "common/generated/clt_init_upload_request_proto.h"
#include "common/generated/clt_list_multi_upload_reply_proto.h"
#include "common/generated/clt_list_multi_upload_request_proto.h"
#include "common/generated/clt_upload_part_reply_proto.h"
#include "common/generated/clt_upload_part_request_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/filelet_summary_list_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_summary_reply_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_get_cache_block_locations_reply_proto.h"
#include "common/generated/nss_get_cache_block_locations_request_proto.h"
#include "common/generated/part_info_proto.h"
#include "common/generated/part_list_proto.h"
#include "common/generated/upload_info_list_proto.h"
#include "common/generated/upload_info_proto.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"

namespace kestrun::testing {
namespace {

std::string initUpload(CallRig& rig, const std::string& key) {
    auto message = std::make_shared<pt::CltInitUploadRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    auto call = rig.run<clCacheInitUploadCall>(CallRig::request(message, rig.header()));
    EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto reply = pt::CltInitUploadReplyProto::fromData(CallRig::data(call));
    EXPECT_TRUE(reply && reply->getUploadId());
    // When the reply is missing, -1 is compared with 0, so the check fails instead of
    // dereferencing null.
    EXPECT_EQ(reply ? reply->getStatus() : -1, 0);
    return reply && reply->getUploadId() ? *reply->getUploadId() : "";
}

// Decodes the upload-part reply from a finished call and checks that it echoes the upload id.
// Returns null when the reply does not decode. Both uploaded and copied parts use it.
pt::PartInfoProtoPtr partOf(const std::shared_ptr<ClientCallBase>& call,
                            const std::string& uploadId) {
    auto reply = pt::CltUploadPartReplyProto::fromData(CallRig::data(call));
    EXPECT_TRUE(reply);
    if (!reply) return nullptr;
    EXPECT_EQ(*reply->getUploadId(), uploadId);
    return reply->getPartInfo();
}

// The part's bytes travel in the request's raw buffer rather than in the message. That buffer
// points into the caller's string, which must stay alive until the call has run.
pt::PartInfoProtoPtr uploadPart(CallRig& rig, const std::string& key, const std::string& uploadId,
                                int32_t number, std::string& bytes) {
    auto message = std::make_shared<pt::CltUploadPartRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    message->setUploadId(S(uploadId));
    message->setPartNumber(number);
    auto r = CallRig::request(message, rig.header());
    r->_buffer = bytes.data();
    r->_bufferLength = bytes.size();
    auto call = rig.run<clCacheUploadPartCall>(r);
    EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    return partOf(call, uploadId);
}

// Encodes the given parts into a part list carried as the request's data. It returns the call
// without checking it, so tests can expect either success or failure.
std::shared_ptr<ClientCallBase> complete(CallRig& rig, const std::string& key,
                                         const std::string& uploadId,
                                         const std::vector<pt::PartInfoProtoPtr>& parts) {
    auto list = std::make_shared<pt::PartListProto>();
    list->setParts(std::make_shared<std::vector<pt::PartInfoProtoPtr>>(parts));
    auto message = std::make_shared<pt::CltCompleteUploadRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    message->setUploadId(S(uploadId));
    message->setPartListData(list->encode());
    return rig.run<clCacheCompleteUploadCall>(CallRig::request(message, rig.header()));
}

TEST(CacheUploadTest, PartsCopyCompleteAndFinalizeAfterTheStore) {
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.nss->always(kNssCacheFinalize, FakeOutcome::reply(""));
    // Ten bytes that the copy-part step reads a range from.
    rig.put("source", "0123456789");

    const std::string id = initUpload(rig, "big");
    ASSERT_FALSE(id.empty());
    // 5 << 20 is 5242880 bytes of 'a'.
    std::string first(5 << 20, 'a');
    auto p1 = uploadPart(rig, "big", id, 1, first);
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->getPartSize(), 5 << 20);
    EXPECT_TRUE(p1->getEtag() && !p1->getEtag()->empty());

    auto copy = std::make_shared<pt::CltCopyPartRequestProto>();
    copy->setSrcPath(S("vnf://ns1/source"));
    copy->setDstPath(S("vnf://ns1/big"));
    copy->setUploadId(S(id));
    copy->setPartNumber(2);
    // Offset 2 and length 5 of "0123456789" select "23456", which is what the finished object is
    // expected to end with.
    copy->setOffset(2);
    copy->setLength(5);
    // The count of 4 after this call means the init and the first part each made one check before
    // the copy's two.
    auto copied = rig.run<clCacheCopyPartCall>(CallRig::request(copy, rig.header()));
    ASSERT_EQ(CallRig::code(copied), 0) << CallRig::message(copied);
    auto p2 = partOf(copied, id);
    ASSERT_TRUE(p2);
    EXPECT_EQ(p2->getPartSize(), 5);
    // Source read, then destination write: two checks.
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 4u);

    auto done = complete(rig, "big", id, {p1, p2});
    ASSERT_EQ(CallRig::code(done), 0) << CallRig::message(done);
    // A successful completion returns no data.
    EXPECT_FALSE(CallRig::data(done));
    EXPECT_EQ(rig.get("big"), first + "23456");
    auto sent = rig.nss->received(kNssCacheFinalize);
    ASSERT_EQ(sent.size(), 1u);
    auto finalize = pt::NssFileletCreateRequestProto::fromData(S(sent.front().body));
    ASSERT_TRUE(finalize);
    EXPECT_EQ(*finalize->getPath(), "vnf://ns1/big");
    // The registered size is the sum of both parts: 5242880 + 5 = 5242885.
    EXPECT_EQ(finalize->getStatus()->getInode()->getSize(), (5 << 20) + 5);
    // The completion is checked like the upload's other steps.
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 5u);

    // A completion the store refuses registers nothing.
    auto refused = complete(rig, "big2", "no-such-upload", {p1});
    EXPECT_NE(CallRig::code(refused), 0);
    EXPECT_EQ(rig.nss->count(kNssCacheFinalize), 1u);
}

// Uses the rig's default settings, with no namespace-service outcomes scripted.
TEST(CacheUploadTest, EmptyPartMissingPartListAndAbort) {
    CallRig rig;
    const std::string id = initUpload(rig, "obj");
    std::string empty;
    // A zero-length buffer still produces part info, with size 0.
    auto part = uploadPart(rig, "obj", id, 1, empty);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->getPartSize(), 0);

    auto message = std::make_shared<pt::CltCompleteUploadRequestProto>();
    message->setPath(S("vnf://ns1/obj"));
    message->setUploadId(S(id));
    // A completion request with no part-list data is rejected with kBadRequestCode.
    auto noList = rig.run<clCacheCompleteUploadCall>(CallRig::request(message, rig.header()));
    EXPECT_EQ(CallRig::code(noList), kBadRequestCode);

    auto abort = std::make_shared<pt::CltAbortUploadRequestProto>();
    abort->setPath(S("vnf://ns1/obj"));
    abort->setUploadId(S(id));
    // An abort returns no data. The check below goes straight to the store, and listing bucket
    // "bkt" with an empty request finds no upload left.
    auto aborted = rig.run<clCacheAbortUploadCall>(CallRig::request(abort, rig.header()));
    EXPECT_EQ(CallRig::code(aborted), 0) << CallRig::message(aborted);
    EXPECT_FALSE(CallRig::data(aborted));
    UploadListResult none;
    UploadListRequest all;
    ASSERT_TRUE(rig.store->store().ListUploads("bkt", all, &none).ok());
    EXPECT_TRUE(none.uploads.empty());
}

std::shared_ptr<ClientCallBase> listUploads(CallRig& rig) {
    auto message = std::make_shared<pt::CltListMultiUploadRequestProto>();
    message->setPath(S("qor://bkt/prefix/up"));
    return rig.run<clCacheListMultipartUploadCall>(CallRig::request(message, rig.header()));
}

// The first listing runs before any upload exists and expects a decoded list whose uploads field
// is unset.
TEST(CacheUploadListTest, ManyPagesAndAFailedThirdPage) {
    CallRig rig;
    {
        auto call = listUploads(rig);
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto reply = pt::CltListMultiUploadReplyProto::fromData(CallRig::data(call));
        ASSERT_TRUE(reply);
        auto list = pt::UploadInfoListProto::fromData(reply->getUploadInfoList());
        ASSERT_TRUE(list);
        EXPECT_FALSE(list->getUploads());
    }
    std::vector<std::string> ids;
    for (int i = 0; i < 2100; ++i) {
        std::string id;
        char key[32];
        // Indexes are zero-padded to five digits so that lexical key order equals index order,
        // which the per-index comparison below relies on.
        snprintf(key, sizeof key, "prefix/up%05d", i);
        ASSERT_TRUE(rig.store->store().InitiateUpload("bkt", key, {}, &id).ok());
        ids.push_back(id);
    }
    std::string other;
    // "prefix/other" shares "prefix/" but not "prefix/up"; the count of exactly 2100 shows it was
    // left out.
    ASSERT_TRUE(rig.store->store().InitiateUpload("bkt", "prefix/other", {}, &other).ok());
    {
        auto call = listUploads(rig);
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto reply = pt::CltListMultiUploadReplyProto::fromData(CallRig::data(call));
        ASSERT_TRUE(reply);
        auto list = pt::UploadInfoListProto::fromData(reply->getUploadInfoList());
        ASSERT_TRUE(list && list->getUploads());
        ASSERT_EQ(list->getUploads()->size(), 2100u);
        for (size_t i = 0; i < ids.size(); ++i) {
            char key[32];
            snprintf(key, sizeof key, "prefix/up%05zu", i);
            EXPECT_EQ(*list->getUploads()->at(i)->getKey(), key);
            EXPECT_EQ(*list->getUploads()->at(i)->getUploadId(), ids[i]);
        }
    }
    {
        // Page 2 passes, page 3 fails: the error, and nothing of the first pages.
        FaultRule pass;
        // Both rules match GETs carrying key-marker, which only follow-up pages of a listing send,
        // so the first page is never affected.
        pass.method = "GET";
        pass.query_param = "key-marker";
        FaultRule fail = pass;
        fail.status = 403;
        fail.error_code = "AccessDenied";
        fail.times = 10;
        rig.store->controls().Inject(pass);
        rig.store->controls().Inject(fail);
        auto call = listUploads(rig);
        // A failure on a later page yields a nonzero code and no partial data from the pages that
        // succeeded.
        EXPECT_NE(CallRig::code(call), 0);
        EXPECT_FALSE(CallRig::data(call));
        // The journal is not cleared first, so the count also covers the two earlier listings.
        size_t pages = 0;
        for (const auto& e : rig.store->controls().Journal()) {
            if (e.method == "GET" && e.HasQuery("uploads")) ++pages;
        }
        EXPECT_GE(pages, 6u);
        // Removes the injected rules so they cannot affect later calls on this rig.
        rig.store->controls().ClearFaults();
    }
}

// The batch size is set only when positive, so the default of 0 leaves AttrInt2 unset.
std::shared_ptr<RecordingRequest> summaryRequest(CallRig& rig, const std::string& path,
                                                 int32_t batch = 0) {
    auto message = std::make_shared<pt::NssFileletSummaryRequestProto>();
    message->setPath(S(path));
    if (batch > 0) message->setAttrInt2(batch);
    return CallRig::request(message, rig.header());
}

pt::FileletSummaryProtoPtr summaryOf(const std::shared_ptr<ClientCallBase>& call) {
    return pt::FileletSummaryProto::fromData(CallRig::data(call));
}

// The three objects total 5 + 3 + 1 = 9 bytes in 3 files, and "sub" accounts for at least one
// directory.
TEST(CacheSummaryTest, BackendCountAndPermissionOnTheUrl) {
    CallRig rig({.withService = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.put("tree/a", "12345");
    rig.put("tree/b", "123");
    rig.put("tree/sub/c", "1");
    auto call = rig.run<clCacheGetContentSummaryCall>(summaryRequest(rig, "vnf://ns1/tree", 1),
                                                      kNssCacheContentSummary);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto summary = summaryOf(call);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->getLength(), 9);
    EXPECT_EQ(summary->getFileCount(), 3);
    EXPECT_GE(summary->getDirectoryCount(), 1);
    // Without the metadata cache, the summary is computed from the store, and the namespace
    // service's summary method is never called.
    EXPECT_EQ(rig.nss->count(kNssCacheContentSummary), 0u);
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).front().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->getPath()->rfind("qor://bkt/prefix/tree", 0), 0u) << *asked->getPath();
    EXPECT_EQ(asked->getAccess(), 5);

    auto missing = rig.run<clCacheGetContentSummaryCall>(summaryRequest(rig, "vnf://nowhere/x"));
    // A path whose namespace is unknown fails with 23000.
    EXPECT_EQ(CallRig::code(missing), 23000);
}

// Builds an encoded summary reply. With no entries, the summaries field is left unset rather than
// set to an empty list.
std::string summaryReply(const std::vector<std::pair<std::string, int64_t>>& entries) {
    auto items = std::make_shared<std::vector<pt::FileletSummaryProtoPtr>>();
    for (const auto& [path, files] : entries) {
        auto s = std::make_shared<pt::FileletSummaryProto>();
        s->setPath(S(path));
        s->setFileCount(files);
        items->push_back(s);
    }
    auto list = std::make_shared<pt::FileletSummaryListProto>();
    if (!items->empty()) list->setSummaries(items);
    auto reply = std::make_shared<pt::NssFileletSummaryReplyProto>();
    reply->setSummaryListData(list->encode());
    return *reply->encode();
}

// With the metadata cache on, summaries come from the namespace service, and the store is never
// asked.
TEST(CacheSummaryTest, MetadataCacheBranch) {
    CallRig rig({.withService = true, .metaCache = true});
    // The four outcomes are consumed in order by the four calls below.
    rig.nss->script(kNssCacheContentSummary,
                    {FakeOutcome::reply(summaryReply({{"/a", 3}, {"/b", 4}, {"/c", 5}})),
                     FakeOutcome::reply(summaryReply({})), FakeOutcome::reply("\x07not a reply"),
                     FakeOutcome::failure(25002, "File Not Found")});
    auto r = summaryRequest(rig, "vnf://ns1/x");
    auto first = rig.run<clCacheGetContentSummaryCall>(r, kNssCacheContentSummary);
    ASSERT_EQ(CallRig::code(first), 0) << CallRig::message(first);
    auto summary = summaryOf(first);
    ASSERT_TRUE(summary);
    // Of a three-entry list, the call returns the first entry.
    EXPECT_EQ(*summary->getPath(), "/a");
    EXPECT_EQ(summary->getFileCount(), 3);
    // The request body is forwarded byte for byte.
    EXPECT_EQ(rig.nss->received(kNssCacheContentSummary).front().body, *r->_request);

    auto empty = rig.run<clCacheGetContentSummaryCall>(summaryRequest(rig, "vnf://ns1/x"),
                                                       kNssCacheContentSummary);
    EXPECT_EQ(CallRig::code(empty), 0);
    // An empty summary list means success with no data.
    EXPECT_FALSE(CallRig::data(empty));
    auto garbage = rig.run<clCacheGetContentSummaryCall>(summaryRequest(rig, "vnf://ns1/x"),
                                                         kNssCacheContentSummary);
    // A reply that does not decode turns into a nonzero code.
    EXPECT_NE(CallRig::code(garbage), 0);
    auto error = rig.run<clCacheGetContentSummaryCall>(summaryRequest(rig, "vnf://ns1/x"),
                                                       kNssCacheContentSummary);
    EXPECT_EQ(CallRig::code(error), 25002);
    EXPECT_EQ(rig.storeRequests(), 0u);
}

// In this table, the request is sent only when the data cache is on and either the slice cache is
// off or the length is strictly above 1048576. An absent or negative length is not sent.
TEST(CacheBlockLocationsTest, SliceCacheThreshold) {
    struct Case {
        const char* name;
        bool dataCache, sliceCache;
        bool setLength;
        int64_t length;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"data cache off", false, true, true, 1 << 30, false},
        {"at the threshold", true, true, true, 1048576, false},
        {"one above", true, true, true, 1048577, true},
        {"absent", true, true, false, 0, false},
        {"negative", true, true, true, -5, false},
        {"slice cache off", true, false, true, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case makes every count start at zero.
        CallRig rig({.withService = true, .dataCache = c.dataCache, .sliceCache = c.sliceCache});
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        auto reply = std::make_shared<pt::NssGetCacheBlockLocationsReplyProto>();
        reply->setLocations(S("node1:0-100"));
        rig.nss->always(kNssCacheBlockLocations, FakeOutcome::reply(*reply->encode()));
        auto message = std::make_shared<pt::NssGetCacheBlockLocationsRequestProto>();
        message->setPath(S("vnf://ns1/f"));
        if (c.setLength) message->setLength(c.length);
        auto call = rig.run<clCacheGetBlockLocatonsCall>(CallRig::request(message, rig.header()),
                                                         kNssCacheBlockLocations);
        EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_EQ(rig.nss->count(kNssCacheBlockLocations), c.sent ? 1u : 0u);
        if (c.sent) {
            ASSERT_TRUE(CallRig::data(call));
            EXPECT_EQ(*CallRig::data(call), "node1:0-100");
            // Exactly one permission check precedes the request.
            EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 1u);
        } else {
            // When the request is not sent, the call still succeeds, with no data.
            EXPECT_FALSE(CallRig::data(call));
        }
    }
}

TEST(CacheBlockLocationsTest, DeniedOrWithoutLocations) {
    CallRig rig({.withService = true, .dataCache = true});
    // The first check is denied and the second passes, so the two calls below take different
    // paths.
    rig.nss->script(kNssCacheCheckPermission,
                    {FakeOutcome::failure(25016, "denied"), FakeOutcome::reply("")});
    rig.nss->always(
        kNssCacheBlockLocations,
        FakeOutcome::reply(*std::make_shared<pt::NssGetCacheBlockLocationsReplyProto>()->encode()));
    auto message = std::make_shared<pt::NssGetCacheBlockLocationsRequestProto>();
    message->setPath(S("vnf://ns1/f"));
    message->setLength(1 << 30);
    auto denied = rig.run<clCacheGetBlockLocatonsCall>(CallRig::request(message, rig.header()),
                                                       kNssCacheBlockLocations);
    // The denial's code is passed through, and locations are never requested.
    EXPECT_EQ(CallRig::code(denied), 25016);
    EXPECT_EQ(rig.nss->count(kNssCacheBlockLocations), 0u);
    auto none = rig.run<clCacheGetBlockLocatonsCall>(CallRig::request(message, rig.header()),
                                                     kNssCacheBlockLocations);
    // A reply without locations means success with no data.
    EXPECT_EQ(CallRig::code(none), 0);
    EXPECT_FALSE(CallRig::data(none));
}

}  // namespace
}  // namespace kestrun::testing
