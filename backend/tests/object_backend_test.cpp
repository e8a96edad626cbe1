// The cases the object-store and S3 backends share, run through the router for both schemes: qor
// against the local Qor store, s3 against moto_server. What the two answer differently (which
// checksum the first checksum call gives, which code a non-recursive remove of a directory gets)
// stands in the scheme's row; what only one backend does is tested in its own file.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backend/fs_backend.h"
#include "backend/qor_backend.h"
#include "backend/s3_backend.h"
#include "backend/tests/object_store_peers.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "qor/qor_records.h"
#include "rpc/iobuf.h"
#include "s3/tests/moto_process.h"

namespace {

// What one scheme's backend answers where the two differ.
struct SchemeRow {
    // Chooses the setup: "qor" starts the local Qor store, and any other value takes the
    // moto_server path; it is also the suffix of each test's name and what PrintTo shows.
    std::string scheme;
    bool firstChecksumIsEtag;        // getFileChecksum: the ETag (S3) or the store's CRC-64 (qor)
    // Zero means the test only checks that the remove was refused, not which code came back.
    int nonRecursiveRemoveCode;      // removing a directory that has children without recursion
    // When false, MultipartRoundTrip returns before the listing in a bucket that does not exist.
    bool missingBucketFailsListing;  // the local Qor store makes buckets on first use
};

// gtest finds this overload by argument-dependent lookup, so a failing case names its scheme
// instead of dumping the struct's bytes.
void PrintTo(const SchemeRow& row, std::ostream* out) { *out << row.scheme; }

// The qor row leaves the remove code at 0, so only the s3 row is held to 25009.
const SchemeRow kRows[] = {
    {"qor", false, 0, false},
    {"s3", true, 25009, true},
};

// One moto_server serves every s3 case. The first s3 SetUp creates it, TearDownTestSuite deletes
// it, and qor cases never touch it.
s3test::MotoProcess* gSharedMoto = nullptr;

class ObjectBackendTest : public ::testing::TestWithParam<SchemeRow>,
                          protected backend_test::RouterRequests {
  public:
    // Resetting to null lets a later SetUp start a fresh process instead of using a deleted one.
    static void TearDownTestSuite() {
        delete gSharedMoto;
        gSharedMoto = nullptr;
    }

  protected:
    // Fills the RouterRequests fields for one scheme: context, a backend on the router, and the
    // URL base that req() and url() put in front of every key.
    void SetUp() override {
        // Each test gets its own fixture, so qor_ starts a new store over a new temporary folder
        // for every qor case.
        if (GetParam().scheme == "qor") {
            std::string error;
            ASSERT_TRUE(qor_.start(&error)) << error;
            context = qor_.context();
            router.setQorBackend(std::make_shared<QorBackend>());
            base = "qor://bkt/";
            return;
        }
        if (gSharedMoto == nullptr) gSharedMoto = new s3test::MotoProcess();
        // Skipping here also skips the test body, so a machine without moto_server still passes
        // the qor row.
        if (!gSharedMoto->ready()) GTEST_SKIP() << "moto_server is not available";
        context = backend_test::motoContext(gSharedMoto->address());
        auto backend = std::make_shared<S3Backend>(S3BackendConf());
        router.setS3Backend(backend);
        // For example ContentSummaryCountsTheTree becomes "ob-contentsummarycountsthetree": the
        // part before '/' is cut, lowered and cut to 40 characters, giving each test a bucket of
        // its own.
        const std::string bucket = backend_test::testBucket("ob-");
        // makeS3Bucket returns the reply status, and setup needs it to be 0.
        ASSERT_EQ(backend_test::makeS3Bucket(*backend, context, bucket), 0);
        base = "s3://" + bucket + "/";
    }

    // Its destructor stops the server and removes the folder; it stays unstarted in s3 cases.
    backend_test::QorStorePeer qor_;
};

// Four files put below t/ add up to 5+3+1 = 9 bytes, and the mkdir adds an empty directory.
TEST_P(ObjectBackendTest, ContentSummaryCountsTheTree) {
    ASSERT_EQ(put("t/f1", "12345")->code, 0);
    ASSERT_EQ(put("t/s/f2", "123")->code, 0);
    ASSERT_EQ(put("t/s/deeper/f3", "1")->code, 0);
    ASSERT_EQ(router.mkdir(req<BeMkdirRequest>("t/empty/"))->code, 0);
    auto tree = req<BeGetContentSummaryRequest>("t/");
    tree->result = std::make_shared<InodeInfoSummary>();
    // With two keys a page, the listing of t/ spans several pages, so the summary must add counts
    // across pages.
    tree->maxKeys = 2;  // pages smaller than a directory
    auto result = router.getContentSummary(tree);
    ASSERT_EQ(result->code, 0) << (result->message ? *result->message : "");
    EXPECT_EQ(tree->result->fileCount.load(), 3);
    EXPECT_EQ(tree->result->fileSize.load(), 9);
    // t itself is counted along with the three directories below it.
    EXPECT_EQ(tree->result->dirCount.load(), 4);  // t, s, deeper, empty

    // A summary of a single object counts that file alone and no directory.
    auto file = req<BeGetContentSummaryRequest>("t/f1");
    file->result = std::make_shared<InodeInfoSummary>();
    ASSERT_EQ(router.getContentSummary(file)->code, 0);
    EXPECT_EQ(file->result->fileCount.load(), 1);
    EXPECT_EQ(file->result->fileSize.load(), 5);
    EXPECT_EQ(file->result->dirCount.load(), 0);
}

TEST_P(ObjectBackendTest, RangedReadsAndChecksums) {
    // The fourth argument is the checksum stored with the object; the empty storage class is not
    // sent.
    ASSERT_EQ(put("r/obj", "hello world", "", "4242")->code, 0);
    EXPECT_TRUE(putResult.getEtag() && !putResult.getEtag()->empty());
    IOBufPtr data;
    auto read = req<BeReadRequest>("r/obj");
    // Bytes 6 to 10 of "hello world" are "world".
    read->offset = 6;
    read->length = 5;
    read->data = &data;
    ASSERT_EQ(router.read(read)->code, 0);
    EXPECT_EQ(data->to_string(), "world");
    // The same request is sent again with a new range, and each read replaces what `data` holds.
    read->offset = 2;
    read->length = 3;
    ASSERT_EQ(router.read(read)->code, 0);
    EXPECT_EQ(data->to_string(), "llo");
    // From offset 2 to the end of the 11-byte object is 9 bytes: "llo world".
    read->length = 0;  // to the end of the object
    ASSERT_EQ(router.read(read)->code, 0);
    EXPECT_EQ(data->to_string(), "llo world");

    StringPtr sum = S("untouched");
    auto checksum = req<BeChecksumRequest>("r/obj");
    checksum->checksum = &sum;
    // getFileChecksum2 returns the value given at put.
    ASSERT_EQ(router.getFileChecksum2(checksum)->code, 0);
    EXPECT_EQ(*sum, "4242");
    ASSERT_EQ(router.getFileChecksum(checksum)->code, 0);
    ASSERT_TRUE(sum);
    // The first checksum call differs by scheme: S3 returns the ETag, and qor returns a value
    // other than the stored "4242".
    if (GetParam().firstChecksumIsEtag) {
        EXPECT_EQ(*sum, *putResult.getEtag());
    } else {
        EXPECT_NE(*sum, "4242");
    }

    // A missing object fails and leaves the caller's holders as they were.
    sum = S("untouched");
    auto missing = req<BeChecksumRequest>("r/none");
    missing->checksum = &sum;
    // A 404 must leave the preset "untouched" string in place.
    EXPECT_EQ(router.getFileChecksum(missing)->code, 404);
    EXPECT_EQ(*sum, "untouched");
    // `held` is compared as a pointer, so a failed read must not even swap in another buffer.
    IOBufPtr kept = std::make_shared<rpc::IOBuf>(std::string_view("kept"));
    IOBufPtr held = kept;
    auto readMissing = req<BeReadRequest>("r/none");
    readMissing->length = 4;
    readMissing->data = &held;
    EXPECT_NE(router.read(readMissing)->code, 0);
    EXPECT_EQ(held, kept);
}

TEST_P(ObjectBackendTest, CopyRefusalsAndRemoves) {
    ASSERT_EQ(put("a/one", "1")->code, 0);
    ASSERT_EQ(put("a/two", "22")->code, 0);

    auto copy = req<BeRenameRequest>("a/one");
    copy->dstPath = url("c/one");
    ASSERT_EQ(router.renameFile(copy)->code, 0);
    EXPECT_EQ(readAll("c/one"), "1");
    // renameFile leaves the source in place, so both keys read "1".
    EXPECT_EQ(readAll("a/one"), "1");  // renameFile only copies

    // A name that does not parse is refused before anything is sent.
    auto bad = req<BeMkdirRequest>("x*/y");
    // 23008 comes back both for a bad source path and for a bad destination path.
    EXPECT_EQ(router.mkdir(bad)->code, 23008);
    auto badCopy = req<BeRenameRequest>("a/one");
    badCopy->dstPath = url("x*/y");
    EXPECT_EQ(router.renameFile(badCopy)->code, 23008);

    auto nonRecursive = req<BeRemoveRequest>("a/");
    // The directory a/ still has a/two, so a remove without recursion must fail and keep it.
    const int refused = router.remove(nonRecursive)->code;
    EXPECT_NE(refused, 0);
    if (GetParam().nonRecursiveRemoveCode != 0) {
        EXPECT_EQ(refused, GetParam().nonRecursiveRemoveCode);
    }
    EXPECT_EQ(readAll("a/two"), "22");
    auto recursive = req<BeRemoveRequest>("a/");
    recursive->recursive = true;
    ASSERT_EQ(router.remove(recursive)->code, 0);
    InodeInfo gone;
    auto status = req<BeGetStatusRequest>("a/two");
    status->info = &gone;
    // 25002 is what getStatus returns for the key the recursive remove deleted.
    EXPECT_EQ(router.getStatus(status)->code, 25002);
    // c/one lies outside a/, so the recursive remove must not touch it.
    EXPECT_EQ(readAll("c/one"), "1");  // outside the removed directory
}

TEST_P(ObjectBackendTest, MultipartRoundTrip) {
    // The parts differ in size and are joined in part order: 2048 uploaded, 1024 copied from
    // m/source, then 1500.
    const std::string partA(2048, 'a');
    const std::string partB(1500, 'b');
    ASSERT_EQ(put("m/source", std::string(4096, 's'))->code, 0);

    StringPtr uploadId;
    auto init = req<BeInitUploadRequest>("m/big");
    init->uploadId = &uploadId;
    // An empty storage class is not sent with the request.
    init->storageClass = S("");  // empty: not sent
    ASSERT_EQ(router.initUpload(init)->code, 0);
    ASSERT_TRUE(uploadId && !uploadId->empty());

    // Seeding three entries lets the size check show that the listing replaces the list rather
    // than appending to it.
    std::vector<QorListUploadInfo> uploads(3);  // replaced on success
    auto listUploads = req<BeListMultipartUploadRequest>("m/");
    listUploads->uploads = &uploads;
    ASSERT_EQ(router.listMultipartUpload(listUploads)->code, 0);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(*uploads[0].getKey(), "m/big");
    EXPECT_EQ(*uploads[0].getUploadId(), *uploadId);

    auto parts = std::make_shared<QorPartInfoList>();
    // Builds the part list that completeUpload needs: number, ETag and size for each part.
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
    ASSERT_EQ(router.uploadPart(upload)->code, 0);
    addPart(1, etag, 2048);

    StringPtr copyEtag;
    auto copy = req<BeCopyPartRequest>("m/source");
    copy->dstPath = url("m/big");
    copy->uploadId = uploadId;
    copy->partNumber = 2;
    copy->rangeStart = 0;
    // rangeEnd is inclusive, so 0 to 1023 copies 1024 's' bytes.
    copy->rangeEnd = 1023;  // inclusive: 1024 bytes
    copy->etag = &copyEtag;
    auto copied = router.copyPart(copy);
    ASSERT_EQ(copied->code, 0) << (copied->message ? *copied->message : "");
    addPart(2, copyEtag, 1024);

    // The upload request is reused for part 3 with a new number and buffer.
    upload->partNumber = 3;
    upload->buffer = partB.data();
    upload->size = static_cast<int64_t>(partB.size());
    ASSERT_EQ(router.uploadPart(upload)->code, 0);
    addPart(3, etag, 1500);

    QorPutResult result;
    auto complete = req<BeCompleteUploadRequest>("m/big");
    complete->uploadId = uploadId;
    complete->parts = parts;
    complete->result = &result;
    auto completed = router.completeUpload(complete);
    ASSERT_EQ(completed->code, 0) << (completed->message ? *completed->message : "");
    EXPECT_TRUE(result.getEtag() && !result.getEtag()->empty());
    // 2048 + 1024 + 1500 = 4572 bytes, in part order.
    EXPECT_EQ(readAll("m/big"), partA + std::string(1024, 's') + partB);

    // An aborted upload is gone from the listing.
    StringPtr second;
    // The init request is reused with a new holder, so `uploadId` keeps the completed upload's id.
    init->uploadId = &second;
    ASSERT_EQ(router.initUpload(init)->code, 0);
    auto abort = req<BeAbortUploadRequest>("m/big");
    abort->uploadId = second;
    ASSERT_EQ(router.abortUpload(abort)->code, 0);
    ASSERT_EQ(router.listMultipartUpload(listUploads)->code, 0);
    // Neither the completed upload nor the aborted one is listed any longer.
    EXPECT_TRUE(uploads.empty());
    // The qor row stops here because the local store makes buckets on first use.
    if (!GetParam().missingBucketFailsListing) return;
    // A failed listing keeps the caller's list.
    uploads.resize(2);
    auto elsewhere = std::make_shared<BeListMultipartUploadRequest>();
    // The path is built by hand because req() would put the test's own bucket in front of the key.
    elsewhere->path = S(GetParam().scheme + "://no-such-bucket-here/m/");
    elsewhere->context = context;
    elsewhere->uploads = &uploads;
    EXPECT_NE(router.listMultipartUpload(elsewhere)->code, 0);
    EXPECT_EQ(uploads.size(), 2u);
}

// The name generator gives each case a scheme suffix, such as ".../qor" or ".../s3".
INSTANTIATE_TEST_SUITE_P(Schemes, ObjectBackendTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SchemeRow>& info) {
                             return info.param.scheme;
                         });

}  // namespace
