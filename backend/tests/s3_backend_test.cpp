// The S3 backend through the router against moto_server: status, metadata and listing fields,
// namespace changes, content summary, reads through the stream, puts, multipart round trips and
// checksums.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "backend/fs_backend.h"
#include "backend/object_input_streams.h"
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

namespace {

using kestrun::protocol::type::FileletType;
using kestrun::protocol::type::StoragePolicy;

s3test::MotoProcess* gMoto = nullptr;

class S3BackendTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() { gMoto = new s3test::MotoProcess(); }
    static void TearDownTestSuite() {
        delete gMoto;
        gMoto = nullptr;
    }

  protected:
    void SetUp() override {
        if (gMoto == nullptr || !gMoto->ready()) GTEST_SKIP() << "moto_server is not available";
        context_ = std::make_shared<QorOpContext>(
            std::make_shared<DezevCredentialInfo>(S("AKIDBACKEND"), S("secret"), S("")));
        context_->setEndpoint(S(gMoto->address()));
        context_->setUseSLD(true);
        // A second attempt absorbs moto's occasional 500 on concurrent writes.
        context_->setRetryCount(2);
        backend_ = std::make_shared<S3Backend>(S3BackendConf());
        router_.setS3Backend(backend_);
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        bucket_ = "be-" + name.substr(0, 40);
        makeBucket(bucket_);
    }

    void makeBucket(const std::string& bucket) {
        auto options = backend_->getRequestOptions(context_);
        auto req = std::make_shared<S3AbstractHttpRequest>();
        s3call::applyOptions(*options, *req);
        req->setBucket(S(bucket));
        req->setMethod(S3_PUT);
        auto resp = std::make_shared<S3AbstractHttpResponse>();
        S3ClientFactory::getInstance()->getHttpClient(options)->sendS3Request(req, resp);
        ASSERT_EQ(resp->getStatus()->code, 0);
    }

    StringPtr url(const std::string& key) { return S("s3://" + bucket_ + "/" + key); }

    template <class Req>
    std::shared_ptr<Req> req(const std::string& key) {
        auto r = std::make_shared<Req>();
        r->path = url(key);
        r->context = context_;
        return r;
    }

    HandleCtxPtr put(const std::string& key, const std::string& body,
                     const std::string& storageClass = "") {
        auto r = req<BePutRequest>(key);
        r->buffer = body.data();
        r->size = static_cast<int64_t>(body.size());
        r->result = &putResult_;
        if (!storageClass.empty()) r->storageClass = S(storageClass);
        return router_.put(r);
    }

    std::string readAll(const std::string& key) {
        BackendFileInputStreamPtr stream;
        EXPECT_EQ(router_.open(req<BeOpenRequest>(key), stream)->code, 0);
        IOBufPtr chain;
        auto r = stream->readFully(chain);
        return r->code == 0 ? chain->to_string() : "<code " + std::to_string(r->code) + ">";
    }

    QorOpContextPtr context_;
    std::shared_ptr<S3Backend> backend_;
    FsBackend router_;
    std::string bucket_;
    QorPutResult putResult_;
};

