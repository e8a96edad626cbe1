// The directory walks of the S3 SDK against a store whose listing page says more follows but
// names the marker it started from: the walk fails with "does not move on" instead of repeating
// the page, ending early with a partial listing, or deleting only what it saw.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/dezev_credential_info.h"
#include "s3/call/internal/s3_dir_change_calls.h"
#include "s3/call/internal/s3_file_status_call.h"
#include "s3/call/internal/s3_rename_calls.h"
#include "s3/call/s3_client_factory.h"
#include "s3/call/s3_request_options.h"
#include "s3/common/s3_http_client.h"
#include "s3/tests/scripted_s3_server.h"

namespace {

using s3test::Reply;
using s3test::ScriptedS3Server;

Reply stuckPage() {
    Reply r;
    r.body =
        "<ListBucketResult><Name>b</Name><Prefix>dir/</Prefix><IsTruncated>true</IsTruncated>"
        "<NextMarker>dir/k1</NextMarker><Contents><Key>dir/k1</Key><Size>3</Size>"
        "<ETag>\"e\"</ETag><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>"
        "</ListBucketResult>";
    return r;
}

std::shared_ptr<S3RequestOptions> optionsFor(const ScriptedS3Server& server, const char* keyId) {
    auto options = std::make_shared<S3RequestOptions>(
        S(server.address()), std::make_shared<DezevCredentialInfo>(S(keyId), S("secret"), S("")));
    options->setAuthType(2);
    options->setSecondLevelDomain(true);
    options->setLocation(S("us-east-1"));
    options->setRetryCount(1);
    return options;
}

size_t countMethod(ScriptedS3Server& server, const std::string& method) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method ? 1 : 0;
    return n;
}

TEST(S3StalledListing, DirectoryWalksFail) {
    {
        ScriptedS3Server server;
        server.setDefault(stuckPage());
        S3ListDirInternalCall list(optionsFor(server, "AKIDSTALL1"));
        list.request->setBucket(S("b"));
        list.request->setPath(S("dir/"));
        auto st = list.execute();
        EXPECT_NE(st->code, 0);
        EXPECT_NE(st->message->find("does not move on"), std::string::npos) << *st->message;
        EXPECT_EQ(server.requests().size(), 2u);
    }
    {
        ScriptedS3Server server;
        server.setDefault(stuckPage());
        S3DeleteDirInternalCall del(optionsFor(server, "AKIDSTALL2"));
        del.setBucket(S("b"));
        del.setPath(S("dir/"));
        auto st = del.execute();
        EXPECT_NE(st->code, 0);
        EXPECT_NE(st->message->find("does not move on"), std::string::npos) << *st->message;
        // Nothing deleted on the strength of a partial listing.
        EXPECT_EQ(countMethod(server, "POST") + countMethod(server, "DELETE"), 0u);
    }
    {
        ScriptedS3Server server;
        server.setDefault(stuckPage());
        S3CopyDirInternalCall copy(optionsFor(server, "AKIDSTALL3"));
        copy.setBucket(S("b"));
        copy.setDstBucket(S("b"));
        copy.setSrcPath(S("dir/"));
        copy.setDstPath(S("new/"));
        auto st = copy.execute();
        EXPECT_NE(st->code, 0);
        EXPECT_NE(st->message->find("does not move on"), std::string::npos) << *st->message;
        EXPECT_EQ(countMethod(server, "PUT"), 0u);
    }
}

}  // namespace
