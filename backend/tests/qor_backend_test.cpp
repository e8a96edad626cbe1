// The object-store backend through the router against the local Qor store: status, metadata and
// listing fields, renames with the rename lock, a content summary with an injected refusal, the
// input stream, archive states, secrets in logs and a lost upload-start reply. The cases it shares
// with the S3 backend are in object_backend_test.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/fs_backend.h"
#include "backend/object_input_streams.h"
#include "backend/qor_backend.h"
#include "backend/tests/object_store_peers.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"
#include "common/tests/capture_sink.h"
#include "qor/qor_records.h"
#include "qor/qor_status.h"
#include "rpc/iobuf.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

using kestrun::protocol::type::StoragePolicy;

struct LockCall {
    std::string operation, path, nsKind;
    bool atomic;
};

class QorBackendTest : public ::testing::Test, protected backend_test::RouterRequests {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(qor_.start(&error)) << error;
        context = qor_.context();
        base = "qor://bkt/";
        auto factory = std::make_shared<RenameLockFactory>();
        factory->create = [this](const std::shared_ptr<void>&, const StringPtr& op,
                                 const StringPtr& path, const StringPtr& nsKind,
                                 const QorRenameOpContextPtr& rename) {
            locks_.push_back({*op, *path, *nsKind, rename && rename->isAtomicRename()});
            return std::shared_ptr<ClientGuardLock>();
        };
        BackendConf conf;
        conf.renameLockFactory = factory;
        router.setQorBackend(std::make_shared<QorBackend>(conf));
    }

    HandleCtxPtr status(const std::string& key, InodeInfo& info, int metaOnly = 0) {
        auto r = req<BeGetStatusRequest>(key);
        r->info = &info;
        r->metaOnly = metaOnly;
        return router.getStatus(r);
    }

    backend_test::QorStorePeer qor_;
    std::vector<LockCall> locks_;
};

TEST_F(QorBackendTest, StatusMetaAndListFields) {
    ASSERT_EQ(put("d/plain", "0123456789")->code, 0);
    ASSERT_EQ(put("d/ia", "abcd", "IA")->code, 0);
    ASSERT_EQ(router.mkdir(req<BeMkdirRequest>("d/sub/"))->code, 0);

    struct Case {
        std::string key;
        int metaOnly;
        int code;
        int32_t type;
        std::string name;  // "-" keeps the caller's name
    };
    const std::vector<Case> cases = {
        {"d/plain", 0, 0, 1, "-"},
        {"d/plain", 1, 0, 1, "qor://bkt/d/plain"},
        {"d", 0, 0, 0, "-"},
        {"d/sub/", 0, 0, 0, "-"},
        {"", 0, 0, 0, ""},
        {"", 1, 0, 0, "qor://bkt/"},
        {"d/missing", 1, 25002, 0, ""},
        {"d/missing", 0, 25002, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " meta " + std::to_string(c.metaOnly));
        InodeInfo info;
        info.fileName = S("kept");
        auto result = status(c.key, info, c.metaOnly);
        ASSERT_EQ(result->code, c.code) << *result->message;
        if (c.code != 0) continue;
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.state, 2);
        EXPECT_EQ(*info.fileName, c.name == "-" ? "kept" : c.name);
        if (c.key.empty()) {
            EXPECT_EQ(*info.parentId, "0");
            EXPECT_EQ(info.size, 0);
            EXPECT_EQ(info.mtime, 0);
        }
        if (c.key == "d/plain") {
            EXPECT_EQ(info.size, 10);
            EXPECT_TRUE(info.etag && !info.etag->empty());
            EXPECT_GT(info.mtime, 0);
        }
    }
    InodeInfo missing;
    auto notFound = status("d/missing", missing, 1);
    EXPECT_NE(notFound->message->find("File not found: qor://bkt/d/missing"), std::string::npos);

    InodeInfo plain;
    ASSERT_EQ(status("d/plain", plain)->code, 0);
    EXPECT_EQ(plain.storagePolicy, static_cast<int32_t>(StoragePolicy::WARM));
    EXPECT_TRUE(plain.dcLoaded);
    InodeInfo ia;
    ia.storagePolicy = 0;
    ASSERT_EQ(status("d/ia", ia, 1)->code, 0);
    EXPECT_EQ(ia.storagePolicy, static_cast<int32_t>(StoragePolicy::IA));

    for (const char* dir : {"d/", "d"}) {
        SCOPED_TRACE(dir);
        std::vector<InodeInfo> entries(1);  // entries already there stay
        auto list = req<BeListRequest>(dir);
        list->entries = &entries;
        list->marker = S("d/zzz");  // the listing starts at the beginning all the same
        ASSERT_EQ(router.list(list)->code, 0);
        ASSERT_EQ(entries.size(), 4u);
        std::map<std::string, const InodeInfo*> byName;
        for (size_t i = 1; i < entries.size(); ++i) byName[*entries[i].fileName] = &entries[i];
        ASSERT_EQ(byName.count("qor://bkt/d/plain"), 1u);
        EXPECT_EQ(byName["qor://bkt/d/plain"]->size, 10);
        EXPECT_EQ(byName["qor://bkt/d/plain"]->storagePolicy,
                  static_cast<int32_t>(StoragePolicy::WARM));
        EXPECT_EQ(byName["qor://bkt/d/ia"]->storagePolicy, static_cast<int32_t>(StoragePolicy::IA));
        ASSERT_EQ(byName.count("qor://bkt/d/sub/"), 1u);
        EXPECT_EQ(byName["qor://bkt/d/sub/"]->type, 0);
    }
}

