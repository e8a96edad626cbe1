// Blocklet uploads of block-mode files against the local Qor store: what is stored where (keys,
// storage class, zstd frames), read back by the block-mode reader; the tasks' failures; and the
// group's bound, resubmission, failure and time-out rules.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/error_msg.h"
#include "common/tests/temp_dir.h"
#include "common/tests/time_scale.h"
#include "modes/vnf/block_qor_upload_task.h"
#include "modes/vnf/block_qor_upload_task_group.h"
#include "modes/vnf/namespace_store_access.h"
#include "modes/vnf/read/tests/block_read_fixture.h"

namespace kestrun::testing {
namespace block_upload_test {

using Group = BlockQorUploadTaskGroup;
using std::chrono::milliseconds;

// The fixture wraps the block-read runtime. It builds upload groups for namespace "blk", stages
// blocklet files in a temporary directory, filters the store's journal, and makes flush calls
// whose requests receive the group's error code and message.
class BlockUploadTest : public BlockReadTest {
  protected:
    // The store is resolved with EXPECT, so a failed resolve is recorded but a group is still
    // built. By default the group uses key root "/data", no compression, no storage class and a
    // bound of 10 unfinished tasks.
    std::shared_ptr<Group> group(const std::string& keyRoot = "/data",
                                 int32_t compression = kBlockCompressionNone,
                                 const std::string& storageClass = "", int32_t maxPending = 10) {
        kestrun::modes::vnf::NamespaceStore store;
        std::string message;
        EXPECT_EQ(kestrun::modes::vnf::NamespaceStoreAccess::resolve(
                      rig.main, S("blk"), rig.header("blk"), store, message),
                  0)
            << message;
        auto options = kestrun::modes::vnf::NamespaceStoreAccess::makeOptions(rig.main, store);
        return std::make_shared<Group>(rig.root, options, S(keyRoot), store.bucket, S(storageClass),
                                       compression, maxPending);
    }

    // Writes `bytes` into a staging file of the test's directory; returns its path.
    StringPtr stage(const std::string& name, const std::string& bytes) {
        const std::string path = dir / name;
        // The temporary ofstream is closed at the end of the statement, so the bytes are on disk
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return S(path);
    }

    // Stages the file's bytes blocklet by blocklet and submits each blocklet.
    void submitFile(Group& g, const std::string& id, const std::string& bytes) {
        const int64_t size = static_cast<int64_t>(bytes.size());
        // Each blocklet gets its own staging file, so the offset is always 0. For 2·kBlockletSize
        // + 1 bytes this submits "<id>-0", "<id>-1" and "<id>-2", the last of 1 byte, each marked
        // for deletion after upload.
        for (int64_t i = 0; i * kBlockletSize < size; ++i) {
            const int64_t length = std::min(kBlockletSize, size - i * kBlockletSize);
            const std::string name = id + "-" + std::to_string(i);
            g.submitTask(stage(name, bytes.substr(i * kBlockletSize, length)), S(name), 0, length,
                         true);
        }
    }

    // Only PUT entries count as uploads. Other requests to the store are ignored.
    std::vector<JournalEntry> puts() const {
        std::vector<JournalEntry> out;
        for (const auto& e : rig.store->controls().Journal()) {
            if (e.method == "PUT") out.push_back(e);
        }
        return out;
    }

    // A call to report on, and its request, which receives the outcome.
    struct Reported {
        std::shared_ptr<CountingRequest> request;
        std::shared_ptr<BlockletWriterFlushCall> call;
    };
    Reported flushCall() {
        Reported r;
        r.request = BlockRig::raw("", rig.header("blk"));
        r.call = std::make_shared<BlockletWriterFlushCall>(rig.main, r.request);
        return r;
    }

