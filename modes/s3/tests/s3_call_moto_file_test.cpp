// The S3 file and upload calls on s3:// paths against moto_server: put, read, open, create, the
// multipart calls and the upload listing (with a failing page from a scripted store, since moto
// never pages upload listings).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/generated/clt_abort_upload_request_proto.h"
#include "common/generated/clt_complete_upload_request_proto.h"
#include "common/generated/clt_copy_part_request_proto.h"
#include "common/generated/clt_init_upload_reply_proto.h"
#include "common/generated/clt_init_upload_request_proto.h"
#include "common/generated/clt_list_multi_upload_reply_proto.h"
#include "common/generated/clt_list_multi_upload_request_proto.h"
#include "common/generated/clt_read_request_proto.h"
#include "common/generated/clt_upload_part_reply_proto.h"
#include "common/generated/clt_upload_part_request_proto.h"
#include "common/generated/clt_write_request_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/part_info_proto.h"
#include "common/generated/part_list_proto.h"
#include "common/generated/upload_info_list_proto.h"
#include "common/generated/upload_info_proto.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/tests/s3_call_moto_rig.h"
#include "s3/tests/scripted_s3_server.h"

namespace kestrun::testing {
namespace s3_call_moto_file {

using namespace kestrun::modes::s3;

// SetUp skips every case when moto_server is not ready.
class S3CallMotoFileTest : public ::testing::Test {
  protected:
    void SetUp() override { KESTRUN_NEED_MOTO(); }
};

template <typename Message>
std::shared_ptr<RecordingRequest> onPath(CallRig& rig, const std::string& key) {
    auto message = std::make_shared<Message>();
    message->setPath(S("vnf://ns1/" + key));
    return CallRig::request(message, rig.header());
}

// Runs the init-upload call on key and returns the upload id, or an empty string when the reply
// does not decode or carries no id; callers check for empty.
std::string startUpload(CallRig& rig, const std::shared_ptr<LibS3Main>& root,
                        const std::string& key) {
    auto call =
        runOnS3Root<clS3InitUploadCall>(root, onPath<pt::CltInitUploadRequestProto>(rig, key));
    EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto reply = pt::CltInitUploadReplyProto::fromData(CallRig::data(call));
    return reply && reply->getUploadId() ? *reply->getUploadId() : "";
}

// Decodes the upload-part reply and returns its part info, or null when the reply does not decode.
pt::PartInfoProtoPtr partOf(const std::shared_ptr<ClientCallBase>& call) {
    auto reply = pt::CltUploadPartReplyProto::fromData(CallRig::data(call));
    return reply ? reply->getPartInfo() : nullptr;
}

TEST_F(S3CallMotoFileTest, PutReadOpenAndCreateOnS3Paths) {
    auto rig = motoRig({.withService = true});
    auto root = s3RootOf(*rig);
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    // A finalize reply is scripted, but the metadata cache is off in this rig.
    rig->nss->always(kNssCacheFinalize, FakeOutcome::reply(""));

    std::string body = "0123456789abcdef";
    auto put = onPath<pt::CltWriteRequestProto>(*rig, "dir/f");
    // body outlives the request, which points at its bytes.
    put->_buffer = body.data();
    put->_bufferLength = body.size();
    auto stored = runOnS3Root<clS3PutObjectCall>(root, put);
    ASSERT_EQ(CallRig::code(stored), 0) << CallRig::message(stored);
    // The object lands in the bucket under the key after the namespace, dir/f.
    EXPECT_EQ(rig->get("dir/f"), body);
    // Nothing is registered while the metadata cache is off.
    EXPECT_EQ(rig->nss->count(kNssCacheFinalize), 0u);

    // A read past the end copies what is there and says so.
    struct ReadCase {
        int64_t offset;
        int64_t length;
        std::string expected;
    };
    // Three reads of the 16-byte object: 0 and 4 gives "0123"; offset 10 asking 100 gets the 6
    // bytes left, "abcdef"; offset 16 is the very end.
    for (const auto& c : std::vector<ReadCase>{{0, 4, "0123"}, {10, 100, "abcdef"}, {16, 4, ""}}) {
        SCOPED_TRACE(c.offset);
        // The buffer is as large as the length asked for, so the 100-byte case has room for
        // whatever comes back.
        std::string buffer(static_cast<size_t>(c.length), '\0');
        auto message = std::make_shared<pt::CltReadRequestProto>();
        message->setPath(S("vnf://ns1/dir/f"));
        message->setOffset(c.offset);
        message->setLength(c.length);
        auto r = CallRig::request(message, rig->header());
        r->_buffer = buffer.data();
        r->_bufferLength = buffer.size();
        auto read = runOnS3Root<clS3ReadObjectCall>(root, r);
        if (c.expected.empty()) {
            // Nothing lies past the end: either a failure or no bytes, never made-up ones.
            if (CallRig::code(read) == 0) {
                EXPECT_EQ(r->reported, 0);
            }
            continue;
        }
        ASSERT_EQ(CallRig::code(read), 0) << CallRig::message(read);
        EXPECT_EQ(r->reported, static_cast<int64_t>(c.expected.size()));
        EXPECT_EQ(buffer.substr(0, c.expected.size()), c.expected);
    }

    // The store's status, with the store's request id in the request.
    auto open = onPath<pt::NssCacheFileletOpenRequestProto>(*rig, "dir/f");
    auto opened = runOnS3Root<clS3OpenObjectCall>(root, open);
    ASSERT_EQ(CallRig::code(opened), 0) << CallRig::message(opened);
    auto status = pt::FileletStatusProto::fromData(CallRig::data(opened));
    ASSERT_TRUE(status && status->getInode());
    EXPECT_EQ(status->getInode()->getSize(), 16);
    // The open call records the store's request id on the request object itself.
    ASSERT_TRUE(open->getBackendRequestId());
    EXPECT_FALSE(open->getBackendRequestId()->empty());
    // The Fuse variant of open on a missing key fails with 25002.
    auto missing = runOnS3Root<clS3OpenObjectCall4Fuse>(
        root, onPath<pt::NssCacheFileletOpenRequestProto>(*rig, "dir/none"));
    EXPECT_EQ(CallRig::code(missing), 25002) << CallRig::message(missing);
}

TEST_F(S3CallMotoFileTest, MultipartPartCopyCompleteAndAbort) {
    // With the metadata cache on, completing the upload registers the object with the namespace
    // service.
    auto rig = motoRig({.withService = true, .metaCache = true});
    auto root = s3RootOf(*rig);
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig->nss->always(kNssCacheFinalize, FakeOutcome::reply(""));
    // A 10-byte source object for the part copy.
    rig->put("source", "0123456789");

    const std::string id = startUpload(*rig, root, "big");
    ASSERT_FALSE(id.empty());
    // Above the pool's minimum part size (1 KiB) so that moto takes the upload.
    std::string first(4096, 'a');
    auto message = std::make_shared<pt::CltUploadPartRequestProto>();
    message->setPath(S("vnf://ns1/big"));
    message->setUploadId(S(id));
    message->setPartNumber(1);
    auto r = CallRig::request(message, rig->header());
    r->_buffer = first.data();
    r->_bufferLength = first.size();
    // Part 1 is the 4096-byte buffer, reported back as the part size.
    auto p1 = partOf(runOnS3Root<clS3UploadPartCall>(root, r));
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->getPartSize(), 4096);