TEST_F(QorBackendTest, RenamesAndTheRenameLock) {
    ASSERT_EQ(put("a/one", "1")->code, 0);
    ASSERT_EQ(put("a/two", "22")->code, 0);

    auto rename = req<BeRenameRequest>("a/");
    rename->dstPath = url("b/");
    rename->renameContext = std::make_shared<QorRenameOpContext>(false);
    auto renamed = router.rename(rename);
    ASSERT_EQ(renamed->code, 0) << *renamed->message;
    ASSERT_EQ(locks_.size(), 1u);
    EXPECT_EQ(locks_[0].operation, "RENAME_QOR");
    EXPECT_EQ(locks_[0].path, "qor://bkt/b/");
    EXPECT_EQ(locks_[0].nsKind, "cache_ns");
    EXPECT_EQ(readAll("b/two"), "22");
    EXPECT_EQ(readAll("a/two"), "<code 404>");

    // A destination that does not parse: the lock was still asked for, nothing renamed.
    auto bad = req<BeRenameRequest>("b/one");
    bad->dstPath = S("qor://bkt/x*/y");
    bad->renameContext = std::make_shared<QorRenameOpContext>(false);
    EXPECT_EQ(router.rename(bad)->code, 23008);
    EXPECT_EQ(locks_.size(), 2u);
    EXPECT_EQ(readAll("b/one"), "1");

    // An atomic rename whose lock is not held refuses to run.
    auto atomic = req<BeRenameRequest>("b/one");
    atomic->dstPath = url("c/one");
    atomic->renameContext =
        std::make_shared<QorRenameOpContext>(true, kestrun::protocol::type::AtomicRenameType::LODO);
    EXPECT_NE(router.rename(atomic)->code, 0);
    EXPECT_EQ(readAll("b/one"), "1");
}

TEST_F(QorBackendTest, ContentSummaryFailureNamesTheDirectory) {
    ASSERT_EQ(put("t/f1", "12345")->code, 0);
    ASSERT_EQ(put("t/s/f2", "123")->code, 0);
    ASSERT_EQ(put("t/s/deeper/f3", "1")->code, 0);
    ASSERT_EQ(router.mkdir(req<BeMkdirRequest>("t/empty/"))->code, 0);
    // The store refuses the next listing: the summary fails with that code, the directory's
    // path appended to the message.
    kestrun::testing::FaultRule refuse;
    refuse.method = "GET";
    refuse.bucket = "bkt";
    refuse.query_param = "prefix";
    refuse.status = 403;
    refuse.error_code = "AccessDenied";
    InodeInfo probe;
    ASSERT_EQ(status("t/", probe)->code, 0);
    qor_.server().controls().Inject(refuse);
    auto r = req<BeGetContentSummaryRequest>("t/");
    r->result = std::make_shared<InodeInfoSummary>();
    r->maxKeys = 2;
    auto denied = router.getContentSummary(r);
    EXPECT_EQ(denied->code, 403);
    ASSERT_TRUE(denied->message);
    EXPECT_NE(denied->message->find(" on qor://bkt/t/"), std::string::npos) << *denied->message;
}

