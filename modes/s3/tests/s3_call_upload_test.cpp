// The S3 multipart calls and the upload listing against the local store and the fake namespace
// service.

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
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/part_info_proto.h"
#include "common/generated/part_list_proto.h"
#include "common/generated/upload_info_list_proto.h"
#include "common/generated/upload_info_proto.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/s3/call/s3_calls.h"

namespace kestrun::testing {
namespace {

using namespace kestrun::modes::s3;

// Builds the call on rig.main, runs it, and waits up to 30 on its waiter. A true result from
// wait_for is reported as an unfinished call. The call is returned either way, so code, message
// and data stay readable.
template <typename Call>
std::shared_ptr<ClientCallBase> runS3(CallRig& rig, const std::shared_ptr<ClientRequestBase>& r) {
    auto call = std::make_shared<Call>(rig.main, r);
    call->execute();
    EXPECT_FALSE(call->_waiter.wait_for(30)) << "the call did not finish";
    return call;
}

// Returns an empty id when the reply cannot be decoded or carries no id. Callers assert on the
// empty string rather than on a null.
std::string startUpload(CallRig& rig, const std::string& key) {
    auto message = std::make_shared<pt::CltInitUploadRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    auto call = runS3<clS3InitUploadCall>(rig, CallRig::request(message, rig.header()));
    EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto reply = pt::CltInitUploadReplyProto::fromData(CallRig::data(call));
    return reply && reply->getUploadId() ? *reply->getUploadId() : "";
}

// Null when the reply cannot be decoded. Tests assert on it before reading the part size.
pt::PartInfoProtoPtr partOf(const std::shared_ptr<ClientCallBase>& call) {
    auto reply = pt::CltUploadPartReplyProto::fromData(CallRig::data(call));
    return reply ? reply->getPartInfo() : nullptr;
}

// The parts are encoded into a PartListData blob in the order given, and that order decides how
// the object is assembled.
std::shared_ptr<ClientCallBase> completeUpload(CallRig& rig, const std::string& key,
                                               const std::string& uploadId,
                                               const std::vector<pt::PartInfoProtoPtr>& parts) {
    auto list = std::make_shared<pt::PartListProto>();
    list->setParts(std::make_shared<std::vector<pt::PartInfoProtoPtr>>(parts));
    auto message = std::make_shared<pt::CltCompleteUploadRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    message->setUploadId(S(uploadId));
    message->setPartListData(list->encode());
    return runS3<clS3CompleteUploadCall>(rig, CallRig::request(message, rig.header()));
}

TEST(S3CallUploadTest, PartCopyCompleteThenRegister) {
    // The service is enabled only for permission and finalize. The part data itself goes to the
    // local store.
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    // The registration is refused: the object is complete in the store all the same, because
    // the store completes first.
    rig.nss->always(kNssCacheFinalize, FakeOutcome::failure(25016, "registration refused"));
    // The copy below reads from this 10-byte source.
    rig.put("source", "0123456789");

    const std::string id = startUpload(rig, "big");
    ASSERT_FALSE(id.empty());
    // 5 << 20 is 5,242,880 bytes of 'a', and the reply's part size has to match it exactly.
    std::string first(5 << 20, 'a');
    auto message = std::make_shared<pt::CltUploadPartRequestProto>();
    message->setPath(S("vnf://ns1/big"));
    message->setUploadId(S(id));
    message->setPartNumber(1);
    auto r = CallRig::request(message, rig.header());
    // The request only points into `first`. That works because runS3 waits for the call before
    // `first` can go out of scope.
    r->_buffer = first.data();
    r->_bufferLength = first.size();
    auto p1 = partOf(runS3<clS3UploadPartCall>(rig, r));
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->getPartSize(), 5 << 20);

