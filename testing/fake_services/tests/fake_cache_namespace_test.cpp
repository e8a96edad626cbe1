// FakeCacheNamespace on a FakeNamespaceService with a block-mode model: blocklet reports and the
// locations asked for, proxy nodes, data-cache open, metadata sync and atomic cache tasks.

#include "testing/fake_services/fake_cache_namespace.h"

#include <gtest/gtest.h>

#include "common/generated/add_blocklet_info_list_proto.h"
#include "common/generated/add_blocklet_info_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/nss_add_blocklet_request_proto.h"
#include "common/generated/nss_async_meta_sync_reply_proto.h"
#include "common/generated/nss_async_meta_sync_request_proto.h"
#include "common/generated/nss_atomic_cache_reply_proto.h"
#include "common/generated/nss_atomic_cache_request_proto.h"
#include "common/generated/nss_data_cache_filelet_open_reply_proto.h"
#include "common/generated/nss_data_cache_filelet_open_request_proto.h"
#include "common/generated/nss_get_blocklet_reply_proto.h"
#include "common/generated/nss_get_blocklet_request_proto.h"
#include "common/generated/nss_proxy_nodes_reply_proto.h"
#include "common/generated/nss_proxy_nodes_request_proto.h"
#include "common/generated/simple_blocklet_info_list_proto.h"
#include "common/generated/simple_blocklet_info_proto.h"
#include "testing/fake_services/fake_block_namespace.h"
#include "testing/fake_services/fake_namespace_admin.h"
#include "testing/fake_services/tests/fake_ns_client.h"

namespace kestrun::testing {
namespace {

using namespace nstest;  // NOLINT

class FakeNamespaceCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeBlockNamespaceOptions options;
        options.firstId = 5000;
        // The model is rebuilt from options before addNamespace, so the namespace and the firstId
        // of 5000 belong to the model that is installed below.
        model_ = FakeBlockNamespace(options);
        model_.addNamespace({"ns1", "qor://demo.127.0.0.1:9000/vnf", pt::NamespaceMode::BLOCK_MODE,
                             "AKID", "s3cr3t"});
        service_ =
            std::make_unique<FakeNamespaceService>(std::make_unique<FakeNamespaceAdmin>(model_));
        // The model and the cache install their handlers on the same service, so one client
        // reaches both.
        model_.install(*service_);
        cache_.install(*service_);
        // An ASSERT in SetUp ends the test before its body runs when the client cannot connect.
        ASSERT_TRUE(client_.connect(service_->address()));
    }

    // Builds one AddBlockletInfo per tuple of id, location and compression, each with size 100,
    // encodes them as a list into the request body and sends it as call 1006. The caller reads the
    // reply's code.
    Reply report(const std::vector<std::tuple<std::string, std::string, pt::CompressionType>>& b) {
        auto infos = std::make_shared<std::vector<pt::AddBlockletInfoProtoPtr>>();
        for (const auto& [id, location, compression] : b) {
            auto info = std::make_shared<pt::AddBlockletInfoProto>();
            info->setBlockletId(S(id));
            info->setLocation(S(location));
            info->setSize(100);
            info->setCompressionType(compression);
            infos->push_back(info);
        }
        pt::AddBlockletInfoListProto list;
        list.setAddBlockletInfos(infos);
        pt::NssAddBlockletRequestProto r;
        r.setRequestHeaderData(header());
        r.setAddBlockletsData(list.encode());
        return client_.call(1006, *r.encode());
    }
    // The tests show that the end index is exclusive: the window 0 to 4 returns four entries and
    // the window 2 to 3 returns one.
    Reply ask(const std::string& inode, int32_t start, int32_t end) {
        pt::NssGetBlockletRequestProto r;
        r.setRequestHeaderData(header());
        r.setInodeId(S(inode));
        r.setStartIndex(start);
        r.setEndIndex(end);
        return client_.call(1005, *r.encode());
    }
    Reply metaSync(const std::string& op, const std::string& arg) {
        pt::NssAsyncMetaSyncRequestProto r;
        r.setRequestHeaderData(header());
        r.setOperation(S(op));
        (op == "add") ? r.setPath(S(arg)) : r.setTaskId(S(arg));
        return client_.call(3023, *r.encode());
    }
    // The path is fixed. The task id stays unset when `task` is empty, which is how operation 0
    // starts a new task.
    Reply atomic(int8_t op, const std::string& task, int32_t first = 0, int32_t second = 0) {
        pt::NssAtomicCacheRequestProto r;
        r.setRequestHeaderData(header());
        r.setOperation(op);
        r.setPath(S(std::string("qor://b/dir")));
        if (!task.empty()) {
            r.setTaskId(S(task));
        }
        r.setFirstCursor(first);
        r.setSecondCursor(second);
        return client_.call(3024, *r.encode());
    }

