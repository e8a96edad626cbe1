#include "common/file_id_hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace file_id_hash_test {

// Vectors computed outside the project (the reference MurmurHash64A with seed 0xc70f6907).
TEST(FileIdHashTest, KnownVectors) {
    EXPECT_EQ(kestrun::fileIdHash("abc"), 3663726644998027833ULL);
    EXPECT_EQ(kestrun::fileIdHash(""), 6142509188972423790ULL);
    EXPECT_EQ(kestrun::kFileIdHashSeed, 3339675911ULL);
}

// Every tail length and a few whole words: the same values as the standard library's string
// hash on this platform, which cached placements were made with before.
TEST(FileIdHashTest, MatchesTheStandardLibraryStringHash) {
    std::string text;
    for (int n = 0; n < 40; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(kestrun::fileIdHash(text), std::hash<std::string>()(text));
        text.push_back(static_cast<char>(0x80 + n * 7));
    }
    const std::string binary("a\0b\0c\xff", 6);
    EXPECT_EQ(kestrun::fileIdHash(binary), std::hash<std::string>()(binary));
}

TEST(FileIdHashTest, SeedChangesTheResult) {
    EXPECT_NE(kestrun::murmurHash64A("abc", 3, 0), kestrun::fileIdHash("abc"));
}

}  // namespace file_id_hash_test
