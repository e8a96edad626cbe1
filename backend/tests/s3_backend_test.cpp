// The S3 backend through the router against moto_server: status, metadata and listing fields,
// directory renames and reads through the stream. The cases it shares with the object-store
// backend (content summary, ranged reads, checksums, copies, removes, multipart uploads) are in
// object_backend_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "backend/fs_backend.h"
#include "backend/object_input_streams.h"
#include "backend/s3_backend.h"
#include "backend/tests/object_store_peers.h"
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

class S3BackendTest : public ::testing::Test, protected backend_test::RouterRequests {
  public:
    static void SetUpTestSuite() { gMoto = new s3test::MotoProcess(); }
    static void TearDownTestSuite() {
        delete gMoto;
        gMoto = nullptr;
    }

  protected:
    void SetUp() override {
        if (gMoto == nullptr || !gMoto->ready()) GTEST_SKIP() << "moto_server is not available";
        context = backend_test::motoContext(gMoto->address());
        backend_ = std::make_shared<S3Backend>(S3BackendConf());
        router.setS3Backend(backend_);
        const std::string bucket = backend_test::testBucket("be-");
        ASSERT_EQ(backend_test::makeS3Bucket(*backend_, context, bucket), 0);
        base = "s3://" + bucket + "/";
    }

    std::shared_ptr<S3Backend> backend_;
};

TEST_F(S3BackendTest, StatusMetaAndListFields) {
    ASSERT_EQ(put("d/plain", "0123456789")->code, 0);
    EXPECT_TRUE(putResult.getEtag() && !putResult.getEtag()->empty());
    ASSERT_EQ(put("d/cold", "abc", "GLACIER")->code, 0);
    ASSERT_EQ(put("d/ia", "abcd", "STANDARD_IA")->code, 0);
    ASSERT_EQ(router.mkdir(req<BeMkdirRequest>("d/sub/"))->code, 0);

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
        auto result = router.getStatus(r);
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
    EXPECT_NE(router.getStatus(r)->code, 0);

    InodeInfo plain;
    r = req<BeGetStatusRequest>("d/plain");
    r->info = &plain;
    r->lsExtended = true;
    ASSERT_EQ(router.getStatus(r)->code, 0);
    EXPECT_EQ(plain.storagePolicy, static_cast<int32_t>(StoragePolicy::WARM));
    EXPECT_TRUE(plain.dcLoaded);
    EXPECT_TRUE(plain.etag && !plain.etag->empty());

    std::vector<InodeInfo> entries;
    entries.emplace_back();  // entries already there stay
    auto list = req<BeListRequest>("d/");
    list->entries = &entries;
    ASSERT_EQ(router.list(list)->code, 0);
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
    ASSERT_EQ(router.list(list)->code, 0);
    ASSERT_EQ(again.size(), 4u);

    std::vector<StringPtr> paths;
    auto listPath = req<BeListPathRequest>("d/");
    listPath->paths = &paths;
    ASSERT_EQ(backend_->listPath(listPath)->code, 0);
    EXPECT_EQ(paths.size(), 4u);
}

TEST_F(S3BackendTest, RenameMovesTheDirectory) {
    ASSERT_EQ(put("a/one", "1")->code, 0);
    ASSERT_EQ(put("a/two", "22")->code, 0);
    auto rename = req<BeRenameRequest>("a");
    rename->dstPath = url("b");
    ASSERT_EQ(router.rename(rename)->code, 0);
    EXPECT_EQ(readAll("b/two"), "22");
    EXPECT_EQ(readAll("b/one"), "1");
    EXPECT_NE(readAll("a/two").rfind("<code", 0), std::string::npos);

    auto bad = req<BeRenameRequest>("x*/y");
    bad->dstPath = url("z");
    auto refused = router.rename(bad);
    EXPECT_EQ(refused->code, 23008);
}

TEST_F(S3BackendTest, StreamReadsReportWhatCame) {
    const std::string body = "0123456789abcdefghij";  // 20 bytes
    ASSERT_EQ(put("s/obj", body)->code, 0);
    BackendFileInputStreamPtr stream;
    ASSERT_EQ(router.open(req<BeOpenRequest>("s/obj"), stream)->code, 0);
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
    ASSERT_EQ(router.open(req<BeOpenRequest>("s/empty"), stream)->code, 0);
    ASSERT_EQ(stream->readFully(chain, 4096)->code, 0);
    EXPECT_EQ(chain->size(), 0u);
    ASSERT_EQ(stream->readFully(0L, chain, 1)->code, 0);
    EXPECT_EQ(chain->size(), 0u);
    ASSERT_EQ(router.open(req<BeOpenRequest>("s/obj"), stream)->code, 0);
    EXPECT_NE(stream->readFully(21L, chain, 4)->code, 0);
    IOBufPtr none;
    auto atEnd = req<BeReadRequest>("s/empty");
    atEnd->offset = 0;
    atEnd->length = 10;
    atEnd->data = &none;
    ASSERT_EQ(router.read(atEnd)->code, 0);
    EXPECT_EQ(none->size(), 0u);

    // A missing object opens fine; the first read reports it.
    ASSERT_EQ(router.open(req<BeOpenRequest>("s/none"), stream)->code, 0);
    EXPECT_EQ(stream->readFully(chain, 1)->code, 404);
}

}  // namespace