    FakeBlockNamespace model_;
    std::unique_ptr<FakeNamespaceService> service_;
    FakeCacheNamespace cache_;
    NsClient client_;
};

TEST_F(FakeNamespaceCacheTest, ReportedLocationsComeBackForTheAskedWindow) {
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/f", false)).code, 0);
    // Blocklet ids are built as "<fileId>-<index>" from the id the model gave the file.
    const std::string id = model_.entry("vnf://ns1/f")->fileId;
    // Index 1 is never reported, so the asked window must return it with empty locations.
    ASSERT_EQ(report({{id + "-0", "127.0.0.1:7001#11", pt::CompressionType::NONE},
                      {id + "-2", "127.0.0.1:7002#10", pt::CompressionType::ZSTD}})
                  .code,
              0);
    // This reports index 0 a second time with another location. The cache keeps both locations,
    // joined by ';' in report order, while the model still counts two blocklets.
    ASSERT_EQ(report({{id + "-0", "127.0.0.1:7003#11", pt::CompressionType::NONE}}).code, 0);
    // The model kept the blocklets too.
    EXPECT_EQ(model_.entry("vnf://ns1/f")->blocklets.size(), 2u);

    // The window 0 to 4 also covers index 3, which was never reported.
    auto r = ask(id, 0, 4);
    ASSERT_EQ(r.code, 0) << r.text;
    auto list = pt::NssGetBlockletReplyProto::fromData(S(r.body))->getBlocklets();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->getBlocklets()->size(), 4u);
    const auto& b = *list->getBlocklets();
    EXPECT_EQ(*b[0]->getLocations(), "127.0.0.1:7001#11;127.0.0.1:7003#11");
    EXPECT_EQ(*b[1]->getLocations(), "");
    EXPECT_EQ(*b[2]->getLocations(), "127.0.0.1:7002#10");
    EXPECT_EQ(b[2]->getCompressionType(), pt::CompressionType::ZSTD);
    // The cache holds both locations reported for index 0.
    EXPECT_EQ(cache_.locations(id, 0).size(), 2u);
    auto one = pt::NssGetBlockletReplyProto::fromData(S(ask(id, 2, 3).body))->getBlocklets();
    ASSERT_EQ(one->getBlocklets()->size(), 1u);

    // A report the model refuses records nothing; bad windows and bodies are refused.
    EXPECT_EQ(report({{"99999-0", "127.0.0.1:7009#11", pt::CompressionType::NONE}}).code, 25002);
    // The model refused the report for the unknown file id, so the cache recorded nothing for it
    // either.
    EXPECT_TRUE(cache_.locations("99999", 0).empty());
    // A start after the end and a negative start are both refused with 23000. A body that does not
    // decode is refused with 23007.
    EXPECT_EQ(ask(id, 3, 1).code, 23000);
    EXPECT_EQ(ask(id, -1, 1).code, 23000);
    EXPECT_EQ(client_.call(1005, "junk").code, 23007);
    // Every call 1005 is counted, refused ones included: two accepted asks, two refused windows
    // and the undecodable body make 5.
    EXPECT_EQ(service_->count(1005), 5u);
}

