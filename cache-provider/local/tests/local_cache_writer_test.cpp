// Round trips through the local cache's writers: pieces written by the on-write and on-read
// writers come back byte for byte through the location fetcher, the sequential reader and the
// random reader; the containers' register records and the refusals of misplaced pieces.

#include <gtest/gtest.h>

#include <filesystem>

#include "cache-provider/local/cache_writer_on_read.h"
#include "cache-provider/local/cache_writer_on_write.h"
#include "cache-provider/local/local_blocklet_cache_reader.h"
#include "cache-provider/local/local_blocklet_location_fetcher.h"
#include "cache-provider/local/local_on_read_cache_writer.h"
#include "cache-provider/local/local_on_write_cache_writer.h"
#include "cache-provider/local/tests/local_cache_rig.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"

namespace local_cache_writer_test {

using namespace kestrun::testing;

// The file read back through a fetcher and a reader: sequentially in 1 MiB reads, and again by
// positional reads of 1 MiB; empty with a failure noted when a blocklet is not cached.
std::string readBack(const std::shared_ptr<LocalStorageManager>& manager, const std::string& fileId,
                     int64_t size, bool random) {
    // The fetcher and the reader share one context, so they see the same inode and file id.
    auto context = rigReadContext(fileId, size);
    LocalBlockletLocationFetcher fetcher(manager, context);
    LocalBlockletCacheReader reader(manager, context);
    std::string out(static_cast<size_t>(size), '\0');
    // The file is walked in groups of 16 blocklets. Each run is handed to the reader together with
    // its first index, which the reader needs to map a blocklet index onto the run.
    for (int64_t first = 0; first < fetcher.blockletCount(); first += 16) {
        auto run = fetcher.getPreReadBlockletLocations(first, false);
        reader.updateLocationInfo(run, first);
        // Each step reads 1 MiB, and at % 8 MiB is the offset inside the blocklet: at 9 MiB, for
        // example, the index is 1 and the offset is 1 MiB. The last read is shortened to what is
        // left of the file.
        for (int64_t at = first * 8 * MiB; at < std::min(size, (first + 16) * 8 * MiB); at += MiB) {
            const int64_t index = at / (8 * MiB);
            const int64_t length = std::min(MiB, size - at);
            auto id = S(fileId + "-" + std::to_string(index));
            // randomRead takes its location straight from the run, at position index - first. read
            // instead finds it through the run given to updateLocationInfo.
            const int rc = random ? reader.randomRead(static_cast<int32_t>(index), id,
                                                      (*run)[static_cast<size_t>(index - first)],
                                                      at % (8 * MiB), length, out.data() + at)
                                  : reader.read(static_cast<int32_t>(index), id, at % (8 * MiB),
                                                length, out.data() + at);
            if (rc != 0) {
                ADD_FAILURE() << "read of " << *id << " at " << at << " failed";
                return std::string();
            }
        }
    }
    // The reader is closed before the fetcher gives up its read locks.
    reader.close();
    fetcher.release();
    return out;
}

// A container counts as unregistered here when it is a regular file whose name has an underscore
// and whose path passes through a /tmp/ directory.
std::vector<std::string> containersIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && e.path().filename().string().find('_') != std::string::npos &&
            e.path().string().find("/tmp/") != std::string::npos) {
            out.push_back(e.path().string());
        }
    }
    return out;
}