TEST_F(QorBackendTest, StreamReadsReportWhatCame) {
    const std::string body = "0123456789abcdefghij";
    ASSERT_EQ(put("s/obj", body, "", "4242")->code, 0);
    EXPECT_TRUE(putResult.getEtag() && !putResult.getEtag()->empty());

    BackendFileInputStreamPtr stream;
    ASSERT_EQ(router.open(req<BeOpenRequest>("s/obj"), stream)->code, 0);
    auto* qor = dynamic_cast<QorFileInputStream*>(stream.get());
    ASSERT_NE(qor, nullptr);
    char buf[16] = {};
    ASSERT_EQ(stream->readFully(buf, 5)->code, 0);
    EXPECT_EQ(std::string(buf, 5), "01234");
    EXPECT_EQ(qor->getPosition(), 5);
    ASSERT_EQ(stream->seek(15)->code, 0);
    IOBufPtr chain;
    ASSERT_EQ(stream->readFully(chain, 10)->code, 0);
    EXPECT_EQ(chain->to_string(), "fghij");
    EXPECT_EQ(qor->getPosition(), 20);
    EXPECT_EQ(stream->readFully(17L, buf, 10)->code, kShortReadCode);
}

// A store that ignores the range sends the whole object: its first bytes are not the bytes at
// the position asked for, so the read fails and neither the buffer nor the position moves.
TEST_F(QorBackendTest, AReplyLongerThanTheRangeIsRefused) {
    const std::string body = "0123456789abcdefghij";
    ASSERT_EQ(put("r/obj", body)->code, 0);
    BackendFileInputStreamPtr stream;
    ASSERT_EQ(router.open(req<BeOpenRequest>("r/obj"), stream)->code, 0);
    auto* qor = dynamic_cast<QorFileInputStream*>(stream.get());
    ASSERT_NE(qor, nullptr);
    ASSERT_EQ(stream->seek(10)->code, 0);

    kestrun::testing::FaultRule rule;
    rule.method = "GET";
    rule.key_prefix = "r/obj";
    rule.status = 200;
    rule.times = 2;
    rule.body = body;
    qor_.server().controls().Inject(rule);
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(stream->readFully(buf, 4)->code, kShortReadCode);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
    IOBufPtr chain;
    EXPECT_EQ(stream->readFully(chain, 4)->code, kShortReadCode);
    EXPECT_EQ(qor->getPosition(), 10);

    ASSERT_EQ(stream->readFully(buf, 4)->code, 0);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(QorBackendTest, ArchiveAndRestoreHandBothLists) {
    ASSERT_EQ(put("z/a", "1")->code, 0);
    ASSERT_EQ(put("z/b", "2")->code, 0);
    StringPtrListPtr done = std::make_shared<StringPtrList>(1, S("old"));
    StringPtrListPtr skipped = std::make_shared<StringPtrList>(1, S("old"));
    auto archive = req<BeArchiveDirRequest>("z/");
    archive->storageClass = S("Archive");
    archive->donePaths = &done;
    archive->skippedPaths = &skipped;
    auto archived = router.archiveDir(archive);
    ASSERT_EQ(archived->code, 0) << *archived->message;
    ASSERT_TRUE(done);
    EXPECT_EQ(done->size(), 2u);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->empty());
    InodeInfo info;
    ASSERT_EQ(status("z/a", info, 1)->code, 0);
    EXPECT_EQ(info.storagePolicy, static_cast<int32_t>(StoragePolicy::AR));

    auto restore = req<BeRestoreDirRequest>("z/");
    restore->donePaths = &done;
    restore->skippedPaths = &skipped;
    ASSERT_EQ(router.restoreDir(restore)->code, 0);
    EXPECT_EQ(done->size(), 2u);
}