TEST_F(FakeNamespaceCacheTest, ProxyNodesAndDataCacheOpen) {
    cache_.setProxyNodes({"127.0.0.1:7001", "127.0.0.1:7002"});
    pt::NssProxyNodesRequestProto p;
    p.setRequestHeaderData(header());
    p.setLocalNode(S(std::string("127.0.0.1:7002")));
    auto r = client_.call(2011, *p.encode());
    // The reply lists every set node joined by ';', including the one the request names as its
    // local node.
    ASSERT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(*pt::NssProxyNodesReplyProto::fromData(S(r.body))->getNodes(),
              "127.0.0.1:7001;127.0.0.1:7002");

    // Sends a data-cache open for `name` with an inode status of size 42 and checks the reply
    // code. It returns the reply's inode, or null when the body or the status does not decode.
    auto open = [&](const std::string& name) {
        auto inode = std::make_shared<pt::InodeStatusProto>();
        inode->setFileName(S(name));
        inode->setSize(42);
        pt::FileletStatusProto status;
        status.setInodeData(inode->encode());
        pt::NssDataCacheFileletOpenRequestProto o;
        o.setRequestHeaderData(header());
        o.setFileName(S(name));
        o.setStatusData(status.encode());
        auto reply = client_.call(3019, *o.encode());
        EXPECT_EQ(reply.code, 0) << reply.text;
        auto decoded = pt::NssDataCacheFileletOpenReplyProto::fromData(S(reply.body));
        auto got = decoded ? decoded->getStatus() : nullptr;
        return got ? got->getInode() : nullptr;
    };
    // Opening the same name twice must yield the same file id, and different names must yield
    // different ids.
    auto a = open("qor://b/a"), b = open("qor://b/b"), again = open("qor://b/a");
    ASSERT_TRUE(a && b && again);
    EXPECT_EQ(*a->getFileId(), *again->getFileId());
    EXPECT_NE(*a->getFileId(), *b->getFileId());
    EXPECT_EQ(a->getSize(), 42);
    EXPECT_EQ(*a->getFileName(), "qor://b/a");
}

TEST_F(FakeNamespaceCacheTest, MetaSyncRunsTheScriptedRounds) {
    // The test bears out two unfinished progress rounds followed by a finished one that reports 7
    // directories and 30 files.
    cache_.setMetaSyncScript(2, 7, 30);
    auto add = metaSync("add", "qor://b/dir");
    ASSERT_EQ(add.code, 0) << add.text;
    const std::string task = *pt::NssAsyncMetaSyncReplyProto::fromData(S(add.body))->getTaskId();
    // Each progress call advances the script by one round.
    for (bool finished : {false, false, true}) {
        auto p = pt::NssAsyncMetaSyncReplyProto::fromData(S(metaSync("progress", task).body));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->getFinished(), finished);
        if (finished) {
            EXPECT_EQ(p->getSyncedDirCount(), 7);
            EXPECT_EQ(p->getSyncedFileCount(), 30);
        }
    }
    // Once the finished round has been read, the task is gone, so removing it is refused as well.
    EXPECT_EQ(metaSync("progress", task).code, 25002);  // dropped once finished
    EXPECT_EQ(metaSync("remove", task).code, 23000);
}

