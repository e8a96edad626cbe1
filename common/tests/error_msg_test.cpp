/*
 * Pins the error text table: its size and code range, the exact text of selected codes, and codes
 * with no entry, for which errorMsgOf gives an empty string. It also fixes the reserved namespace
 * and superuser names.
 */
#include "common/error_msg.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(ErrorMsg, HoldsTheFiftyFourCodes) {
    // 54 entries with codes from 22000 to 28000; adding or removing an entry changes this count.
    ASSERT_EQ(ErrorMsg.size(), 54u);
    auto [lo, hi] = std::minmax_element(ErrorMsg.begin(), ErrorMsg.end(),
                                        [](auto& a, auto& b) { return a.first < b.first; });
    EXPECT_EQ(lo->first, 22000);
    EXPECT_EQ(hi->first, 28000);
}

TEST(ErrorMsg, Texts) {
    const std::pair<int32_t, const char*> cases[] = {
        {ErrorCode::kFileExistsAsFile, "File already exists, which is a file"},
        {ErrorCode::kFileExistsAsDirectory, "File already exists, which is a directory"},
        {ErrorCode::kDecompressError, "Decompress error"},
        {ErrorCode::kDestinationIsChildOfSource, "Destination is Children of Source"},
        {ErrorCode::kParentOfDestinationExistsAsFile, "Parent of Destination Exist as File"},
        {ErrorCode::kReplicaNotSufficient,
         "Replica number is not sufficient under current local replica policy"},
        {ErrorCode::kNoPermissionToFile, "Has no permission to the file (or directory)"},
        {ErrorCode::kOperationNotSupported, "operation not supported"},
        {ErrorCode::kInvalidArguments, "Invalid Arguments"},
    };
    for (const auto& [code, text] : cases) {
        // at() throws for a missing code, so each listed code must have an entry, and errorMsgOf
        // must return the same text.
        EXPECT_EQ(ErrorMsg.at(code), text) << code;
        EXPECT_EQ(errorMsgOf(code), text);
    }
}

TEST(ErrorMsg, CodesWithoutDefaultText) {
    for (int32_t code : {0, -1, ErrorCode::kComponentMissing, ErrorCode::kMissingRequestHeader,
                         ErrorCode::kRetriableRpcFirst, 27099, ErrorCode::kNoCredentials, 26006}) {
        EXPECT_EQ(ErrorMsg.count(code), 0u) << code;
        // Codes without an entry, 0 and -1 included, give an empty string from errorMsgOf instead
        // of failing.
        EXPECT_EQ(errorMsgOf(code), "");
    }
    EXPECT_TRUE(ErrorCode::isRetriableRpcError(27042));
    EXPECT_FALSE(ErrorCode::isRetriableRpcError(27100));
}

TEST(ErrorMsg, ReservedNames) {
    EXPECT_EQ(*CACHE_MODE_NS_NAME, "cache_ns");
    EXPECT_EQ(*HDFS_NS_NAME, "hdfs_ns");
    EXPECT_EQ(*UNKNOWN_NS_NAME, "unknown_ns");
    EXPECT_EQ(*EMPTY_NS_NAME, "empty_ns");
    EXPECT_EQ(*kSuperUser, "hadoop");
}