// The sizes cover an empty file, a single byte, exactly one blocklet, a short last blocklet, and
// exactly 16 blocklets.
TEST(LocalCacheWriterTest, OnWriteRoundTripsInOneMebibytePieces) {
    const std::vector<int64_t> sizes{0, 1, 8 * MiB, 20 * MiB, 128 * MiB};
    for (const int64_t size : sizes) {
        SCOPED_TRACE(size);
        LocalCacheRig rig;
        const std::string fileId = "w" + std::to_string(size);
        const std::string bytes = rigFileBytes(fileId, size);
        LocalOnWriteCacheWriter writer(rig.manager, rigWriteContext(fileId, size));
        ASSERT_EQ(writer.init(), 0);
        // Pieces are 1 MiB and never marked last, and each carries its offset inside its blocklet.
        for (int64_t at = 0; at < size; at += MiB) {
            const int64_t length = std::min(MiB, size - at);
            const std::string id = fileId + "-" + std::to_string(at / (8 * MiB));
            ASSERT_EQ(writer.write(rigPiece(id, bytes.substr(at, length), false, at % (8 * MiB))),
                      0)
                << at;
        }
        ASSERT_EQ(writer.close(), 0);
        // The count rounds up, and the index just past the last blocklet must not be indexed.
        const int64_t blocklets = (size + 8 * MiB - 1) / (8 * MiB);
        for (int64_t i = 0; i < blocklets; ++i) {
            EXPECT_TRUE(rig.manager->existBlocklet(S(fileId + "-" + std::to_string(i)))) << i;
        }
        EXPECT_FALSE(rig.manager->existBlocklet(S(fileId + "-" + std::to_string(blocklets))));
        // An empty file has no blocklets to read back.
        if (size > 0) {
            EXPECT_EQ(readBack(rig.manager, fileId, size, false), bytes);
            EXPECT_EQ(readBack(rig.manager, fileId, size, true), bytes);
        }
    }
}

TEST(LocalCacheWriterTest, OnWriteRecordsEachBlockletAndHandsOutTheGrowingReplica) {
    LocalCacheRig rig;
    const int64_t size = 20 * MiB;
    const std::string bytes = rigFileBytes("r", size);
    CacheWriterOnWrite writer(rig.manager, rigWriteContext("r", size));
    // No replica is handed out before init.
    EXPECT_EQ(writer.getLocalBlockletReplica(), nullptr);
    ASSERT_EQ(writer.init(), 0);
    for (int64_t at = 0; at < size; at += MiB) {
        ASSERT_EQ(writer.write(rigPiece("r-" + std::to_string(at / (8 * MiB)),
                                        bytes.substr(at, MiB), false)),
                  0);
        // After four 1 MiB pieces of r-0 (at 0 to 3 MiB), the replica covers 4 MiB. A second call
        // with nothing new written returns null.
        if (at == 3 * MiB) {
            auto replica = writer.getLocalBlockletReplica();
            ASSERT_NE(replica, nullptr);
            EXPECT_EQ(replica->length, 4 * MiB);
            EXPECT_EQ(*replica->blockletId, "r-0");
            EXPECT_EQ(writer.getLocalBlockletReplica(), nullptr);  // unchanged
        }
    }
    // Before close only r-0 and r-1 are recorded. r-2, which has 4 MiB written and no piece marked
    // last, shows up only after close.
    auto infos = writer.registerInfos()->getInfos();
    ASSERT_EQ(infos->size(), 2U);
    // The path is taken before close.
    const StringPtr path = writer.containerPath();
    ASSERT_EQ(writer.close(), 0);
    infos = writer.registerInfos()->getInfos();
    ASSERT_EQ(infos->size(), 3U);
    const std::vector<int64_t> lengths{8 * MiB, 8 * MiB, 4 * MiB};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(*(*infos)[i]->getBlockletId(), "r-" + std::to_string(i));
        EXPECT_EQ((*infos)[i]->getSize(), lengths[i]);
        // The thumbnail is the first 100 bytes of each blocklet.
        EXPECT_EQ(*(*infos)[i]->getThumbnail(), bytes.substr(i * 8 * MiB, 100));
    }
    EXPECT_EQ(writer.registerInfos()->getReplicaPolicy(),
              kestrun::protocol::type::LocalReplicaPolicy::LOCAL_TRANSIENT);
    // <data dir>/<tmp>/<first blocklet id>_<milliseconds>, owner-only.
    const std::string name = std::filesystem::path(*path).filename().string();
    // The grandparent of the container is the rig's data directory, and its name starts with the
    // first blocklet id followed by an underscore.
    EXPECT_EQ(name.rfind("r-0_", 0), 0U) << *path;
    EXPECT_EQ(std::filesystem::path(*path).parent_path().parent_path().string(), rig.dataDir());
}