TEST_F(FakeNamespaceCacheTest, AtomicCacheWaitsThenBatchesWithCursors) {
    // The test bears out one waiting round, a first list of three files, a second list of one file
    // and batches of at most 2.
    cache_.setAtomicCacheScript(1, {"a", "b", "c"}, {"x"}, 2);
    // Operation 0 without a task id starts a task, and the reply carries the new id.
    auto init = atomic(0, "");
    ASSERT_EQ(init.code, 0) << init.text;
    const std::string task = *pt::NssAtomicCacheReplyProto::fromData(S(init.body))->getTaskId();
    // This is the one scripted waiting round, so metadata sync is not yet finished and no batches
    // are checked.
    auto wait = pt::NssAtomicCacheReplyProto::fromData(S(atomic(1, task).body));
    EXPECT_FALSE(wait->getMetaSyncFinished());
    // With cursors 0 and 0, the first list gives "a" and "b" with next cursor 2. The second list
    // fits whole, so its next cursor is -1, which marks it as exhausted.
    auto first = pt::NssAtomicCacheReplyProto::fromData(S(atomic(1, task, 0, 0).body));
    ASSERT_TRUE(first->getMetaSyncFinished());
    EXPECT_EQ(first->getFirstBatch()->getFiles()->size(), 2u);
    EXPECT_EQ(first->getFirstNextCursor(), 2);
    EXPECT_EQ(first->getSecondBatch()->getFiles()->size(), 1u);
    EXPECT_EQ(first->getSecondNextCursor(), -1);
    // First cursor 2 returns the last file "c" and then -1. Second cursor 1 is already at the end
    // of the one-file list.
    auto last = pt::NssAtomicCacheReplyProto::fromData(S(atomic(1, task, 2, 1).body));
    EXPECT_EQ(*(*last->getFirstBatch()->getFiles())[0]->getInode()->getFileName(), "c");
    EXPECT_EQ(last->getFirstNextCursor(), -1);
    // Cursors of -1 ask for nothing more, so the first batch is absent or empty.
    auto done = pt::NssAtomicCacheReplyProto::fromData(S(atomic(1, task, -1, -1).body));
    EXPECT_TRUE(done->getFirstBatch()->getFiles() == nullptr ||
                done->getFirstBatch()->getFiles()->empty());
    EXPECT_EQ(done->getSecondNextCursor(), -1);
    // A cursor past the list length (9 in a list of 3) and a cursor below -1 are both refused.
    EXPECT_EQ(atomic(1, task, 9, 0).code, 23000);
    EXPECT_EQ(atomic(1, task, -2, 0).code, 23000);
    // Operation 2 ends the task, after which batch requests are refused. Operation 3 with an
    // unknown task id gets 25002.
    EXPECT_EQ(atomic(2, task).code, 0);
    EXPECT_EQ(atomic(1, task).code, 23000);  // ended
    EXPECT_EQ(atomic(3, "atomic-unknown").code, 25002);
    auto tasks = cache_.atomicCacheTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_TRUE(tasks[0].completed);
    EXPECT_FALSE(tasks[0].aborted);
    // Four batch calls were accepted: the waiting call and the cursor pairs (0,0), (2,1) and
    // (-1,-1).
    EXPECT_EQ(tasks[0].nextBatches, 4);  // refused steps are not counted
}

TEST_F(FakeNamespaceCacheTest, AtomicCacheFilesAndFaults) {
    // With zero waiting rounds, the first batch call already returns files.
    cache_.setAtomicCacheScript(0, {"a"}, {"b"}, 5);
    cache_.setAtomicCacheFileSize(4096);
    // The fault script makes operation 2 fail with 23005, and omitFirstBatch leaves the first
    // batch unset in batch replies.
    cache_.setAtomicCacheFaults({.failPhase = 2, .failCode = 23005, .omitFirstBatch = true});
    auto init = atomic(0, "");
    ASSERT_EQ(init.code, 0) << init.text;
    const std::string task = *pt::NssAtomicCacheReplyProto::fromData(S(init.body))->getTaskId();
    auto batch = pt::NssAtomicCacheReplyProto::fromData(S(atomic(1, task, 0, 0).body));
    EXPECT_FALSE(batch->getFirstBatchData());
    // The second batch still carries "b", with the size set through setAtomicCacheFileSize, the
    // File type and a non-empty file id.
    auto inode = (*batch->getSecondBatch()->getFiles())[0]->getInode();
    EXPECT_EQ(inode->getSize(), 4096);
    EXPECT_EQ(inode->getType(), pt::FileletType::File);
    EXPECT_TRUE(inode->getFileId() && !inode->getFileId()->empty());
    EXPECT_EQ(atomic(2, task).code, 23005);
    // After the fault on operation 2, operation 3 on the same task still succeeds.
    EXPECT_EQ(atomic(3, task).code, 0);
}

}  // namespace
}  // namespace kestrun::testing
