/*
 * Tests RocksDb against a fresh store in a temporary directory for each fixture test, and
 * RocksdbLogger on its own. The fixture's SetUp opens a store named "localpart" and fails the test
 * if init does not return 0. The tests cover absent versus empty values, prefix listing with
 * continuation keys, batch order, half-open range listing and removal, store destruction, an open
 * failure, and the logger's line format and rotation.
 */
#include "common/rocksdb/rocks_db.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/rocksdb/rocksdb_logger.h"
#include "common/tests/temp_dir.h"

namespace {

using kestrun::testing::TempDir;

// Wraps a literal as a StringPtr, the key and value type of the RocksDb calls.
StringPtr s(const std::string& text) { return std::make_shared<std::string>(text); }

class RocksDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = std::make_shared<RocksDb>(s(dir_.str()), "localpart", 1 << 20, false);
        ASSERT_EQ(db_->init(), 0);
    }
    TempDir dir_;
    std::shared_ptr<RocksDb> db_;
};

TEST_F(RocksDbTest, GetTellsAbsentFromEmpty) {
    StringPtr value;
    // A missing key still returns 0 but leaves the value null, while a stored empty value comes
    // back as a non-null empty string, so callers tell the cases apart by the pointer.
    EXPECT_EQ(db_->get(s("k"), value), 0);
    EXPECT_EQ(value, nullptr);
    ASSERT_TRUE(db_->put(s("k"), s("")));
    EXPECT_EQ(db_->get(s("k"), value), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(value->empty());
    EXPECT_TRUE(db_->exist(s("k")));
    EXPECT_FALSE(db_->exist(s("other")));
    EXPECT_TRUE(db_->rmkey(s("k")));
    EXPECT_TRUE(db_->rmkey(s("k")));  // absent counts as deleted
    EXPECT_FALSE(db_->exist(s("k")));
}

TEST_F(RocksDbTest, ListPagesByPrefixWithContinuationKey) {
    char key[32];
    for (int i = 0; i < 1500; ++i) {
        // Zero-padding to five digits makes byte order match numeric order, so the first page of
        // 1000 ends at "LB_00999" and the next key is "LB_01000".
        snprintf(key, sizeof(key), "LB_%05d", i);
        ASSERT_TRUE(db_->put(s(key), s(std::to_string(i))));
    }
    // Keys just before and after the prefix check that the listing stops at the prefix boundary on
    // both sides.
    ASSERT_TRUE(db_->put(s("LA_before"), s("x")));
    ASSERT_TRUE(db_->put(s("LC_after"), s("x")));

    StringPtrList keys, values;
    StringPtr next;
    // A null start key lists from the first match; next receives the key the following page starts
    // at.
    db_->list(s("LB_"), keys, values, 1000, nullptr, next);
    ASSERT_EQ(keys.size(), 1000u);
    EXPECT_EQ(*keys.front(), "LB_00000");
    EXPECT_EQ(*values[999], "999");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(*next, "LB_01000");

    StringPtrList keys2, values2;
    // next is passed as both the start key and the output; the second page takes the last 500
    // keys, so next comes back null.
    db_->list(s("LB_"), keys2, values2, 1000, next, next);
    ASSERT_EQ(keys2.size(), 500u);
    EXPECT_EQ(*keys2.front(), "LB_01000");
    EXPECT_EQ(next, nullptr);

    // A list that already holds `limit` entries takes nothing and points at the first match.
    db_->list(s("LB_"), keys2, values2, 500, s(""), next);
    EXPECT_EQ(keys2.size(), 500u);
    ASSERT_NE(next, nullptr);
    // An empty start key behaves like a null one and points at the first key with the prefix.
    EXPECT_EQ(*next, "LB_00000");

    StringPtrList all, allValues;
    // kNoLimit with no continuation argument returns all 1500 matches in one call.
    db_->list(s("LB_"), all, allValues, RocksDb::kNoLimit);
    EXPECT_EQ(all.size(), 1500u);
    EXPECT_EQ(db_->count(s("LB_")), 1500u);
    EXPECT_EQ(db_->count(s("LZ_")), 0u);
}

TEST_F(RocksDbTest, BatchAppliesPutsThenDeletesThenMerges) {
    ASSERT_TRUE(db_->put(s("gone"), s("old")));
    auto puts = std::make_shared<StringPtrMap>();
    (*puts)[s("both")] = s("v");
    (*puts)[s("kept")] = s("v");
    auto deletes = std::make_shared<StringPtrList>(StringPtrList{s("both"), s("gone")});
    // "both" is put and deleted in the same batch and ends absent, so deletes are applied after
    // puts.
    ASSERT_TRUE(db_->writeBatch(deletes, puts, nullptr));
    EXPECT_FALSE(db_->exist(s("both")));
    EXPECT_FALSE(db_->exist(s("gone")));
    EXPECT_TRUE(db_->exist(s("kept")));
    // Three null arguments make an empty batch that still reports success.
    EXPECT_TRUE(db_->writeBatch(nullptr, nullptr, nullptr));
}

TEST_F(RocksDbTest, RangeRemovalAndRangeListings) {
    for (const char* k : {"a", "ab", "b", "c"}) {
        ASSERT_TRUE(db_->put(s(k), s(k)));
    }
    StringPtrMapPtr map;
    // The range is half-open: [a, b) holds "a" and "ab" but not "b".
    EXPECT_TRUE(db_->listKeys(s("a"), s("b"), map));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), 2u);
    StringPtrMapPtr none;
    // An empty end key yields an empty but non-null map.
    db_->listKeys(s("a"), s(""), none);
    EXPECT_TRUE(none->empty());

    StringPtrMapPtr batch;
    auto next = s("");
    bool more = false;
    // Empty begin and end keys with a batch size of 3 take "a", "ab" and "b"; more is set, and
    // next is "c", the first key not taken.
    db_->listKeysWithBatch(s(""), s(""), batch, 3, next, more);
    EXPECT_TRUE(more);
    EXPECT_EQ(*next, "c");
    EXPECT_EQ(batch->size(), 3u);

    // rmKeys uses the same half-open range, so "b" survives.
    ASSERT_TRUE(db_->rmKeys(s("a"), s("b")));
    EXPECT_FALSE(db_->exist(s("a")));
    EXPECT_FALSE(db_->exist(s("ab")));
    EXPECT_TRUE(db_->exist(s("b")));
}