TEST_F(S3BackendTest, StatusMetaAndListFields) {
    ASSERT_EQ(put("d/plain", "0123456789")->code, 0);
    EXPECT_TRUE(putResult_.getEtag() && !putResult_.getEtag()->empty());
    ASSERT_EQ(put("d/cold", "abc", "GLACIER")->code, 0);
    ASSERT_EQ(put("d/ia", "abcd", "STANDARD_IA")->code, 0);
    ASSERT_EQ(router_.mkdir(req<BeMkdirRequest>("d/sub/"))->code, 0);

    struct StatusCase {
        std::string key;
        int metaOnly;
        int code;
        int32_t type;
        int64_t size;
    };
    const std::vector<StatusCase> cases = {
        {"d/plain", 0, 0, 1, 10}, {"d/plain", 1, 0, 1, 10}, {"d", 0, 0, 0, 0},
        {"d/sub", 0, 0, 0, 0},    {"d/sub/", 1, 0, 1, 0},   {"d/missing", 1, 25002, 0, 0},
        {"", 0, 0, 0, 0},         {"", 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " meta " + std::to_string(c.metaOnly));
        InodeInfo info;
        auto r = req<BeGetStatusRequest>(c.key);
        r->info = &info;
        r->metaOnly = c.metaOnly;
        auto result = router_.getStatus(r);
        ASSERT_EQ(result->code, c.code) << (result->message ? *result->message : "");
        if (c.code != 0) {
            EXPECT_EQ(*result->message, "File not found: " + *url(c.key));
            continue;
        }
        EXPECT_EQ(info.type, c.type);
        if (c.type == 1 || c.key.empty()) {
            EXPECT_EQ(info.size, c.size);
        }
        EXPECT_EQ(info.state, 2);
        if (c.key.empty()) {
            EXPECT_EQ(*info.parentId, "0");
        }
        if (c.metaOnly) {
            EXPECT_EQ(*info.fileName, *url(c.key));
        }
    }
    InodeInfo missing;
    auto r = req<BeGetStatusRequest>("d/missing");
    r->info = &missing;
    EXPECT_NE(router_.getStatus(r)->code, 0);

    InodeInfo plain;
    r = req<BeGetStatusRequest>("d/plain");
    r->info = &plain;
    r->lsExtended = true;
    ASSERT_EQ(router_.getStatus(r)->code, 0);
    EXPECT_EQ(plain.storagePolicy, static_cast<int32_t>(StoragePolicy::WARM));
    EXPECT_TRUE(plain.dcLoaded);
    EXPECT_TRUE(plain.etag && !plain.etag->empty());

    std::vector<InodeInfo> entries;
    entries.emplace_back();  // entries already there stay
    auto list = req<BeListRequest>("d/");
    list->entries = &entries;
    ASSERT_EQ(router_.list(list)->code, 0);
    ASSERT_EQ(entries.size(), 5u);
    std::map<std::string, const InodeInfo*> byName;
    for (size_t i = 1; i < entries.size(); ++i) byName[*entries[i].fileName] = &entries[i];
    ASSERT_TRUE(byName.count(*url("d/plain")));
    EXPECT_EQ(byName[*url("d/plain")]->size, 10);
    EXPECT_EQ(byName[*url("d/cold")]->storagePolicy, static_cast<int32_t>(StoragePolicy::AR));
    EXPECT_EQ(byName[*url("d/ia")]->storagePolicy, static_cast<int32_t>(StoragePolicy::IA));
    EXPECT_EQ(byName[*url("d/sub/")]->type, 0);
    EXPECT_EQ(byName[*url("d/plain")]->state, 2);

    // The same listing named from the path without its slash.
    std::vector<InodeInfo> again;
    list = req<BeListRequest>("d");
    list->entries = &again;
    ASSERT_EQ(router_.list(list)->code, 0);
    ASSERT_EQ(again.size(), 4u);

    std::vector<StringPtr> paths;
    auto listPath = req<BeListPathRequest>("d/");
    listPath->paths = &paths;
    ASSERT_EQ(backend_->listPath(listPath)->code, 0);
    EXPECT_EQ(paths.size(), 4u);
}

TEST_F(S3BackendTest, RemoveRenameAndRenameFile) {
    ASSERT_EQ(put("a/one", "1")->code, 0);
    ASSERT_EQ(put("a/two", "22")->code, 0);
    auto rename = req<BeRenameRequest>("a");
    rename->dstPath = url("b");
    ASSERT_EQ(router_.rename(rename)->code, 0);
    EXPECT_EQ(readAll("b/two"), "22");
    EXPECT_NE(readAll("a/two").rfind("<code", 0), std::string::npos);

    auto copy = req<BeRenameRequest>("b/one");
    copy->dstPath = url("c/one");
    ASSERT_EQ(router_.renameFile(copy)->code, 0);
    EXPECT_EQ(readAll("c/one"), "1");
    EXPECT_EQ(readAll("b/one"), "1");  // renameFile only copies

    auto bad = req<BeRenameRequest>("x*/y");
    bad->dstPath = url("z");
    auto refused = router_.rename(bad);
    EXPECT_EQ(refused->code, 23008);

    auto nonRecursive = req<BeRemoveRequest>("b");
    auto r = router_.remove(nonRecursive);
    EXPECT_EQ(r->code, 25009);
    auto recursive = req<BeRemoveRequest>("b");
    recursive->recursive = true;
    ASSERT_EQ(router_.remove(recursive)->code, 0);
    InodeInfo gone;
    auto status = req<BeGetStatusRequest>("b/two");
    status->info = &gone;
    EXPECT_NE(router_.getStatus(status)->code, 0);
}