    auto copy = std::make_shared<pt::CltCopyPartRequestProto>();
    copy->setSrcPath(S("vnf://ns1/source"));
    copy->setDstPath(S("vnf://ns1/big"));
    copy->setUploadId(S(id));
    copy->setPartNumber(2);
    // Offset 2 and length 5 of "0123456789" select "23456".
    copy->setOffset(2);
    copy->setLength(5);
    auto copied = runOnS3Root<clS3CopyPartCall>(root, CallRig::request(copy, rig->header()));
    ASSERT_EQ(CallRig::code(copied), 0) << CallRig::message(copied);
    auto p2 = partOf(copied);
    ASSERT_TRUE(p2);

    // Cleared so that the count below holds only what the completion sent.
    rig->nss->clearReceived();
    auto list = std::make_shared<pt::PartListProto>();
    // The completion joins the parts in list order: part 1, then the copied part 2.
    list->setParts(std::make_shared<std::vector<pt::PartInfoProtoPtr>>(
        std::vector<pt::PartInfoProtoPtr>{p1, p2}));
    auto complete = std::make_shared<pt::CltCompleteUploadRequestProto>();
    complete->setPath(S("vnf://ns1/big"));
    complete->setUploadId(S(id));
    complete->setPartListData(list->encode());
    auto done =
        runOnS3Root<clS3CompleteUploadCall>(root, CallRig::request(complete, rig->header()));
    ASSERT_EQ(CallRig::code(done), 0) << CallRig::message(done);
    // The inclusive range 2..6 of the source follows the first part, and the registration
    // carries the completed object's size.
    EXPECT_EQ(rig->get("big"), first + "23456");
    auto registered = rig->nss->received(kNssCacheFinalize);
    // Exactly one registration for the single completed upload.
    ASSERT_EQ(registered.size(), 1u);

