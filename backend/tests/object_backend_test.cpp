// The cases the object-store and S3 backends share, run through the router for both schemes: qor
// against the local Qor store, s3 against moto_server. What the two answer differently (which
// checksum the first checksum call gives, which code a non-recursive remove of a directory gets)
// stands in the scheme's row; what only one backend does is tested in its own file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backend/fs_backend.h"
#include "backend/qor_backend.h"
#include "backend/s3_backend.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "qor/qor_records.h"
#include "rpc/iobuf.h"
#include "s3/call/base/s3_call_base.h"
#include "s3/call/s3_client_factory.h"
#include "s3/common/s3_http_client.h"
#include "s3/model/s3_abstract_http_request.h"
#include "s3/model/s3_abstract_http_response.h"
#include "s3/tests/moto_process.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

// What one scheme's backend answers where the two differ.
struct SchemeRow {
    std::string scheme;
    bool firstChecksumIsEtag;        // getFileChecksum: the ETag (S3) or the store's CRC-64 (qor)
    int nonRecursiveRemoveCode;      // removing a directory that has children without recursion
    bool missingBucketFailsListing;  // the local Qor store lists no uploads for a missing bucket
};

void PrintTo(const SchemeRow& row, std::ostream* out) { *out << row.scheme; }

const SchemeRow kRows[] = {
    {"qor", false, 0, false},
    {"s3", true, 25009, true},
};

s3test::MotoProcess* gSharedMoto = nullptr;

class ObjectBackendTest : public ::testing::TestWithParam<SchemeRow> {
  public:
    static void TearDownTestSuite() {
        delete gSharedMoto;
        gSharedMoto = nullptr;
    }

  protected:
    void SetUp() override {
        const SchemeRow& row = GetParam();
        if (row.scheme == "qor") {
            startQor();
        } else {
            startS3();
        }
    }

    void TearDown() override {
        server_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    void startQor() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "object-backend-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        kestrun::testing::QorStoreServerOptions options;
        options.root = dir_ + "/root";
        server_ = std::make_unique<kestrun::testing::QorStoreServer>(options);
        server_->credentials().Put({"AKID", "secret", "", 0});
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        context_ = std::make_shared<QorOpContext>(
            std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), S("")));
        context_->setEndpoint(S("127.0.0.1:" + std::to_string(server_->port())));
        context_->setUseSLD(true);
        context_->setRetryCount(1);
        router_.setQorBackend(std::make_shared<QorBackend>());
        base_ = "qor://bkt/";
    }

    void startS3() {
        if (gSharedMoto == nullptr) gSharedMoto = new s3test::MotoProcess();
        if (!gSharedMoto->ready()) GTEST_SKIP() << "moto_server is not available";
        context_ = std::make_shared<QorOpContext>(
            std::make_shared<DezevCredentialInfo>(S("AKIDBACKEND"), S("secret"), S("")));
        context_->setEndpoint(S(gSharedMoto->address()));
        context_->setUseSLD(true);
        // A second attempt absorbs moto's occasional 500 on concurrent writes.
        context_->setRetryCount(2);
        auto backend = std::make_shared<S3Backend>(S3BackendConf());
        router_.setS3Backend(backend);
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name = name.substr(0, name.find('/'));
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        const std::string bucket = "ob-" + name.substr(0, 40);
        auto options = backend->getRequestOptions(context_);
        auto request = std::make_shared<S3AbstractHttpRequest>();
        s3call::applyOptions(*options, *request);
        request->setBucket(S(bucket));
        request->setMethod(S3_PUT);
        auto reply = std::make_shared<S3AbstractHttpResponse>();
        S3ClientFactory::getInstance()->getHttpClient(options)->sendS3Request(request, reply);
        ASSERT_EQ(reply->getStatus()->code, 0);
        base_ = "s3://" + bucket + "/";
    }

    StringPtr url(const std::string& key) { return S(base_ + key); }

    template <class Req>
    std::shared_ptr<Req> req(const std::string& key) {
        auto r = std::make_shared<Req>();
        r->path = url(key);
        r->context = context_;
        return r;
    }

    HandleCtxPtr put(const std::string& key, const std::string& body,
                     const std::string& checksum = "") {
        auto r = req<BePutRequest>(key);
        r->buffer = body.data();
        r->size = static_cast<int64_t>(body.size());
        r->result = &putResult_;
        if (!checksum.empty()) r->checksum = S(checksum);
        return router_.put(r);
    }

    std::string readAll(const std::string& key) {
        BackendFileInputStreamPtr stream;
        EXPECT_EQ(router_.open(req<BeOpenRequest>(key), stream)->code, 0);
        IOBufPtr chain;
        auto r = stream->readFully(chain);
        return r->code == 0 ? chain->to_string() : "<code " + std::to_string(r->code) + ">";
    }

    std::string dir_;
    std::unique_ptr<kestrun::testing::QorStoreServer> server_;
    QorOpContextPtr context_;
    FsBackend router_;
    std::string base_;
    QorPutResult putResult_;
};