// Slots are 8 MiB. m-1 arriving while m-0 fills only 1 MiB is refused, as is 7 + 2 = 9 MiB of m-0,
// or a piece after a full 8 MiB. Sixteen slots end the container at 128 MiB, so m-15 overrunning
// the last slot is refused too.
TEST(LocalCacheWriterTest, MisplacedPiecesFailTheWriterAndRemoveItsContainer) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int64_t>> pieces;  // id, length; the last is refused
    };
    const std::vector<Case> cases{
        {"a new blocklet inside a slot", {{"m-0", MiB}, {"m-1", MiB}}},
        {"a piece past its slot's end", {{"m-0", 7 * MiB}, {"m-0", 2 * MiB}}},
        {"a blocklet longer than its slot", {{"m-0", 8 * MiB}, {"m-0", MiB}}},
        {"past the container's end",
         {{"m-0", 8 * MiB},
          {"m-1", 8 * MiB},
          {"m-2", 8 * MiB},
          {"m-3", 8 * MiB},
          {"m-4", 8 * MiB},
          {"m-5", 8 * MiB},
          {"m-6", 8 * MiB},
          {"m-7", 8 * MiB},
          {"m-8", 8 * MiB},
          {"m-9", 8 * MiB},
          {"m-10", 8 * MiB},
          {"m-11", 8 * MiB},
          {"m-12", 8 * MiB},
          {"m-13", 8 * MiB},
          {"m-14", 8 * MiB},
          {"m-15", 7 * MiB},
          {"m-15", 2 * MiB}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalCacheRig rig;
        // The file is declared as 200 MiB, so its size never limits the pieces.
        CacheWriterOnWrite writer(rig.manager, rigWriteContext("m", 200 * MiB));
        ASSERT_EQ(writer.init(), 0);
        for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
            ASSERT_EQ(writer.write(
                          rigPiece(c.pieces[i].first, std::string(c.pieces[i].second, 'x'), false)),
                      0);
        }
        EXPECT_EQ(writer.write(rigPiece(c.pieces.back().first,
                                        std::string(c.pieces.back().second, 'y'), false)),
                  -1);
        // After a refusal the writer stays failed: further writes and close return -1, no tmp
        // container is left, and m-0 is not indexed.
        EXPECT_TRUE(writer.failed());
        EXPECT_EQ(writer.write(rigPiece("m-0", "z")), -1);
        EXPECT_EQ(writer.close(), -1);
        EXPECT_TRUE(containersIn(rig.dataDir()).empty());
        EXPECT_FALSE(rig.manager->existBlocklet(S("m-0")));
    }
}

TEST(LocalCacheWriterTest, OnReadRoundTripsWholeBlockletsWithAShortLastOne) {
    LocalCacheRig rig;
    // The last blocklet holds 3 MiB + 5 bytes.
    const int64_t size = 18 * 8 * MiB + 3 * MiB + 5;  // 19 blocklets: two containers
    const std::string bytes = rigFileBytes("o", size);
    LocalOnReadCacheWriter writer(rig.manager, rigWriteContext("o", size));
    // Each blocklet is written whole as a single piece marked last.
    for (int64_t i = 0; i * 8 * MiB < size; ++i) {
        const int64_t at = i * 8 * MiB;
        ASSERT_EQ(writer.write(rigPiece("o-" + std::to_string(i),
                                        bytes.substr(at, std::min(8 * MiB, size - at)))),
                  0);
    }
    // A repeat of an indexed blocklet is skipped.
    EXPECT_EQ(writer.write(rigPiece("o-0", bytes.substr(0, 8 * MiB))), 0);
    EXPECT_EQ(writer.close(), 0);
    EXPECT_EQ(containersIn(rig.dataDir()).size(), 0U);  // registered ones left tmp/
    EXPECT_EQ(readBack(rig.manager, "o", size, false), bytes);
    EXPECT_EQ(readBack(rig.manager, "o", size, true), bytes);
}

