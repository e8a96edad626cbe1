#include "modes/qor/staging_leftovers.h"

#include <gtest/gtest.h>

#include "backend/qor_op_context.h"
#include "common/dezev_credential_info.h"
#include "common/string_ptr.h"

namespace {

std::shared_ptr<QorOpContext> contextWithKeys(const char* endpoint) {
    auto credential = std::make_shared<DezevCredentialInfo>(S("AKID"), S("the-secret"), S("tok"));
    auto context = std::make_shared<QorOpContext>(credential);
    context->setEndpoint(S(endpoint));
    context->setUseSLD(true);
    return context;
}

TEST(StagingLeftoversTest, RecordNamesTheUploadButNoSecret) {
    auto context = contextWithKeys("store.example:9000");
    const std::string text =
        uploadRecordText("qor://AKID:the-secret@bucket.store.example:9000/dir/f", "UP1", *context);
    EXPECT_EQ(text.find("the-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok"), std::string::npos) << text;
    UploadRecord record;
    ASSERT_TRUE(parseUploadRecord(text, &record)) << text;
    EXPECT_EQ(record.url, "qor://bucket.store.example:9000/dir/f");
    EXPECT_EQ(record.endpoint, "store.example:9000");
    EXPECT_TRUE(record.useSLD);
    EXPECT_FALSE(record.https);
    EXPECT_EQ(record.keyId, "AKID");
    EXPECT_EQ(record.uploadId, "UP1");
}

TEST(StagingLeftoversTest, BrokenRecordsAreRefused) {
    auto context = contextWithKeys("e");
    // A value that would start a line of its own is not written at all.
    EXPECT_EQ(uploadRecordText("qor://b/k\nupload=other", "UP1", *context), "");
    UploadRecord record;
    EXPECT_FALSE(parseUploadRecord("", &record));
    EXPECT_FALSE(parseUploadRecord("url=qor://b/k\n", &record));
    EXPECT_FALSE(parseUploadRecord("upload=UP1\n", &record));
}

}  // namespace
