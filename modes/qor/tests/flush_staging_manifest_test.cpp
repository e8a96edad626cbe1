// The staging manifest: its exact text (golden), the getters' answers on absent members, and a
// round trip through the parser.

#include <gtest/gtest.h>

#include "common/json_data.h"
#include "modes/qor/flush_staging_manifest.h"

namespace {

// What a writer records over three flushes: a partition of part 1; then part 1 uploaded with the
// upload started and a partition of part 2; then a second partition of part 2.
FlushStagingManifest historyOfThreeFlushes() {
    FlushStagingManifest m(std::make_shared<JsonData>());
    m.setPartPartitionPath(S("1"), S("1"), S("/stage/data/a.txt/1-1"));
    m.setFlushPartId(S("1"));
    m.setCheckSum(S("11051210869376104954"));
    m.setPartEtag(S("1"), S("0f343b0931126a20f133d67c2b018a3b"));
    m.setUploadId(S("u-42"));
    m.setPartPartitionPath(S("2"), S("1"), S("/stage/data/a.txt/2-1"));
    m.setFlushPartId(S("2"));
    m.setCheckSum(S("42"));
    m.setPartPartitionPath(S("2"), S("2"), S("/stage/data/a.txt/2-2"));
    m.setCheckSum(S("7"));
    return m;
}

TEST(FlushStagingManifestTest, GoldenTextKeepsFirstSetOrderEscapesSlashesAndQuotesNumbers) {
    const std::string golden = R"({
    "parts": {
        "1": {
            "partId": "1",
            "etag": "0f343b0931126a20f133d67c2b018a3b"
        },
        "2": {
            "partitions": {
                "1": "\/stage\/data\/a.txt\/2-1",
                "2": "\/stage\/data\/a.txt\/2-2"
            }
        }
    },
    "flushPartId": "2",
    "crc": "7",
    "uploadId": "u-42"
}
)";
    EXPECT_EQ(*historyOfThreeFlushes().toString(), golden);
}

TEST(FlushStagingManifestTest, EmptyFlushAndRoundTrip) {
    FlushStagingManifest first(std::make_shared<JsonData>());
    first.setFlushPartId(S("0"));
    first.setCheckSum(S("0"));
    EXPECT_EQ(*first.toString(), "{\n    \"flushPartId\": \"0\",\n    \"crc\": \"0\"\n}\n");
    EXPECT_EQ(*first.getUploadId(), "");
    EXPECT_EQ(first.getPartEtag(S("1")), nullptr);
    EXPECT_EQ(first.getPartPartitionPath(S("1"), S("1")), nullptr);
    EXPECT_EQ(first.getParts(), nullptr);

    auto parsed = std::make_shared<JsonData>();
    parsed->setJson(*historyOfThreeFlushes().toString());
    FlushStagingManifest read(parsed);
    EXPECT_EQ(*read.getUploadId(), "u-42");
    EXPECT_EQ(*read.getFlushPartId(), "2");
    EXPECT_EQ(*read.getCheckSum(), "7");
    EXPECT_EQ(*read.getPartEtag(S("1")), "0f343b0931126a20f133d67c2b018a3b");
    // An uploaded part has no partitions left; a part in progress has no ETag.
    EXPECT_EQ(read.getPartitions(S("1")), nullptr);
    EXPECT_EQ(*read.getPartEtag(S("2")), "");
    EXPECT_EQ(*read.getPartPartitionPath(S("2"), S("2")), "/stage/data/a.txt/2-2");
    EXPECT_EQ(*read.getPartPartitionPath(S("2"), S("3")), "");
    EXPECT_EQ(read.getPart(S("3")), nullptr);

    // Getters hand out copies.
    auto copy = read.getParts();
    copy->put("9.etag", "x");
    EXPECT_EQ(read.getPart(S("9")), nullptr);
    // Recording a partition keeps the part's other keys.
    read.setPartPartitionPath(S("1"), S("1"), S("/p"));
    EXPECT_EQ(*read.getPartEtag(S("1")), "0f343b0931126a20f133d67c2b018a3b");
    EXPECT_EQ(*read.getPartPartitionPath(S("1"), S("1")), "/p");
}

}  // namespace
