// LRUCache: recency order, one eviction per insertion, replacement without eviction, removal.

#include "client/lru_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lru_cache_test {

std::vector<int> keys(const LRUCache<int, int>& cache) {
    std::vector<int> out;
    cache.forEach([&](int k, int) { out.push_back(k); });
    return out;
}

TEST(LRUCacheTest, EvictsTheLeastRecentlyUsedAtCapacity100) {
    LRUCache<int, int> cache(100);
    for (int i = 0; i < 100; ++i) cache.internalPut(i, i);
    int v = 0;
    ASSERT_TRUE(cache.get(0, v));     // 0 is now the most recent; 1 the oldest
    EXPECT_FALSE(cache.get(500, v));  // a miss changes nothing
    EXPECT_EQ(cache.size(), 100u);
    cache.internalPut(100, 100);
    EXPECT_EQ(cache.size(), 100u);
    EXPECT_FALSE(cache.contains(1));
    EXPECT_TRUE(cache.contains(0));
    EXPECT_EQ(keys(cache).front(), 100);

    // Replacing a present key in a full cache evicts nothing and makes it the most recent.
    cache.internalPut(2, 42);
    EXPECT_EQ(cache.size(), 100u);
    ASSERT_TRUE(cache.get(2, v));
    EXPECT_EQ(v, 42);
    EXPECT_EQ(keys(cache).front(), 2);
    cache.internalPut(101, 101);  // the oldest now is 3
    EXPECT_FALSE(cache.contains(3));
    EXPECT_TRUE(cache.contains(2));
}

TEST(LRUCacheTest, RemovalKeepsTheOrderOfTheOthers) {
    LRUCache<int, int> cache(5);
    for (int i = 0; i < 5; ++i) cache.internalPut(i, i);
    cache.internalRemove(7);
    EXPECT_EQ(keys(cache), (std::vector<int>{4, 3, 2, 1, 0}));
    cache.internalRemove(2);
    EXPECT_EQ(keys(cache), (std::vector<int>{4, 3, 1, 0}));
    cache.internalPut(9, 9);  // room for one: nothing evicted
    EXPECT_EQ(keys(cache), (std::vector<int>{9, 4, 3, 1, 0}));
}

TEST(LRUCacheTest, AnEvictedSharedValueLivesWithItsHolder) {
    LRUCache<std::string, std::shared_ptr<std::string>> cache(1);
    cache.internalPut("a", std::make_shared<std::string>("held"));
    std::shared_ptr<std::string> held;
    ASSERT_TRUE(cache.get("a", held));
    cache.internalPut("b", std::make_shared<std::string>("other"));
    EXPECT_FALSE(cache.contains("a"));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, "held");
}

}  // namespace lru_cache_test