// With every verbose line on, no log line and no result shows the user info of a URL, and the
// joined context key is never written.
TEST_F(QorBackendTest, SecretsStayOutOfLogsAndResults) {
    ASSERT_EQ(put("k/obj", "body")->code, 0);
    const int previous = FLAGS_v;
    FLAGS_v = 100;
    kestrun::testing::ScopedCaptureLogger capture;
    const std::string secretUrl = "qor://AKLEAK:SKLEAKSECRET@bkt/k/";
    std::vector<HandleCtxPtr> results;
    InodeInfo info;
    auto status = req<BeGetStatusRequest>("k/obj");
    status->path = S(secretUrl + "obj");
    status->info = &info;
    results.push_back(router.getStatus(status));
    status->path = S(secretUrl + "missing");
    status->metaOnly = 1;
    results.push_back(router.getStatus(status));
    std::vector<InodeInfo> entries;
    auto list = req<BeListRequest>("k/");
    list->path = S(secretUrl);
    list->entries = &entries;
    results.push_back(router.list(list));
    auto du = req<BeGetContentSummaryRequest>("k/");
    du->path = S(secretUrl);
    du->result = std::make_shared<InodeInfoSummary>();
    results.push_back(router.getContentSummary(du));
    auto bad = req<BeMkdirRequest>("x");
    bad->path = S("qor://AKLEAK:SKLEAKSECRET@bkt/a*/b");
    results.push_back(router.mkdir(bad));
    FLAGS_v = previous;

    EXPECT_EQ(results[0]->code, 0);
    EXPECT_EQ(results[1]->code, 25002);
    EXPECT_EQ(results[2]->code, 0);
    EXPECT_EQ(results[4]->code, 23008);
    const std::string joinedKey = *context->getContextKey();
    for (const auto& r : results) {
        ASSERT_TRUE(r->message);
        EXPECT_EQ(r->message->find("SKLEAKSECRET"), std::string::npos) << *r->message;
    }
    auto lines = capture.sink().lines();
    EXPECT_GT(lines.size(), 5u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("SKLEAKSECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find(joinedKey), std::string::npos) << line;
    }
}

}  // namespace

namespace {

// A reply to an upload start that is lost after the store started the upload: the retry that
// succeeds does not leave the first, unseen upload open.
TEST_F(QorBackendTest, AnUploadStartedByALostReplyIsAborted) {
    const char* scaleText = getenv("KESTRUN_TEST_TIME_SCALE");
    const int scale = scaleText && atoi(scaleText) > 1 ? atoi(scaleText) : 1;
    context->setRetryCount(3);
    context->setTimeout(1000 * scale);
    kestrun::testing::FaultRule late;
    late.method = "POST";
    late.bucket = "bkt";
    late.key_prefix = "m/cut";
    late.query_param = "uploads";
    late.delay_ms = 1200 * scale;  // the client has given up; the store starts the upload anyway
    qor_.server().controls().Inject(late);
    // The retry is answered well after the late upload exists, so its look for unseen uploads
    // cannot run before the store has started the first one.
    kestrun::testing::FaultRule retry = late;
    retry.delay_ms = 600 * scale;
    qor_.server().controls().Inject(retry);

    StringPtr uploadId;
    auto init = req<BeInitUploadRequest>("m/cut");
    init->uploadId = &uploadId;
    ASSERT_EQ(router.initUpload(init)->code, 0);
    ASSERT_TRUE(uploadId && !uploadId->empty());

    kestrun::testing::UploadListResult open;
    ASSERT_TRUE(qor_.server().store().ListUploads("bkt", {}, &open).ok());
    ASSERT_EQ(open.uploads.size(), 1u);
    EXPECT_EQ(open.uploads[0].upload_id, *uploadId);
    int initiates = 0, aborts = 0;
    for (const auto& e : qor_.server().controls().Journal()) {
        initiates += e.method == "POST" && e.HasQuery("uploads") ? 1 : 0;
        aborts += e.method == "DELETE" && e.HasQuery("uploadId") ? 1 : 0;
    }
    EXPECT_EQ(initiates, 2);
    EXPECT_EQ(aborts, 1);
}

}  // namespace