TEST_F(RocksDbTest, DestroyRemovesTheStoreFiles) {
    ASSERT_TRUE(db_->put(s("k"), s("v")));
    const std::string full = *db_->getFullPath();
    EXPECT_TRUE(std::filesystem::exists(full + "/CURRENT"));
    // A second destroyDb, and one on a store that was never initialised, both succeed.
    EXPECT_TRUE(db_->destroyDb());
    EXPECT_FALSE(std::filesystem::exists(full + "/CURRENT"));
    EXPECT_TRUE(db_->destroyDb());
    RocksDb never(s(dir_.str()), "never", 1 << 20, false);
    EXPECT_TRUE(never.destroyDb());
}

TEST(RocksDbOpenTest, InitFailsOnAPathThatIsAFile) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    RocksDb db(s(dir / "file"), "localpart", 1 << 20, false);
    // init returns -1 when the store path names a regular file.
    EXPECT_EQ(db.init(), -1);
}

// Builds a va_list so the test can call the va_list overload of Logv directly.
void logWith(RocksdbLogger& logger, rocksdb::InfoLogLevel level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    logger.Logv(level, format, ap);
    va_end(ap);
}

TEST(RocksdbLoggerTest, LinesCarryLevelStoreNameAndText) {
    RocksdbLogger logger(s("localpart"));
    logWith(logger, rocksdb::WARN_LEVEL, "x=%d", 5);
    logWith(logger, rocksdb::INFO_LEVEL, "plain %s", "line");
    // DEBUG is below the logger's default INFO level, so only two lines reach the buffer.
    logWith(logger, rocksdb::DEBUG_LEVEL, "dropped");
    std::string text = logger.bufferedText();
    ASSERT_EQ(text.size() > 0, true);
    // The first character of a line is the level initial from the time prefix.
    EXPECT_EQ(text[0], 'W');
    EXPECT_NE(text.find("[ localpart ] [WARN] x=5\n"), std::string::npos);
    EXPECT_NE(text.find("[ localpart ] plain line\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(RocksdbLoggerTest, FlushAppendsAndRotatesAboveTheLimit) {
    TempDir dir;
    const std::string file = dir / "localpart-rocksdb.log";
    RocksdbLogger logger(s("localpart"));
    { std::ofstream out(file); }
    // The file starts at exactly kRotateSize, the size at which rotation does not yet happen.
    std::filesystem::resize_file(file, RocksdbLogger::kRotateSize);
    logWith(logger, rocksdb::INFO_LEVEL, "one");
    logger.flushTo(dir.str());
    EXPECT_FALSE(std::filesystem::exists(file + ".1"));  // exactly 64 MiB appends
    EXPECT_GT(std::filesystem::file_size(file), RocksdbLogger::kRotateSize);
    logWith(logger, rocksdb::INFO_LEVEL, "two");
    // After the first append the file is over the limit, so this flush renames it to ".1" and the
    // new file holds only "two".
    logger.flushTo(dir.str());
    EXPECT_TRUE(std::filesystem::exists(file + ".1"));
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(content.find("two"), std::string::npos);
    EXPECT_EQ(content.find("one"), std::string::npos);
    EXPECT_TRUE(logger.bufferedText().empty());
}

}  // namespace