TEST_F(S3BackendTest, ContentSummary) {
    ASSERT_EQ(put("t/f1", "12345")->code, 0);
    ASSERT_EQ(put("t/s/f2", "123")->code, 0);
    ASSERT_EQ(put("t/s/deeper/f3", "1")->code, 0);
    ASSERT_EQ(router_.mkdir(req<BeMkdirRequest>("t/empty/"))->code, 0);
    auto r = req<BeGetContentSummaryRequest>("t/");
    r->result = std::make_shared<InodeInfoSummary>();
    r->maxKeys = 2;
    auto result = router_.getContentSummary(r);
    ASSERT_EQ(result->code, 0) << (result->message ? *result->message : "");
    EXPECT_EQ(r->result->fileCount.load(), 3);
    EXPECT_EQ(r->result->fileSize.load(), 9);
    EXPECT_EQ(r->result->dirCount.load(), 4);  // t, s, deeper, empty

    auto file = req<BeGetContentSummaryRequest>("t/f1");
    file->result = std::make_shared<InodeInfoSummary>();
    ASSERT_EQ(router_.getContentSummary(file)->code, 0);
    EXPECT_EQ(file->result->fileCount.load(), 1);
    EXPECT_EQ(file->result->fileSize.load(), 5);
    EXPECT_EQ(file->result->dirCount.load(), 0);
}

TEST_F(S3BackendTest, StreamReadsReportWhatCame) {
    const std::string body = "0123456789abcdefghij";  // 20 bytes
    ASSERT_EQ(put("s/obj", body)->code, 0);
    BackendFileInputStreamPtr stream;
    ASSERT_EQ(router_.open(req<BeOpenRequest>("s/obj"), stream)->code, 0);
    auto* s3 = dynamic_cast<S3FileInputStream*>(stream.get());
    ASSERT_NE(s3, nullptr);

    char buf[16] = {};
    ASSERT_EQ(stream->readFully(buf, 5)->code, 0);
    EXPECT_EQ(std::string(buf, 5), "01234");
    EXPECT_EQ(s3->getPosition(), 5);

    IOBufPtr chain;
    ASSERT_EQ(stream->readFully(12L, chain, 4)->code, 0);
    EXPECT_EQ(chain->to_string(), "cdef");
    EXPECT_EQ(s3->getPosition(), 5);  // positional reads leave the position

    // Near the end: the chain read hands back the 5 bytes that came and advances by 5.
    ASSERT_EQ(stream->seek(15)->code, 0);
    ASSERT_EQ(stream->readFully(chain, 10)->code, 0);
    EXPECT_EQ(chain->to_string(), "fghij");
    EXPECT_EQ(s3->getPosition(), 20);

    // A buffer read that comes back short is a failure, not a full read.
    std::string before(16, 'x');
    std::copy(before.begin(), before.end(), buf);
    auto shortRead = stream->readFully(17L, buf, 10);
    EXPECT_EQ(shortRead->code, kShortReadCode);
    ASSERT_EQ(stream->seek(18)->code, 0);
    EXPECT_EQ(stream->readFully(buf, 10)->code, kShortReadCode);
    EXPECT_EQ(s3->getPosition(), 20);  // advanced by the 2 bytes received

    // A failed read leaves position and chain unchanged.
    ASSERT_EQ(stream->seek(100)->code, 0);
    IOBufPtr kept = std::make_shared<rpc::IOBuf>(std::string_view("kept"));
    IOBufPtr held = kept;
    EXPECT_NE(stream->readFully(held, 4)->code, 0);
    EXPECT_EQ(held, kept);
    EXPECT_EQ(s3->getPosition(), 100);

    ASSERT_EQ(stream->readFully(chain)->code, 0);
    EXPECT_EQ(chain->to_string(), body);
    stream->close();
    ASSERT_EQ(stream->readFully(3L, chain, 2)->code, 0);  // close changes nothing
    EXPECT_EQ(chain->to_string(), "34");

    // An empty object reads as 0 bytes, whole or in pieces; a read past the end of an object
    // stays a failure.
    ASSERT_EQ(put("s/empty", "")->code, 0);
    EXPECT_EQ(readAll("s/empty"), "");
    ASSERT_EQ(router_.open(req<BeOpenRequest>("s/empty"), stream)->code, 0);
    ASSERT_EQ(stream->readFully(chain, 4096)->code, 0);
    EXPECT_EQ(chain->size(), 0u);
    ASSERT_EQ(stream->readFully(0L, chain, 1)->code, 0);
    EXPECT_EQ(chain->size(), 0u);
    ASSERT_EQ(router_.open(req<BeOpenRequest>("s/obj"), stream)->code, 0);
    EXPECT_NE(stream->readFully(21L, chain, 4)->code, 0);
    IOBufPtr none;
    auto atEnd = req<BeReadRequest>("s/empty");
    atEnd->offset = 0;
    atEnd->length = 10;
    atEnd->data = &none;
    ASSERT_EQ(router_.read(atEnd)->code, 0);
    EXPECT_EQ(none->size(), 0u);

    // A missing object opens fine; the first read reports it.
    ASSERT_EQ(router_.open(req<BeOpenRequest>("s/none"), stream)->code, 0);
    EXPECT_EQ(stream->readFully(chain, 1)->code, 404);
}