TEST_P(ObjectBackendTest, ContentSummaryCountsTheTree) {
    ASSERT_EQ(put("t/f1", "12345")->code, 0);
    ASSERT_EQ(put("t/s/f2", "123")->code, 0);
    ASSERT_EQ(put("t/s/deeper/f3", "1")->code, 0);
    ASSERT_EQ(router_.mkdir(req<BeMkdirRequest>("t/empty/"))->code, 0);
    auto tree = req<BeGetContentSummaryRequest>("t/");
    tree->result = std::make_shared<InodeInfoSummary>();
    tree->maxKeys = 2;  // pages smaller than a directory
    auto result = router_.getContentSummary(tree);
    ASSERT_EQ(result->code, 0) << (result->message ? *result->message : "");
    EXPECT_EQ(tree->result->fileCount.load(), 3);
    EXPECT_EQ(tree->result->fileSize.load(), 9);
    EXPECT_EQ(tree->result->dirCount.load(), 4);  // t, s, deeper, empty

    auto file = req<BeGetContentSummaryRequest>("t/f1");
    file->result = std::make_shared<InodeInfoSummary>();
    ASSERT_EQ(router_.getContentSummary(file)->code, 0);
    EXPECT_EQ(file->result->fileCount.load(), 1);
    EXPECT_EQ(file->result->fileSize.load(), 5);
    EXPECT_EQ(file->result->dirCount.load(), 0);
}

TEST_P(ObjectBackendTest, RangedReadsAndChecksums) {
    ASSERT_EQ(put("r/obj", "hello world", "4242")->code, 0);
    EXPECT_TRUE(putResult_.getEtag() && !putResult_.getEtag()->empty());
    IOBufPtr data;
    auto read = req<BeReadRequest>("r/obj");
    read->offset = 6;
    read->length = 5;
    read->data = &data;
    ASSERT_EQ(router_.read(read)->code, 0);
    EXPECT_EQ(data->to_string(), "world");
    read->offset = 2;
    read->length = 3;
    ASSERT_EQ(router_.read(read)->code, 0);
    EXPECT_EQ(data->to_string(), "llo");
    read->length = 0;  // to the end of the object
    ASSERT_EQ(router_.read(read)->code, 0);
    EXPECT_EQ(data->to_string(), "llo world");

    StringPtr sum = S("untouched");
    auto checksum = req<BeChecksumRequest>("r/obj");
    checksum->checksum = &sum;
    ASSERT_EQ(router_.getFileChecksum2(checksum)->code, 0);
    EXPECT_EQ(*sum, "4242");
    ASSERT_EQ(router_.getFileChecksum(checksum)->code, 0);
    ASSERT_TRUE(sum);
    if (GetParam().firstChecksumIsEtag) {
        EXPECT_EQ(*sum, *putResult_.getEtag());
    } else {
        EXPECT_NE(*sum, "4242");
    }

    // A missing object fails and leaves the caller's holders as they were.
    sum = S("untouched");
    auto missing = req<BeChecksumRequest>("r/none");
    missing->checksum = &sum;
    EXPECT_EQ(router_.getFileChecksum(missing)->code, 404);
    EXPECT_EQ(*sum, "untouched");
    IOBufPtr kept = std::make_shared<rpc::IOBuf>(std::string_view("kept"));
    IOBufPtr held = kept;
    auto readMissing = req<BeReadRequest>("r/none");
    readMissing->length = 4;
    readMissing->data = &held;
    EXPECT_NE(router_.read(readMissing)->code, 0);
    EXPECT_EQ(held, kept);
}

TEST_P(ObjectBackendTest, CopyRefusalsAndRemoves) {
    ASSERT_EQ(put("a/one", "1")->code, 0);
    ASSERT_EQ(put("a/two", "22")->code, 0);

    auto copy = req<BeRenameRequest>("a/one");
    copy->dstPath = url("c/one");
    ASSERT_EQ(router_.renameFile(copy)->code, 0);
    EXPECT_EQ(readAll("c/one"), "1");
    EXPECT_EQ(readAll("a/one"), "1");  // renameFile only copies

    // A name that does not parse is refused before anything is sent.
    auto bad = req<BeMkdirRequest>("x*/y");
    EXPECT_EQ(router_.mkdir(bad)->code, 23008);
    auto badCopy = req<BeRenameRequest>("a/one");
    badCopy->dstPath = url("x*/y");
    EXPECT_EQ(router_.renameFile(badCopy)->code, 23008);

    auto nonRecursive = req<BeRemoveRequest>("a/");
    const int refused = router_.remove(nonRecursive)->code;
    EXPECT_NE(refused, 0);
    if (GetParam().nonRecursiveRemoveCode != 0) {
        EXPECT_EQ(refused, GetParam().nonRecursiveRemoveCode);
    }
    EXPECT_EQ(readAll("a/two"), "22");
    auto recursive = req<BeRemoveRequest>("a/");
    recursive->recursive = true;
    ASSERT_EQ(router_.remove(recursive)->code, 0);
    InodeInfo gone;
    auto status = req<BeGetStatusRequest>("a/two");
    status->info = &gone;
    EXPECT_EQ(router_.getStatus(status)->code, 25002);
    EXPECT_EQ(readAll("c/one"), "1");  // outside the removed directory
}