    // Clearing here leaves only the copy's permission questions, in the order they were asked.
    rig.nss->clearReceived();
    auto copy = std::make_shared<pt::CltCopyPartRequestProto>();
    copy->setSrcPath(S("vnf://ns1/source"));
    copy->setDstPath(S("vnf://ns1/big"));
    copy->setUploadId(S(id));
    copy->setPartNumber(2);
    // Offset 2 with length 5 selects source bytes 2 through 6, which are "23456", so the part size
    // is 5.
    copy->setOffset(2);
    copy->setLength(5);
    auto copied = runS3<clS3CopyPartCall>(rig, CallRig::request(copy, rig.header()));
    ASSERT_EQ(CallRig::code(copied), 0) << CallRig::message(copied);
    auto p2 = partOf(copied);
    ASSERT_TRUE(p2);
    EXPECT_EQ(p2->getPartSize(), 5);
    // Source read (1, 4), then destination write (3, 0).
    auto asked = rig.nss->received(kNssCacheCheckPermission);
    ASSERT_EQ(asked.size(), 2u);
    auto source = pt::nssCheckPermissionRequestProto::fromData(S(asked[0].body));
    auto target = pt::nssCheckPermissionRequestProto::fromData(S(asked[1].body));
    ASSERT_TRUE(source && target);
    EXPECT_EQ(source->getParentAccess(), 1);
    EXPECT_EQ(source->getAccess(), 4);
    EXPECT_EQ(target->getParentAccess(), 3);
    EXPECT_EQ(target->getAccess(), 0);

    auto done = completeUpload(rig, "big", id, {p1, p2});
    // 25016 is the finalize refusal passed back unchanged. The count of one shows registration was
    // tried exactly once, after the store had already assembled the object.
    EXPECT_EQ(CallRig::code(done), 25016);
    EXPECT_EQ(rig.nss->count(kNssCacheFinalize), 1u);
    // The inclusive range 2..6 of the source follows the first part.
    EXPECT_EQ(rig.get("big"), first + "23456");
}

TEST(S3CallUploadTest, AbortAndAMissingPartList) {
    CallRig rig;
    const std::string id = startUpload(rig, "obj");
    auto message = std::make_shared<pt::CltCompleteUploadRequestProto>();
    message->setPath(S("vnf://ns1/obj"));
    message->setUploadId(S(id));
    // A complete request with no part list data fails with 23007 and leaves the upload open, so it
    // can still be aborted below.
    auto noList = runS3<clS3CompleteUploadCall>(rig, CallRig::request(message, rig.header()));
    EXPECT_EQ(CallRig::code(noList), 23007);

    auto abort = std::make_shared<pt::CltAbortUploadRequestProto>();
    abort->setPath(S("vnf://ns1/obj"));
    abort->setUploadId(S(id));
    auto aborted = runS3<clS3AbortUploadCall>(rig, CallRig::request(abort, rig.header()));
    EXPECT_EQ(CallRig::code(aborted), 0) << CallRig::message(aborted);
    UploadListResult none;
    UploadListRequest all;
    // The abort is checked directly in the store: bucket "bkt" has no uploads left and no object
    // "obj".
    ASSERT_TRUE(rig.store->store().ListUploads("bkt", all, &none).ok());
    EXPECT_TRUE(none.uploads.empty());
    EXPECT_FALSE(rig.exists("obj"));
}

TEST(S3CallUploadTest, ListingOverMoreThanOnePage) {
    CallRig rig;
    std::vector<std::string> ids;
    // 1001 uploads, one more than 1000, so the listing has to go past a single page to return all
    // of them.
    for (int i = 0; i < 1001; ++i) {
        std::string id;
        char key[32];
        // Zero padding keeps key order the same as i, which is what lets back() be compared with
        // the last id created.
        snprintf(key, sizeof key, "prefix/up%05d", i);
        ASSERT_TRUE(rig.store->store().InitiateUpload("bkt", key, {}, &id).ok());
        ids.push_back(id);
    }
    auto message = std::make_shared<pt::CltListMultiUploadRequestProto>();
    // The listing takes a backend URL as it is.
    message->setPath(S("qor://bkt/prefix/up"));
    auto call = runS3<clS3ListMultipartUploadCall>(rig, CallRig::request(message, rig.header()));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto reply = pt::CltListMultiUploadReplyProto::fromData(CallRig::data(call));
    ASSERT_TRUE(reply);
    auto list = pt::UploadInfoListProto::fromData(reply->getUploadInfoList());
    ASSERT_TRUE(list && list->getUploads());
    ASSERT_EQ(list->getUploads()->size(), ids.size());
    EXPECT_EQ(*list->getUploads()->back()->getUploadId(), ids.back());
}

}  // namespace
}  // namespace kestrun::testing