// The on-read writer moves its offset to the next 8 MiB slot whatever the blocklet's length is.
// The records keep the real lengths, and a 10-byte blocklet's thumbnail is all 10 bytes.
TEST(LocalCacheWriterTest, OnReadShortBlockletLeavesTheRestOfItsSlotEmpty) {
    LocalCacheRig rig;
    CacheWriterOnRead writer(rig.manager, rigWriteContext("s", 0));
    ASSERT_EQ(writer.init(), 0);
    ASSERT_EQ(writer.write(rigPiece("s-0", std::string(5 * MiB, 'a'))), 0);
    EXPECT_EQ(writer.offset(), 8 * MiB);
    ASSERT_EQ(writer.write(rigPiece("s-1", std::string(10, 'b'))), 0);
    auto infos = writer.registerInfos()->getInfos();
    ASSERT_EQ(infos->size(), 2U);
    EXPECT_EQ((*infos)[0]->getSize(), 5 * MiB);
    EXPECT_EQ((*infos)[1]->getSize(), 10);
    EXPECT_EQ(*(*infos)[1]->getThumbnail(), std::string(10, 'b'));
    EXPECT_EQ(writer.close(), 0);
    // A second close returns 0 as well.
    EXPECT_EQ(writer.close(), 0);
    EXPECT_TRUE(rig.manager->existBlocklet(S("s-1")));
}

// With memoryCache set, the on-write writer refuses both init and write, and the on-read writer
// refuses write but returns 0 from close. No container is created.
TEST(LocalCacheWriterTest, RamCacheContextsAreRefused) {
    LocalCacheRig rig;
    auto context = rigWriteContext("q", MiB);
    context->memoryCache = true;
    LocalOnWriteCacheWriter onWrite(rig.manager, context);
    EXPECT_EQ(onWrite.init(), -1);
    EXPECT_EQ(onWrite.write(rigPiece("q-0", "x")), -1);
    LocalOnReadCacheWriter onRead(rig.manager, context);
    EXPECT_EQ(onRead.write(rigPiece("q-0", "x")), -1);
    EXPECT_EQ(onRead.close(), 0);
    EXPECT_TRUE(containersIn(rig.dataDir()).empty());
}

// d-0 is cached first, so the file of 20 MiB (blocklets 0, 1 and 2) has only 1 and 2 left to
// order. Index 0, the repeat of 1, and 3, 40 and -1, which lie outside the file, all return 0 but
// add nothing.
TEST(LocalCacheWriterTest, DynamicCacheCollectsOrdersForBlockletsNotCached) {
    LocalCacheRig rig;
    auto context = rigWriteContext("d", 20 * MiB);
    context->backendPath = S("qor://bkt/d");
    CacheWriterOnRead cached(rig.manager, context);
    cached.init();
    ASSERT_EQ(cached.write(rigPiece("d-0", std::string(10, 'a'))), 0);
    cached.close();
    LocalOnReadCacheWriter writer(rig.manager, context);
    const std::vector<int32_t> indexes{0, 2, 1, 1, 3, 40, -1};
    for (const int32_t i : indexes) {
        EXPECT_EQ(writer.dynamicCache(i), 0);
    }
    auto orders = writer.dynamicBlocklets();
    ASSERT_NE(orders, nullptr);
    struct Want {
        const char* id;
        int64_t offset;
        int64_t length;
    };
    // A blocklet is ordered once per list.
    const std::vector<Want> want{{"d-2", 16 * MiB, 4 * MiB}, {"d-1", 8 * MiB, 8 * MiB}};
    ASSERT_EQ(orders->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(*(*orders)[i]->blockletId, want[i].id);
        EXPECT_EQ((*orders)[i]->offset, want[i].offset);
        EXPECT_EQ((*orders)[i]->length, want[i].length);
        EXPECT_EQ(*(*orders)[i]->backendPath, "qor://bkt/d");
        EXPECT_EQ((*orders)[i]->opContext, nullptr);  // no request header
    }
}

}  // namespace local_cache_writer_test
