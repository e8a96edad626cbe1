// The listing walk over a tree in the local Qor store: depth-first order, whole directories per
// batch, the batch size edge cases, and a failing listing that the walk survives.

#include <gtest/gtest.h>

#include "backend/handle_ctx.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/inode_info.h"
#include "modes/qor/cache_common_writer.h"
#include "modes/qor/cache_list_files_iterator.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/tests/qor_writer_fixture.h"

namespace kestrun::qor_writer_test {
namespace {

// SetUp gives t/ the file f and directories a (x, y) and b, where b holds directory c (z), plus an
// object named empty/.
class ListFilesIteratorTest : public QorWriterFixture {
  protected:
    void SetUp() override {
        QorWriterFixture::SetUp();
        startRuntime();
        for (const char* key : {"t/a/x", "t/a/y", "t/b/c/z", "t/f", "empty/"}) putObject(key);
    }
    void TearDown() override {
        // The listers are static, so a fake installed by one test would otherwise stay in force
        // for the next.
        CacheListFilesIterator::setListers(nullptr, nullptr);
        QorWriterFixture::TearDown();
    }
    // Stores an empty object under the key by opening a writer and closing it without any write.
    void putObject(const std::string& key) {
        CacheCommonWriter writer(root_);
        ASSERT_EQ(writer.init(makeContext(key), std::make_shared<HandleCtx>()), 0);
        auto close = closeCall();
        writer.close(close);
        ASSERT_EQ(resultOf(close).code, 0);
    }
    CacheListFilesIterator walk(const std::string& dir, bool nss = false) {
        return CacheListFilesIterator(root_, S(url(dir)), makeContext(dir)->requestHeader, nss);
    }
    static std::vector<std::string> names(const CacheListFilesIterator::EntryListPtr& batch) {
        std::vector<std::string> out;
        for (const auto& e : *batch) out.push_back(*e->getInode()->getFileName());
        return out;
    }
};

TEST_F(ListFilesIteratorTest, WalksDepthFirstInWholeDirectories) {
    auto it = walk("t/");
    CacheListFilesIterator::EntryListPtr batch;
    ASSERT_EQ(it.nextBatch(0, batch), 0);
    EXPECT_TRUE(batch->empty());
    // A size of 1 still yields all three entries of t/, since a batch takes whole directory
    // listings.
    ASSERT_EQ(it.nextBatch(1, batch), 0);
    // The store lists files before directories.
    EXPECT_EQ(names(batch), (std::vector<std::string>{url("t/f"), url("t/a/"), url("t/b/")}));
    // The last directory of a listing is listed next.
    ASSERT_EQ(it.nextBatch(1, batch), 0);
    EXPECT_EQ(names(batch), std::vector<std::string>{url("t/b/c/")});
    // A size of -1 drains the rest: first t/b/c/ (z), then t/a/ (x, y), the pending directories
    // being taken last found first.
    ASSERT_EQ(it.nextBatch(-1, batch), 0);
    EXPECT_EQ(names(batch), (std::vector<std::string>{url("t/b/c/z"), url("t/a/x"), url("t/a/y")}));
    EXPECT_FALSE(it.hasNext());

    auto empty = walk("empty/");
    ASSERT_EQ(empty.nextBatch(10, batch), 0);
    EXPECT_TRUE(batch->empty());
    EXPECT_FALSE(empty.hasNext());
}

TEST_F(ListFilesIteratorTest, AFailedListingIsReportedAndTheWalkGoesOn) {
    // Root holds directories a and b; b cannot be listed.
    CacheListFilesIterator::setListers(
        [](const std::shared_ptr<LibQorMain>&, const CacheListFilesIterator::RequestHeaderPtr&,
           const StringPtr& dir, CacheListFilesIterator::EntryList& entries) {
            // Builds one entry of the fake listing; in these fakes type 0 marks a directory and 1
            // a file.
            auto entry = [&entries](const std::string& name, bool directory) {
                InodeInfo info;
                info.fileName = S(name);
                info.type = directory ? 0 : 1;
                entries.push_back(info.toFileletStatusProto());
            };
            if (*dir == "root/") {
                entry("root/a/", true);
                entry("root/b/", true);
            } else if (*dir == "root/a/") {
                entry("root/a/file", false);
            } else {
                // Any other directory, here root/b/, fails with code 7.
                return 7;
            }
            return 0;
        },
        nullptr);
    CacheListFilesIterator it(root_, S("root/"), makeContext("x")->requestHeader, false);
    CacheListFilesIterator::EntryListPtr batch;
    // Listing root/ gives a/ and b/; b/ is listed next and fails, so the batch answers -1 yet
    // keeps the two entries already gathered.
    EXPECT_EQ(it.nextBatch(5, batch), -1);
    EXPECT_EQ(names(batch), (std::vector<std::string>{"root/a/", "root/b/"}));
    ASSERT_TRUE(it.hasNext());
    // The failed directory is not retried: the walk moves on to root/a/ and then has nothing left.
    EXPECT_EQ(it.nextBatch(5, batch), 0);
    EXPECT_EQ(names(batch), std::vector<std::string>{"root/a/file"});
    EXPECT_FALSE(it.hasNext());

    // Without a namespace-service listing the walk fails rather than answer nothing.
    auto nss = walk("t/", true);
    // The namespace-service lister is null here, so the walk answers -1 with an empty batch.
    EXPECT_EQ(nss.nextBatch(5, batch), -1);
    EXPECT_TRUE(batch->empty());
}

}  // namespace
}  // namespace kestrun::qor_writer_test