    TempDir dir;
};

TEST_F(BlockUploadTest, UploadedBlockletsReadBackByTheBlockReader) {
    struct Case {
        const char* id;
        int64_t size;
        int32_t compression;
    };
    const Case cases[] = {
        {"201", 1, kBlockCompressionNone},
        {"202", kBlockletSize - 1, kBlockCompressionNone},
        {"203", kBlockletSize, kBlockCompressionZstd},
        {"204", 2 * kBlockletSize + 1, kBlockCompressionZstd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The journal is cleared for each case, so puts() sees only this case's uploads.
        rig.store->controls().ClearJournal();
        const std::string bytes = blockSourceBytes(c.size, 11);
        auto g = group("/data", c.compression);
        submitFile(*g, c.id, bytes);
        ASSERT_EQ(g->waitForTasksComplete(flushCall().call), 0);
        EXPECT_FALSE(g->isFailed());
        EXPECT_EQ(g->getUnfinishedTasks(), 0);
        // Even blocklets compress, odd ones are noise, and one byte does not shrink: a frame only
        // where it saves 20 %.
        for (const auto& [name, task] : g->tasks) {
            // The blocklet index is the last character of "<id>-<i>", so '0' and '2' mark
            // blocklets 0 and 2. In case 204, blocklet 2 is 1 byte, and the length check keeps it
            // raw.
            const bool even = name->back() == '0' || name->back() == '2';
            const bool frame = c.compression == kBlockCompressionZstd && even && task->length > 1;
            EXPECT_EQ(task->compressed, frame) << *name;
            if (!frame) {
                EXPECT_EQ(task->uploadLength, task->length) << *name;
            }
            // Every task was submitted with deleteAfterUpload true, so a finished upload removes
            // its staging file.
            EXPECT_FALSE(std::filesystem::exists(*task->localPath)) << "staging file kept";
        }
        for (const auto& put : puts()) {
            // The root "/data" becomes the key prefix "data/" without the leading slash.
            EXPECT_EQ(put.key.rfind(std::string("data/") + c.id + "-", 0), 0u) << put.key;
            EXPECT_EQ(put.Header("x-qor-storage-class"), "");
        }
        // One PUT is expected per blocklet, rounding up. For example, 2·kBlockletSize + 1 bytes
        // gives 3.
        EXPECT_EQ(puts().size(), static_cast<size_t>((c.size + kBlockletSize - 1) / kBlockletSize));
        auto reader = openReader(inode(c.id, c.size, c.compression));
        readSequentially(*reader, bytes, kDefaultReadBufferSize);
        reader->close();
    }
}

TEST_F(BlockUploadTest, FrameKeptUpToEightyPercent) {
    // Noise then zeros: the frame grows with the noise. Find the longest noise whose frame is at
    // most 80 % of the bytes; one byte more of noise must upload the raw bytes.
    const int64_t length = 10000;
    // The generator is seeded the same way on every call, so a longer noise run extends a shorter
    // one. This is what lets the frame size grow with `noise`.
    auto bytesWith = [&](int64_t noise) {
        std::string bytes(static_cast<size_t>(length), '\0');
        std::mt19937 random(3);
        for (int64_t i = 0; i < noise; ++i) bytes[i] = static_cast<char>(random() & 0xff);
        return bytes;
    };
    auto frameOf = [&](int64_t noise) {
        const std::string bytes = bytesWith(noise);
        // The buffer has the size of getCompressedSize(length), so compress has room even for
        // noise that does not shrink.
        std::string frame(ZstdCompressor::getCompressedSize(length), '\0');
        uint64_t framed = 0;
        EXPECT_EQ(ZstdCompressor::compress(frame.data(), frame.size(), &framed, bytes.data(),
                                           bytes.size()),
                  0);
        return static_cast<int64_t>(framed);
    };
    // The search assumes that 0 bytes of noise (all zeros) frames to at most 8000 bytes, that
    // 10000 bytes of noise does not, and that the frame size grows with the noise. The ASSERTs
    // after the loop check the boundary it finds.
    int64_t low = 0, high = length;  // frameOf(low) <= 8000 < frameOf(high)
    // The 80 % rule is tested in integers: frame·10 ≤ length·8. For a length of 10000, a frame of
    // 8000 passes and a frame of 8001 fails.
    while (high - low > 1) {
        const int64_t mid = (low + high) / 2;
        (frameOf(mid) * 10 <= length * 8 ? low : high) = mid;
    }
    ASSERT_LE(frameOf(low) * 10, length * 8);
    ASSERT_GT(frameOf(low + 1) * 10, length * 8);
    auto g = group("/data", kBlockCompressionZstd);
    // Both tasks take the full 10000 bytes from offset 0. Only the noise length differs, by one
    // byte across the boundary.
    g->submitTask(stage("edge-in", bytesWith(low)), S("E-0"), 0, length, true);
    g->submitTask(stage("edge-out", bytesWith(low + 1)), S("E-1"), 0, length, true);
    ASSERT_EQ(g->waitForTasksComplete(nullptr), 0);
    EXPECT_TRUE(g->tasks[S("E-0")]->compressed);
    // The stored length equals the frame computed here, so the group keeps the frame exactly when
    // it is at most 80 % of the bytes.
    EXPECT_EQ(g->tasks[S("E-0")]->uploadLength, frameOf(low));
    EXPECT_FALSE(g->tasks[S("E-1")]->compressed);
    EXPECT_EQ(g->tasks[S("E-1")]->uploadLength, length);
}

TEST_F(BlockUploadTest, KeyRootsAndStorageClass) {
    struct Case {
        const char* root;
        const char* key;  // empty: the task must fail without a PUT
    };
    // Leading and trailing slashes of the root are dropped, and "/" leaves the bare blocklet name.
    // An empty root must fail with kInvalidArguments and send no PUT.
    const Case cases[] = {{"/a/b", "a/b/F-3"}, {"/a/b/", "a/b/F-3"}, {"a/b", "a/b/F-3"},
                          {"a/b/", "a/b/F-3"}, {"/", "F-3"},         {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        rig.store->controls().ClearJournal();
        auto g = group(c.root, kBlockCompressionNone, "IA");
        // deleteAfterUpload is false here, which the check below relies on.
        g->submitTask(stage("F-3", "abc"), S("F-3"), 0, 3, false);
        auto call = flushCall();
        if (*c.key == '\0') {
            EXPECT_EQ(g->waitForTasksComplete(call.call), -1);
            EXPECT_EQ(call.request->_errorCode, ErrorCode::kInvalidArguments);
            EXPECT_TRUE(g->isFailed());
            EXPECT_TRUE(puts().empty());
            continue;
        }
        ASSERT_EQ(g->waitForTasksComplete(call.call), 0);
        ASSERT_EQ(puts().size(), 1u);
        EXPECT_EQ(puts()[0].key, c.key);
        EXPECT_EQ(puts()[0].Header("x-qor-storage-class"), "IA");
        EXPECT_TRUE(std::filesystem::exists(dir / "F-3")) << "kept without deleteAfterUpload";
    }
}

TEST_F(BlockUploadTest, TaskFailuresKeepTheStagingFileAndSendNothing) {
    struct Case {
        const char* name;
        std::string staged;
        int64_t offset;
        int64_t length;
        int32_t compression;
        int32_t code;
    };
    // "short-file" asks for bytes 4..10 of a 10-byte file. Compression value 2 is not a known
    // compression. "missing-file" points at a path that is never created.
    const Case cases[] = {
        {"short-file", "0123456789", 4, 7, kBlockCompressionNone, ErrorCode::kLocalFileReadError},
        {"bad-compression", "0123456789", 0, 10, 2, ErrorCode::kInvalidArguments},
        {"missing-file", "", 0, 10, kBlockCompressionNone, ErrorCode::kLocalFileReadError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.store->controls().ClearJournal();
        auto g = group("/data", c.compression);
        StringPtr path = c.staged.empty() ? S(dir / "absent") : stage(c.name, c.staged);
        g->submitTask(path, S(c.name), c.offset, c.length, true);
        auto call = flushCall();
        EXPECT_EQ(g->waitForTasksComplete(call.call), -1);
        EXPECT_EQ(call.request->_errorCode, c.code);
        EXPECT_TRUE(g->isFailed());
        EXPECT_TRUE(puts().empty());
        // The file was submitted with deleteAfterUpload true, yet it survives the failed task.
        if (!c.staged.empty()) {
            EXPECT_TRUE(std::filesystem::exists(*path));
        }
    }
}

TEST_F(BlockUploadTest, FailedPutReportsTheStoresCodeAndWaitsForTheOthers) {
    auto g = group();
    // Only the middle blocklet of three is refused. The loop below shows that the wait returns
    // only after all three tasks have finished.
    rig.store->controls().Inject({"PUT", "bkt", "data/301-1", "", 403, "AccessDenied", "", 0, 1});
    const std::string bytes = blockSourceBytes(3 * kBlockletSize, 3);
    submitFile(*g, "301", bytes);
    auto call = flushCall();
    EXPECT_EQ(g->waitForTasksComplete(call.call), -1);
    EXPECT_NE(call.request->_errorCode, 0);
    EXPECT_TRUE(g->isFailed());
    // Nothing of the file is still running once the writer hears of the failure.
    for (const auto& [name, task] : g->tasks) EXPECT_TRUE(task->finished.load()) << *name;
    EXPECT_TRUE(std::filesystem::exists(dir / "301-1")) << "the failed blocklet's file stays";
    // The failed flag sticks, also once the blocklet is stored on a second try.
    g->submitTask(stage("301-1", bytes.substr(kBlockletSize, kBlockletSize)), S("301-1"), 0,
                  kBlockletSize, true);
    EXPECT_TRUE(g->isFailed());
}

TEST_F(BlockUploadTest, ResubmittedBlockletLandsLast) {
    auto g = group();
    // The first, partial body is held by the store; the complete one is submitted meanwhile.
    rig.store->controls().Inject({"PUT", "bkt", "data/401-0", "", 0, "", "", scaledMs(500), 1});
    g->submitTask(stage("first", "partial"), S("401-0"), 0, 7, true);
    g->submitTask(stage("second", "partial and complete"), S("401-0"), 0, 20, true);
    ASSERT_EQ(g->waitForTasksComplete(flushCall().call), 0);
    // A resubmitted key replaces its entry in the task map. Reading 20 bytes back shows that the
    // later body is what the store keeps.
    EXPECT_EQ(g->tasks.size(), 1u);
    auto reader = openReader(inode("401", 20));
    readRandomly(*reader, "partial and complete");
    reader->close();
}

TEST_F(BlockUploadTest, BoundOfZeroUploadsOnTheCallersThread) {
    // With a bound of 0, the submitter polls until submitWaitLimit, shortened here to 50 ms, and
    // then runs the upload itself.
    auto g = group("/data", kBlockCompressionNone, "", 0);
    g->submitWaitLimit = milliseconds(50);
    // An empty group has no unfinished tasks, and waiting on it succeeds at once.
    EXPECT_EQ(g->getUnfinishedTasks(), 0);
    EXPECT_EQ(g->waitForTasksComplete(nullptr), 0) << "no tasks: nothing to wait for";
    const auto start = std::chrono::steady_clock::now();
    g->submitTask(stage("501-0", "x"), S("501-0"), 0, 1, true);
    // The task counts itself, so the bound is never met: it ran here, after the wait limit.
    EXPECT_TRUE(g->tasks.begin()->second->finished.load());
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
    EXPECT_EQ(g->getUnfinishedTasks(), 0);
    EXPECT_EQ(puts().size(), 1u);
}

TEST_F(BlockUploadTest, SubmissionOverTheBoundWaitsForAnEarlierUpload) {
    auto g = group("/data", kBlockCompressionNone, "", 2);
    // Every upload is held by the store for a while, so the first two are still running when
    // the third is submitted.
    rig.store->controls().Inject({"PUT", "bkt", "data/L-", "", 0, "", "", scaledMs(300), 3});
    g->submitTask(stage("L-0", "0"), S("L-0"), 0, 1, true);
    g->submitTask(stage("L-1", "1"), S("L-1"), 0, 1, true);
    g->submitTask(stage("L-2", "2"), S("L-2"), 0, 1, true);
    // The third counted itself: it went on only once one of the others had finished.
    EXPECT_TRUE(g->tasks[S("L-0")]->finished.load() || g->tasks[S("L-1")]->finished.load());
    EXPECT_EQ(g->waitForTasksComplete(nullptr), 0);
    EXPECT_EQ(puts().size(), 3u);
}

TEST_F(BlockUploadTest, WaitTimeOutThenLaterWaitJudgesTheTask) {
    auto g = group();
    // The 50 ms limit is far shorter than the 1000 scaled ms that the store holds the PUT, so the
    // first wait gives up.
    g->taskWaitLimit = milliseconds(50);
    rig.store->controls().Inject({"PUT", "bkt", "data/601-0", "", 0, "", "", scaledMs(1000), 1});
    g->submitTask(stage("601-0", "late"), S("601-0"), 0, 4, true);
    auto call = flushCall();
    EXPECT_EQ(g->waitForTasksComplete(call.call), -1);
    EXPECT_EQ(call.request->_errorCode, Group::kWaitTimeoutCode);
    EXPECT_EQ(*call.request->_errorMsg, "Wait upload timeout");
    // Raising the limit lets a later wait, without a call to report on, see the same task finish
    // and judge it as successful.
    g->taskWaitLimit = milliseconds(scaledMs(30000));
    EXPECT_EQ(g->waitForTasksComplete(nullptr), 0);
}

TEST_F(BlockUploadTest, TaskOfAReleasedGroupAborts) {
    auto g = group();
    auto task = std::make_shared<BlockQorUploadTask>(stage("701-0", "x"), S("701-0"), 0, 1,
                                                     kBlockCompressionNone, g, true);
    // After g.reset(), doRun runs a task whose group is gone. It reports kInternalServerError, is
    // not marked finished, signals its waiter and sends nothing.
    g.reset();
    task->doRun();
    EXPECT_EQ(task->errorCode, ErrorCode::kInternalServerError);
    EXPECT_FALSE(task->finished.load());
    EXPECT_FALSE(task->waiter->wait_for(milliseconds(1))) << "the waiter was signalled";
    EXPECT_TRUE(puts().empty());
}

}  // namespace block_upload_test
}  // namespace kestrun::testing
