// fsbackend-cli mv across buckets, on qor:// (local Qor store) and s3:// (moto): files and
// directories land in the named bucket and leave nothing in the source, and a move that cannot
// be made is refused with nothing written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "s3/tests/moto_process.h"
#include "testing/qor_store/qor_store_server.h"
#include "tools/fsbackend-cli/tests/cli_run.h"

namespace {

using fsclitest::CliRun;
using CliRunner = std::function<CliRun(const std::string&)>;

struct MoveCase {
    const char* name;
    std::vector<std::string> setup;  // commands run first, "FILE" replaced by a local file
    std::string src;                 // below <scheme>://fbk/
    std::string dst;                 // below <scheme>://obk/
    int status;                      // exit status of the mv
    // Paths that must hold "body" after the move ("fbk/..." or "obk/..."), and paths that must be
    // gone (or never made).
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

const std::vector<MoveCase>& moveCases() {
    static const std::vector<MoveCase> cases = {
        {"file to a new name", {"put fbk/c1/f FILE"}, "c1/f", "c1f", 0, {"obk/c1f"}, {"fbk/c1/f"}},
        {"file into a directory",
         {"put fbk/c2/f FILE", "mkdir obk/c2dir/"},
         "c2/f",
         "c2dir",
         0,
         {"obk/c2dir/f"},
         {"fbk/c2/f"}},
        {"directory to a new name",
         {"mkdir fbk/c3/dd/", "put fbk/c3/dd/a FILE", "mkdir fbk/c3/dd/sub/",
          "put fbk/c3/dd/sub/b FILE"},
         "c3/dd",
         "elsewhere",
         0,
         {"obk/elsewhere/a", "obk/elsewhere/sub/b"},
         {"fbk/c3/dd/a", "fbk/c3/dd/sub/b", "fbk/c3/dd", "fbk/elsewhere/a", "fbk/elsewhere"}},
        // The same key below the source's own name is no subtree of it in another bucket.
        {"directory below its own name in another bucket",
         {"mkdir fbk/c4/", "mkdir fbk/c4/dd/", "put fbk/c4/dd/a FILE", "mkdir obk/c4/",
          "mkdir obk/c4/dd/"},
         "c4/dd",
         "c4/dd/sub",
         0,
         {"obk/c4/dd/sub/a"},
         {"fbk/c4/dd/a", "fbk/c4/dd/sub/a"}},
        {"missing destination parent",
         {"mkdir fbk/c5/", "put fbk/c5/f FILE"},
         "c5/f",
         "nosuch/f",
         1,
         {"fbk/c5/f"},
         {"obk/nosuch/f", "obk/nosuch"}},
        {"destination file exists",
         {"put fbk/c6/f FILE", "put obk/c6f FILE"},
         "c6/f",
         "c6f",
         1,
         {"fbk/c6/f", "obk/c6f"},
         {}},
    };
    return cases;
}

// Runs every case with the scheme's URLs; `file` holds "body".
void runMoveTable(const std::string& scheme, const std::string& file, const CliRunner& run) {
    auto url = [&](const std::string& path) { return scheme + "://" + path; };
    for (const MoveCase& c : moveCases()) {
        SCOPED_TRACE(scheme + ": " + c.name);
        for (std::string step : c.setup) {
            const size_t at = step.find("FILE");
            if (at != std::string::npos) step.replace(at, 4, file);
            const size_t blank = step.find(' ');
            step.insert(blank + 1, scheme + "://");
            CliRun made = run(step);
            ASSERT_EQ(made.status, 0) << step << ": " << made.err;
        }
        CliRun mv = run("mv " + url("fbk/" + c.src) + " " + url("obk/" + c.dst));
        EXPECT_EQ(mv.status, c.status) << mv.err;
        if (c.status != 0) {
            EXPECT_NE(mv.err.find("code "), std::string::npos) << mv.err;
        }
        for (const auto& p : c.present) EXPECT_EQ(run("cat " + url(p)).out, "body") << p;
        for (const auto& p : c.absent) EXPECT_EQ(run("stat " + url(p)).status, 1) << p;
    }
}

std::string bodyFile(const std::string& dir) {
    const std::string file = dir + "/body";
    std::ofstream(file, std::ios::binary) << "body";
    return file;
}

TEST(FsBackendCliMove, AcrossQorBuckets) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsbackend-mv-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    kestrun::testing::QorStoreServerOptions options;
    options.root = dir + "/root";
    auto server = std::make_unique<kestrun::testing::QorStoreServer>(options);
    server->credentials().Put({"MVKEY", "mvsecret", "", 0});
    std::string error;
    ASSERT_TRUE(server->Start(&error)) << error;
    const std::string e = "127.0.0.1:" + std::to_string(server->port());
    const std::string keys = "FSBACKEND_ACCESS_KEY_ID=MVKEY FSBACKEND_ACCESS_KEY_SECRET=mvsecret";
    CliRunner run = [&](const std::string& args) { return fsclitest::cli(keys, e, args); };
    runMoveTable("qor", bodyFile(dir), run);

    // What crossed the wire: the directory's objects were copied by requests addressed to the
    // named bucket, and nothing was ever written under the destination name in the source bucket.
    bool copiedIntoOb = false;
    for (const auto& entry : server->controls().Journal()) {
        if (entry.method == "PUT" && entry.bucket == "obk" && entry.key == "elsewhere/sub/b") {
            copiedIntoOb = !entry.Header("x-qor-copy-source").empty();
        }
        EXPECT_FALSE(entry.bucket == "fbk" && entry.key.rfind("elsewhere", 0) == 0 &&
                     entry.method != "GET" && entry.method != "HEAD")
            << entry.method << " " << entry.key;
    }
    EXPECT_TRUE(copiedIntoOb);
    server.reset();
    std::filesystem::remove_all(dir);
}

TEST(FsBackendCliMove, AcrossS3Buckets) {
    s3test::MotoProcess moto;
    if (!moto.ready()) GTEST_SKIP() << "moto_server is not available";
    const std::string e = moto.address();
    for (const char* bucket : {"fbk", "obk"}) {
        const std::string cmd = "curl -sf -X PUT http://" + e + "/" + bucket + " >/dev/null";
        if (system(cmd.c_str()) != 0) GTEST_SKIP() << "curl is not available";
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsbackend-mv-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    const std::string keys = "FSBACKEND_ACCESS_KEY_ID=AKIDCLI FSBACKEND_ACCESS_KEY_SECRET=secret";
    CliRunner run = [&](const std::string& args) { return fsclitest::cli(keys, e, args); };
    runMoveTable("s3", bodyFile(dir), run);
    std::filesystem::remove_all(dir);
}

}  // namespace