TEST_F(S3BackendTest, ReadPutAndChecksums) {
    ASSERT_EQ(put("r/obj", "hello world")->code, 0);
    IOBufPtr data;
    auto read = req<BeReadRequest>("r/obj");
    read->offset = 6;
    read->length = 5;
    read->data = &data;
    ASSERT_EQ(router_.read(read)->code, 0);
    EXPECT_EQ(data->to_string(), "world");
    read->length = 0;  // to the end of the object
    ASSERT_EQ(router_.read(read)->code, 0);
    EXPECT_EQ(data->to_string(), "world");

    auto withCrc = req<BePutRequest>("r/crc");
    const std::string body = "crc body";
    withCrc->buffer = body.data();
    withCrc->size = static_cast<int64_t>(body.size());
    withCrc->checksum = S("12345");
    withCrc->result = &putResult_;
    ASSERT_EQ(router_.put(withCrc)->code, 0);

    StringPtr sum = S("untouched");
    auto checksum = req<BeChecksumRequest>("r/crc");
    checksum->checksum = &sum;
    ASSERT_EQ(router_.getFileChecksum(checksum)->code, 0);
    EXPECT_EQ(*sum, *putResult_.getEtag());
    ASSERT_EQ(router_.getFileChecksum2(checksum)->code, 0);
    EXPECT_EQ(*sum, "12345");

    sum = S("untouched");
    auto missing = req<BeChecksumRequest>("r/none");
    missing->checksum = &sum;
    EXPECT_EQ(router_.getFileChecksum(missing)->code, 404);
    EXPECT_EQ(*sum, "untouched");
}

TEST_F(S3BackendTest, MultipartRoundTrip) {
    const std::string partA(2048, 'a');
    const std::string partB(1500, 'b');
    ASSERT_EQ(put("m/source", std::string(4096, 's'))->code, 0);

    StringPtr uploadId;
    auto init = req<BeInitUploadRequest>("m/big");
    init->uploadId = &uploadId;
    init->storageClass = S("");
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
    ASSERT_EQ(router_.copyPart(copy)->code, 0);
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
    ASSERT_EQ(router_.completeUpload(complete)->code, 0);
    EXPECT_TRUE(result.getEtag() && !result.getEtag()->empty());
    EXPECT_EQ(readAll("m/big"), partA + std::string(1024, 's') + partB);

    // An aborted upload is gone from the listing; a failed listing keeps the caller's list.
    StringPtr second;
    init->uploadId = &second;
    ASSERT_EQ(router_.initUpload(init)->code, 0);
    auto abort = req<BeAbortUploadRequest>("m/big");
    abort->uploadId = second;
    ASSERT_EQ(router_.abortUpload(abort)->code, 0);
    ASSERT_EQ(router_.listMultipartUpload(listUploads)->code, 0);
    EXPECT_TRUE(uploads.empty());
    uploads.resize(2);
    auto elsewhere = std::make_shared<BeListMultipartUploadRequest>();
    elsewhere->path = S("s3://no-such-bucket-here/m/");
    elsewhere->context = context_;
    elsewhere->uploads = &uploads;
    EXPECT_NE(router_.listMultipartUpload(elsewhere)->code, 0);
    EXPECT_EQ(uploads.size(), 2u);
}

}  // namespace
