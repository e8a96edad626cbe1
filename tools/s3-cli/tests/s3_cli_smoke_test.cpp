// Smoke test of s3-cli against moto_server: make a bucket, put, list, head, get, copy, remove.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "s3/tests/moto_process.h"
#include "testing/test_paths.h"

namespace {

struct CliRun {
    int status = -1;
    std::string out;
};

// Two attempts: moto now and then answers a request with a 500 of its own; missing keys stay
// final at the first attempt.
CliRun cli(const std::string& endpoint, const std::string& args) {
    const std::string cmd = "AWS_ACCESS_KEY_ID=AKIDCLI AWS_SECRET_ACCESS_KEY=secret " +
                            std::string(S3_CLI_PATH) + " --endpoint " + endpoint +
                            " --path-style --retries 2 " + args + " 2>&1";
    CliRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(S3CliSmoke, RoundTripAgainstMoto) {
    s3test::MotoProcess moto;
    if (!moto.ready()) GTEST_SKIP() << "moto_server is not available";
    const std::string e = moto.address();
    // Named per process: test runs of other build folders may share the temp directory.
    const std::string file =
        ::testing::TempDir() + "s3_cli_smoke_input_" + std::to_string(::getpid());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "smoke body";
    }
    EXPECT_EQ(cli(e, "mb smoke").status, 0);
    CliRun put = cli(e, "put smoke dir/one " + file);
    EXPECT_EQ(put.status, 0) << put.out;
    EXPECT_NE(put.out.find("etag "), std::string::npos);
    EXPECT_EQ(cli(e, "cp smoke dir/one smoke dir/two").status, 0);
    CliRun ls = cli(e, "ls smoke dir/");
    EXPECT_EQ(ls.out, "10 dir/one\n10 dir/two\n");
    CliRun head = cli(e, "--sig 2 head smoke dir/two");
    EXPECT_NE(head.out.find("size 10"), std::string::npos) << head.out;
    EXPECT_EQ(cli(e, "get smoke dir/two -").out, "smoke body");
    EXPECT_EQ(cli(e, "rm smoke dir/one dir/two").status, 0);
    EXPECT_EQ(cli(e, "ls smoke dir/").out, "");
    CliRun missing = cli(e, "get smoke dir/one -");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("code 404"), std::string::npos) << missing.out;
    EXPECT_EQ(cli(e, "bogus").status, 2);
    std::remove(file.c_str());
}

}  // namespace
