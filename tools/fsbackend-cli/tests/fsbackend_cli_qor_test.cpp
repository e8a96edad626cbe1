// fsbackend-cli against the local Qor store: every command end to end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/qor_store/qor_store_server.h"
#include "tools/fsbackend-cli/tests/cli_run.h"

namespace {

using fsclitest::cli;
using fsclitest::CliRun;

TEST(FsBackendCliQor, EveryCommand) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsbackend-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    kestrun::testing::QorStoreServerOptions options;
    options.root = dir + "/root";
    auto server = std::make_unique<kestrun::testing::QorStoreServer>(options);
    server->credentials().Put({"CLIKEY", "clisecret", "", 0});
    std::string error;
    ASSERT_TRUE(server->Start(&error)) << error;
    const std::string e = "127.0.0.1:" + std::to_string(server->port());
    const std::string keys = "FSBACKEND_ACCESS_KEY_ID=CLIKEY FSBACKEND_ACCESS_KEY_SECRET=clisecret";
    auto run = [&](const std::string& args) { return cli(keys, e, args); };

    const std::string small = dir + "/small";
    const std::string big = dir + "/big";
    {
        std::ofstream(small, std::ios::binary) << "small body";
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 3000; ++i) out << "line " << i << "\n";
    }
    CliRun put = run("put qor://bkt/d/small " + small);
    ASSERT_EQ(put.status, 0) << put.out;
    EXPECT_NE(put.out.find("etag "), std::string::npos);
    CliRun mpu = run("put qor://bkt/d/big " + big + " --part-size 10000");
    ASSERT_EQ(mpu.status, 0) << mpu.out;
    EXPECT_NE(mpu.err.find("parts 3"), std::string::npos);
    // From standard input, part by part as well.
    CliRun piped = run("put qor://bkt/d/piped - --part-size 10000 < " + big);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.err.find("parts 3"), std::string::npos);
    EXPECT_EQ(run("mkdir qor://bkt/d/sub/").status, 0);

    CliRun ls = run("ls qor://bkt/d/");
    EXPECT_EQ(ls.status, 0);
    EXPECT_NE(ls.out.find("f 10 qor://bkt/d/small\n"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("d 0 qor://bkt/d/sub/\n"), std::string::npos) << ls.out;

    EXPECT_EQ(run("cat qor://bkt/d/small").out, "small body");
    std::ifstream bigIn(big, std::ios::binary);
    const std::string bigBody((std::istreambuf_iterator<char>(bigIn)), {});
    EXPECT_EQ(run("cat qor://bkt/d/big").out, bigBody);
    EXPECT_EQ(run("cat qor://bkt/d/piped").out, bigBody);
    EXPECT_EQ(run("rm qor://bkt/d/piped").status, 0);

    CliRun stat = run("stat qor://bkt/d/small");
    EXPECT_NE(stat.out.find("type f\nsize 10\n"), std::string::npos) << stat.out;
    EXPECT_NE(run("stat qor://bkt/d").out.find("type d\n"), std::string::npos);

    CliRun du = run("du qor://bkt/d/");
    EXPECT_EQ(du.out, std::to_string(10 + bigBody.size()) + " 2 2 qor://bkt/d/\n");

    EXPECT_EQ(run("mkdir qor://bkt/e/").status, 0);
    EXPECT_EQ(run("mv qor://bkt/d/small qor://bkt/e/small").status, 0);
    EXPECT_EQ(run("cat qor://bkt/e/small").out, "small body");
    CliRun gone = run("cat qor://bkt/d/small");
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("code 25002"), std::string::npos) << gone.err;  // not found

    EXPECT_EQ(run("rm qor://bkt/d/").status, 1);  // not empty, not recursive
    EXPECT_EQ(run("rm qor://bkt/d/ --recursive").status, 0);
    EXPECT_EQ(run("stat qor://bkt/d/big").status, 1);

    // User info in a URL never reaches the output, and keys are never read from it.
    CliRun masked = run("stat qor://AK:TOPSECRET@bkt/nothing");
    EXPECT_EQ(masked.status, 1);
    EXPECT_EQ(masked.out.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(masked.err.find("TOPSECRET"), std::string::npos);

    EXPECT_EQ(run("truncate qor://bkt/x").status, 2);
    EXPECT_EQ(cli("", e, "ls qor://bkt/").status, 2);  // no keys
    CliRun other = run("ls ftp://bkt/");
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("code 23000: Filesystem scheme not supported"), std::string::npos);

    server.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