TEST_P(ObjectBackendTest, MultipartRoundTrip) {
    const std::string partA(2048, 'a');
    const std::string partB(1500, 'b');
    ASSERT_EQ(put("m/source", std::string(4096, 's'))->code, 0);

    StringPtr uploadId;
    auto init = req<BeInitUploadRequest>("m/big");
    init->uploadId = &uploadId;
    init->storageClass = S("");  // empty: not sent
    ASSERT_EQ(router_.initUpload(init)->code, 0);
    ASSERT_TRUE(uploadId && !uploadId->empty());

    std::vector<QorListUploadInfo> uploads(3);  // replaced on success
    auto listUploads = req<BeListMultipartUploadRequest>("m/");
    listUploads->uploads = &uploads;
    ASSERT_EQ(router_.listMultipartUpload(listUploads)->code, 0);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(*uploads[0].getKey(), "m/big");
    EXPECT_EQ(*uploads[0].getUploadId(), *uploadId);

    auto parts = std::make_shared<QorPartInfoList>();
    auto addPart = [&](int number, const StringPtr& etag, int64_t size) {
        auto info = std::make_shared<QorPartInfo>();
        info->setPartNum(number);
        info->setPartEtag(etag);
        info->setPartSize(size);
        parts->push_back(info);
    };
    StringPtr etag;
    auto upload = req<BeUploadPartRequest>("m/big");
    upload->uploadId = uploadId;
    upload->partNumber = 1;
    upload->buffer = partA.data();
    upload->size = static_cast<int64_t>(partA.size());
    upload->etag = &etag;
    ASSERT_EQ(router_.uploadPart(upload)->code, 0);
    addPart(1, etag, 2048);

    StringPtr copyEtag;
    auto copy = req<BeCopyPartRequest>("m/source");
    copy->dstPath = url("m/big");
    copy->uploadId = uploadId;
    copy->partNumber = 2;
    copy->rangeStart = 0;
    copy->rangeEnd = 1023;  // inclusive: 1024 bytes
    copy->etag = &copyEtag;
    auto copied = router_.copyPart(copy);
    ASSERT_EQ(copied->code, 0) << (copied->message ? *copied->message : "");
    addPart(2, copyEtag, 1024);

    upload->partNumber = 3;
    upload->buffer = partB.data();
    upload->size = static_cast<int64_t>(partB.size());
    ASSERT_EQ(router_.uploadPart(upload)->code, 0);
    addPart(3, etag, 1500);

    QorPutResult result;
    auto complete = req<BeCompleteUploadRequest>("m/big");
    complete->uploadId = uploadId;
    complete->parts = parts;
    complete->result = &result;
    auto completed = router_.completeUpload(complete);
    ASSERT_EQ(completed->code, 0) << (completed->message ? *completed->message : "");
    EXPECT_TRUE(result.getEtag() && !result.getEtag()->empty());
    EXPECT_EQ(readAll("m/big"), partA + std::string(1024, 's') + partB);

    // An aborted upload is gone from the listing.
    StringPtr second;
    init->uploadId = &second;
    ASSERT_EQ(router_.initUpload(init)->code, 0);
    auto abort = req<BeAbortUploadRequest>("m/big");
    abort->uploadId = second;
    ASSERT_EQ(router_.abortUpload(abort)->code, 0);
    ASSERT_EQ(router_.listMultipartUpload(listUploads)->code, 0);
    EXPECT_TRUE(uploads.empty());
    if (!GetParam().missingBucketFailsListing) return;
    // A failed listing keeps the caller's list.
    uploads.resize(2);
    auto elsewhere = std::make_shared<BeListMultipartUploadRequest>();
    elsewhere->path = S(GetParam().scheme + "://no-such-bucket-here/m/");
    elsewhere->context = context_;
    elsewhere->uploads = &uploads;
    EXPECT_NE(router_.listMultipartUpload(elsewhere)->code, 0);
    EXPECT_EQ(uploads.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ObjectBackendTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SchemeRow>& info) {
                             return info.param.scheme;
                         });

}  // namespace