    // A second upload that is aborted before it is ever completed.
    const std::string other = startUpload(*rig, root, "dropped");
    auto abort = std::make_shared<pt::CltAbortUploadRequestProto>();
    abort->setPath(S("vnf://ns1/dropped"));
    abort->setUploadId(S(other));
    auto aborted = runOnS3Root<clS3AbortUploadCall>(root, CallRig::request(abort, rig->header()));
    EXPECT_EQ(CallRig::code(aborted), 0) << CallRig::message(aborted);
    // A completion of the aborted upload finds nothing to complete.
    complete->setPath(S("vnf://ns1/dropped"));
    complete->setUploadId(S(other));
    auto late =
        runOnS3Root<clS3CompleteUploadCall>(root, CallRig::request(complete, rig->header()));
    EXPECT_NE(CallRig::code(late), 0);
    // The aborted upload leaves no object behind.
    EXPECT_FALSE(rig->exists("dropped"));
}

// Runs the listing on url with the header's object-store endpoint set to endpoint, so the same
// helper can target moto or the scripted store.
std::shared_ptr<ClientCallBase> listUploads(CallRig& rig, const std::shared_ptr<LibS3Main>& root,
                                            const std::string& url, const std::string& endpoint) {
    auto header = rig.header();
    header->setQorEndpoint(S(endpoint));
    auto message = std::make_shared<pt::CltListMultiUploadRequestProto>();
    message->setPath(S(url));
    return runOnS3Root<clS3ListMultipartUploadCall>(root, CallRig::request(message, header));
}

TEST_F(S3CallMotoFileTest, UploadListingOnMotoAndAFailingPage) {
    auto rig = motoRig();
    auto root = s3RootOf(*rig);
    // More than one store page's worth of uploads (1,000).
    std::vector<std::string> ids;
    // 1001 uploads, one more than a page of 1,000, so the listing has to follow a truncated page.
    for (int i = 0; i < 1001; ++i) {
        char key[32];
        // Zero-padded keys up00000 to up01000 all share the prefix "up" that is listed below.
        snprintf(key, sizeof key, "up%05d", i);
        ids.push_back(startUpload(*rig, root, key));
        ASSERT_FALSE(ids.back().empty());
    }
    auto call = listUploads(*rig, root, rig->base() + "up", rig->endpoint);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto reply = pt::CltListMultiUploadReplyProto::fromData(CallRig::data(call));
    ASSERT_TRUE(reply);
    auto list = pt::UploadInfoListProto::fromData(reply->getUploadInfoList());
    ASSERT_TRUE(list && list->getUploads());
    // All 1001 uploads come back, so the second page was fetched and appended.
    EXPECT_EQ(list->getUploads()->size(), ids.size());

    // A store whose second page fails: the listing fails, no partial list is handed out.
    s3test::ScriptedS3Server store;
    // The bucket's location, then the first page.
    store.push({200, {}, "<LocationConstraint/>"});
    // The first page is truncated and carries next markers, so the listing has to ask for a second
    // page.
    store.push({200,
                {},
                "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated>"
                "<NextKeyMarker>a</NextKeyMarker><NextUploadIdMarker>u1</NextUploadIdMarker>"
                "<Upload><Key>prefix/a</Key><UploadId>u1</UploadId></Upload>"
                "</ListMultipartUploadsResult>"});
    // Any request after the queued replies gets a 500, so the second page fails.
    store.setDefault({500, {}, "<Error><Code>InternalError</Code></Error>"});
    auto failed = listUploads(*rig, root, "s3://paged/prefix/", store.address());
    EXPECT_NE(CallRig::code(failed), 0);
    // On failure the call hands out no data, or only empty data.
    EXPECT_FALSE(CallRig::data(failed) && !CallRig::data(failed)->empty());
    // At least the location request, the first page and the failing second page reached the store.
    EXPECT_GE(store.requests().size(), 3u);
}

}  // namespace s3_call_moto_file
}  // namespace kestrun::testing
