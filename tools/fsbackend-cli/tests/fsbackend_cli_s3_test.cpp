// fsbackend-cli against moto_server: every command end to end on s3:// URLs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "s3/tests/moto_process.h"
#include "tools/fsbackend-cli/tests/cli_run.h"

namespace {

using fsclitest::cli;
using fsclitest::CliRun;

// moto creates a bucket on a PUT of its name.
bool makeBucket(const std::string& endpoint, const std::string& bucket) {
    const std::string cmd = "curl -sf -X PUT http://" + endpoint + "/" + bucket + " >/dev/null";
    return system(cmd.c_str()) == 0;
}

TEST(FsBackendCliS3, EveryCommand) {
    s3test::MotoProcess moto;
    if (!moto.ready()) GTEST_SKIP() << "moto_server is not available";
    const std::string e = moto.address();
    if (!makeBucket(e, "clib")) GTEST_SKIP() << "curl is not available";
    const std::string keys = "FSBACKEND_ACCESS_KEY_ID=AKIDCLI FSBACKEND_ACCESS_KEY_SECRET=secret";
    auto run = [&](const std::string& args) { return cli(keys, e, args); };

    const std::string file = ::testing::TempDir() + "fsbackend_cli_s3_" + std::to_string(getpid());
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 600; ++i) out << "row " << i << "\n";
    }
    std::ifstream in(file, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});

    ASSERT_EQ(run("put s3://clib/d/one " + file).status, 0);
    CliRun mpu = run("put s3://clib/d/two " + file + " --part-size " +
                     std::to_string(s3test::MotoProcess::kPartMinSize * 2));
    ASSERT_EQ(mpu.status, 0) << mpu.out;
    EXPECT_NE(mpu.err.find("parts "), std::string::npos);
    EXPECT_EQ(run("cat s3://clib/d/two").out, body);
    // An empty object reads as nothing, successfully.
    const std::string empty = file + ".empty";
    std::ofstream(empty, std::ios::binary).close();
    ASSERT_EQ(run("put s3://clib/empty " + empty).status, 0);
    CliRun cat = run("cat s3://clib/empty");
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "");
    std::remove(empty.c_str());
    CliRun ls = run("ls s3://clib/d/");
    EXPECT_NE(ls.out.find("f " + std::to_string(body.size()) + " s3://clib/d/one\n"),
              std::string::npos)
        << ls.out;
    CliRun stat = run("stat s3://clib/d/one --meta");
    EXPECT_NE(stat.out.find("type f\nsize " + std::to_string(body.size())), std::string::npos)
        << stat.out;
    EXPECT_EQ(run("mkdir s3://clib/d/sub/").status, 0);
    EXPECT_EQ(run("du s3://clib/d/").out, std::to_string(2 * body.size()) + " 2 2 s3://clib/d/\n");
    EXPECT_EQ(run("mkdir s3://clib/e/").status, 0);
    EXPECT_EQ(run("mv s3://clib/d/one s3://clib/e/one").status, 0);
    EXPECT_EQ(run("cat s3://clib/e/one").out, body);
    EXPECT_EQ(run("rm s3://clib/d/ --recursive").status, 0);
    CliRun missing = run("stat s3://clib/d/two --meta");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("code 25002"), std::string::npos);
    std::remove(file.c_str());
}

}  // namespace
