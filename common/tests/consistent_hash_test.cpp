/*
 * Checks the ring's placement rule against a slow reference. Each node contributes points hashed
 * from its name plus "__0", "__1" and so on, and a key belongs to the node of the first point
 * strictly above the key's hash. A hash above every point wraps to the smallest point. ownerByWalk
 * recomputes that owner by a linear scan of the ordered pointMap, and ringOf builds a ring with
 * the default point count. The tests compare choice_one_node and get_node with the scan, covering
 * exact hits, wraparound and the empty ring.
 */
#include "common/consistent_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace consistent_hash_test {

// The owner as the ring is defined: the node of the smallest point strictly above the key's
// hash, walking the points upward; wrapping to the smallest point.
std::string ownerByWalk(const chef::consistent_hash& ring, const std::string& key) {
    const uint64_t h = chef::consistent_hash::hash(key);
    // Iteration runs in ascending point order, so the first point above h is the owner; a key
    // hashing exactly onto a point skips it because the comparison is strict.
    for (const auto& [point, node] : ring.pointMap) {
        if (point > h) return node;
    }
    // Reached only when h is at or above the largest point; the ring must be non-empty here, since
    // begin() of an empty map cannot be dereferenced.
    return ring.pointMap.begin()->second;
}

chef::consistent_hash ringOf(const std::vector<std::string>& names) {
    chef::consistent_hash ring;
    // Adding a name twice leaves one node with one set of points, as the duplicate case in
    // RingTable checks.
    for (const auto& n : names) ring.add_node(n);
    return ring;
}

}  // namespace consistent_hash_test

using consistent_hash_test::ownerByWalk;
using consistent_hash_test::ringOf;

TEST(SliceletRingTest, HashVectors) {
    // Computed outside the project (the 64-bit runtime string hash with seed 0xc70f6907).
    EXPECT_EQ(chef::consistent_hash::hash("abc"), 3663726644998027833ULL);
    EXPECT_EQ(chef::consistent_hash::hash(""), 6142509188972423790ULL);
}

TEST(SliceletRingTest, RingTable) {
    struct Case {
        const char* name;
        std::vector<std::string> nodes;
        size_t nodeCount;
        size_t pointCount;
    };
    const std::vector<Case> cases = {
        {"one node", {"10.0.0.1:9000"}, 1, 3},
        {"b, a, a: duplicates fall out", {"b", "a", "a"}, 2, 6},
        {"an empty name is a node", {"", "x"}, 2, 6},
        {"three nodes", {"n1:1", "n2:1", "n3:1"}, 3, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ring = ringOf(c.nodes);
        EXPECT_EQ(ring.nodeSet.size(), c.nodeCount);
        // Three points per node by default: two distinct names give 6, so a duplicate add or a
        // dropped empty name would show up in this count.
        EXPECT_EQ(ring.pointMap.size(), c.pointCount);
        // Every node owns exactly the hashes of name__0..name__2.
        for (const auto& n : ring.nodeSet) {
            for (int i = 0; i < 3; ++i) {
                // Finding every point under its own node also shows that no two points collided
                // and overwrote each other's owner.
                const auto it = ring.pointMap.find(
                    chef::consistent_hash::hash(n + "__" + std::to_string(i)));
                ASSERT_NE(it, ring.pointMap.end()) << n << "__" << i;
                EXPECT_EQ(it->second, n);
            }
        }
        // Keys spread and land where the upward walk says.
        for (int k = 0; k < 200; ++k) {
            const std::string key = "/dir/file-" + std::to_string(k);
            // The sentinel is overwritten only on success, so a call that wrote nothing would fail
            // the comparison with the walk.
            std::string node = "untouched";
            ASSERT_TRUE(ring.choice_one_node(key, node));
            EXPECT_EQ(node, ownerByWalk(ring, key)) << key;
            EXPECT_EQ(ring.get_node(key), node);
            // With a single node every key lands on that node, whether or not it wraps.
            if (c.nodeCount == 1) {
                EXPECT_EQ(node, c.nodes[0]);
            }
        }
    }
}

TEST(SliceletRingTest, KeyEqualToAPointBelongsToTheNextPoint) {
    const auto ring = ringOf({"a", "b", "c"});
    // "a__1" hashes exactly to one of a's points.
    const uint64_t h = chef::consistent_hash::hash("a__1");
    auto it = ring.pointMap.find(h);
    ASSERT_NE(it, ring.pointMap.end());
    // The owner is the node of the point after the hit, or of the smallest point when the hit is
    // the largest.
    auto next = std::next(it);
    const std::string expected =
        next == ring.pointMap.end() ? ring.pointMap.begin()->second : next->second;
    std::string node;
    ASSERT_TRUE(ring.choice_one_node("a__1", node));
    EXPECT_EQ(node, expected);
    EXPECT_EQ(node, ownerByWalk(ring, "a__1"));
}

TEST(SliceletRingTest, KeyAboveEveryPointWrapsToTheSmallest) {
    const auto ring = ringOf({"a", "b", "c"});
    const uint64_t top = ring.pointMap.rbegin()->first;
    bool found = false;
    // Keys are tried until one hashes above the largest point; found guards against a run that
    // never reached the wrap case.
    for (int i = 0; i < 100000 && !found; ++i) {
        const std::string key = "wrap" + std::to_string(i);
        if (chef::consistent_hash::hash(key) > top) {
            found = true;
            std::string node;
            ASSERT_TRUE(ring.choice_one_node(key, node));
            EXPECT_EQ(node, ring.pointMap.begin()->second) << key;
        }
    }
    EXPECT_TRUE(found);
}

TEST(SliceletRingTest, EmptyRingLeavesTheResultUntouched) {
    chef::consistent_hash ring;
    std::string node = "before";
    // On an empty ring the out parameter keeps its old value, and get_node falls back to an empty
    // string.
    EXPECT_FALSE(ring.choice_one_node("/any", node));
    EXPECT_EQ(node, "before");
    EXPECT_EQ(ring.get_node("/any"), "");
    EXPECT_TRUE(ring.empty());
}

TEST(SliceletRingTest, PointsPerNodeStaysAChoiceOfTheCaller) {
    // The local cache's partition ring keeps 10 points per node.
    chef::consistent_hash ring(10);
    ring.add_node("/data/a");
    ring.add_node("/data/b");
    // Two nodes at 10 points each give 20 points, while a default-built ring keeps 3 per node.
    EXPECT_EQ(ring.pointMap.size(), 20u);
    EXPECT_EQ(ring.pointsPerNode(), 10);
    EXPECT_EQ(chef::consistent_hash().pointsPerNode(), 3);
}
