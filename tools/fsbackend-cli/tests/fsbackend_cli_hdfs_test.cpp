// fsbackend-cli against the local WebHDFS server: every command over hdfs:// URLs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/webhdfs/webhdfs_server.h"
#include "tools/fsbackend-cli/tests/cli_run.h"

namespace {

using fsclitest::cli;
using fsclitest::CliRun;

TEST(FsBackendCliHdfs, EveryCommand) {
    hdfs_test::WebHdfsServer server;
    const std::string root = "hdfs://alice@" + server.address();
    auto run = [&](const std::string& args) { return cli("", "unused", args); };

    // The input sits beside the server's root, so it never appears among the served files.
    const std::string local = server.root() + "/../" + std::to_string(getpid()) + "-cli-input";
    std::string body;
    // About 5.9 MB, more than kHdfsPiece (4 MiB), so put writes it in two pieces.
    for (int i = 0; i < 500000; ++i) body += "line " + std::to_string(i) + "\n";
    std::ofstream(local, std::ios::binary) << body;

    EXPECT_EQ(run("mkdir " + root + "/d").status, 0);
    CliRun put = run("put " + root + "/d/big " + local);
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.out, "size " + std::to_string(body.size()) + "\n");
    EXPECT_EQ(server.readFile("d/big"), body);
    // The second put fails with status 1 and code 23013, leaving the first file as it was.
    CliRun again = run("put " + root + "/d/big " + local);  // never overwritten
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("code 23013"), std::string::npos) << again.err;

    CliRun cat = run("cat " + root + "/d/big");
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == body);  // several pieces: larger than one read

    CliRun ls = run("ls " + root + "/d");
    // displayUrl masks the user as *** in the listing.
    EXPECT_EQ(ls.out,
              "f " + std::to_string(body.size()) + " hdfs://***@" + server.address() + "/d/big\n");
    CliRun stat = run("stat " + root + "/d");
    EXPECT_NE(stat.out.find("type d\n"), std::string::npos) << stat.out;
    CliRun du = run("du " + root + "/");
    EXPECT_EQ(du.status, 0);
    // du's first field is the total file size.
    EXPECT_EQ(du.out.substr(0, du.out.find(' ')), std::to_string(body.size()));

    EXPECT_EQ(run("mv " + root + "/d/big " + root + "/d/moved").status, 0);
    EXPECT_EQ(server.readFile("d/moved"), body);
    CliRun gone = run("stat " + root + "/d/big");
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("code 25002"), std::string::npos) << gone.err;
    // A rename the name node refuses is reported, not passed off as done.
    EXPECT_EQ(run("mv " + root + "/d/big " + root + "/d/other").status, 1);

    EXPECT_EQ(run("rm " + root + "/d").status, 1);  // not empty, not recursive
    EXPECT_EQ(run("rm " + root + "/d --recursive").status, 0);
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/d"));
    EXPECT_EQ(run("rm " + root + "/d").status, 1);  // nothing deleted
    // The path with ".." is refused with status 1.
    EXPECT_EQ(run("ls " + root + "/d/../etc").status, 1);
    std::filesystem::remove(local);
}

}  // namespace
