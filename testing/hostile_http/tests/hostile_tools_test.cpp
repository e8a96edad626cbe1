// The command-line tools against a peer that answers every request with one hostile reply: each
// (tool command, reply) pair must end in the expected exit code, within a bound on its time, and
// without a crash. Requests time out after one second and are tried twice (--retries 1), so the
// bound of a silent peer is 2 x 1 s + 0.5 s plus start-up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/tests/time_scale.h"
#include "testing/hostile_http/hostile_http_peer.h"
#include "testing/test_paths.h"

namespace {

using kestrun::testing::HostileHttpPeer;
using kestrun::testing::HostileMode;
using kestrun::testing::HostileModeName;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs a shell command line, with its standard error in a file of its own.
ToolRun runCommand(const std::string& command) {
    const std::string errFile =
        ::testing::TempDir() + "hostile_tools_err_" + std::to_string(::getpid());
    ToolRun r;
    const auto start = std::chrono::steady_clock::now();
    FILE* p = popen((command + " 2>" + errFile).c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    std::ifstream err(errFile, std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(err), {});
    std::remove(errFile.c_str());
    return r;
}

class HostileToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "hostile_tools_" + std::to_string(::getpid());
        std::filesystem::create_directories(dir_);
        file_ = dir_ + "/input";
        std::ofstream(file_, std::ios::binary) << "hostile input bytes";
        // The HDFS client takes its request time-out from the configuration folder.
        std::ofstream(dir_ + "/hdfs-site.xml")
            << "<configuration><property><name>dfs.webhdfs.timeout.ms</name><value>" << timeoutMs()
            << "</value></property></configuration>\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static int timeoutMs() { return kestrun::testing::scaledMs(1000); }

    // The command line of a tool run against `address`; {file} stands for a local input file.
    std::string commandLine(const std::string& tool, const std::string& args,
                            const std::string& address) const {
        std::string a = args;
        for (size_t at; (at = a.find("{file}")) != std::string::npos;) a.replace(at, 6, file_);
        for (size_t at; (at = a.find("{peer}")) != std::string::npos;) a.replace(at, 6, address);
        const std::string limits = " --retries 1 --timeout-ms " + std::to_string(timeoutMs());
        if (tool == "qor-cli") {
            return "QOR_ACCESS_KEY_ID=AKID QOR_ACCESS_KEY_SECRET=secret " +
                   std::string(QOR_CLI_PATH) + " --endpoint " + address + limits + " " + a;
        }
        if (tool == "s3-cli") {
            return "AWS_ACCESS_KEY_ID=AKID AWS_SECRET_ACCESS_KEY=secret " +
                   std::string(S3_CLI_PATH) + " --endpoint " + address + " --path-style" + limits +
                   " " + a;
        }
        return "BRIGHTLOOM_CONF_DIR=" + dir_ +
               " FSBACKEND_ACCESS_KEY_ID=AKID FSBACKEND_ACCESS_KEY_SECRET=secret " +
               std::string(FSBACKEND_CLI_PATH) + " --endpoint " + address + " --path-style" +
               limits + " " + a;
    }

    struct Case {
        const char* tool;
        const char* args;
        HostileMode mode;
        int exitCode;
        // What standard error must hold (empty: anything).
        const char* errHas = "";
    };
    void runTable(const std::vector<Case>& cases) const;

    std::string dir_;
    std::string file_;
};

const std::vector<HostileMode> kBroken = {
    HostileMode::kShortBody,      HostileMode::kBadChunk,   HostileMode::kHugeLength,
    HostileMode::kNegativeLength, HostileMode::kHugeHeader, HostileMode::kBadStatusLine,
    HostileMode::kNotHttp,        HostileMode::kSilent,     HostileMode::kEndless503};

// Runs each case against a peer of its own and checks exit code, time, request count and output.
// Two attempts of at most one time-out each and one pause of 0.5 s per request; a command stops
// at its first request that got no answer. Start-up and a loaded machine get the rest.
void HostileToolsTest::runTable(const std::vector<Case>& cases) const {
    const double bound = 2.0 * timeoutMs() / 1000.0 + 0.5 + 4.0 * kestrun::testing::timeScale();
    for (const Case& c : cases) {
        HostileHttpPeer peer(c.mode);
        std::string error;
        ASSERT_TRUE(peer.Start(&error)) << error;
        const ToolRun r = runCommand(commandLine(c.tool, c.args, peer.address()));
        const std::string name =
            std::string(c.tool) + " " + c.args + " against " + HostileModeName(c.mode);
        EXPECT_EQ(r.status, c.exitCode) << name << "\n" << r.out << r.err.substr(0, 2000);
        EXPECT_LT(r.seconds, bound) << name;
        EXPECT_LE(peer.requests(), 40) << name;
        if (*c.errHas) {
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << name << "\n" << r.err;
        }
        // A failed listing prints nothing: no entry shows up, let alone twice.
        if (c.mode == HostileMode::kStuckListing) { EXPECT_EQ(r.out, "") << name; }
        peer.Stop();
    }
}

// Every broken reply fails every reading command of every tool in time.
TEST_F(HostileToolsTest, ReadsAndListingsFailInTime) {
    std::vector<Case> cases;
    for (HostileMode m : kBroken) {
        cases.push_back({"qor-cli", "head b k", m, 1});
        cases.push_back({"qor-cli", "ls b dir/", m, 1});
        cases.push_back({"s3-cli", "head b k", m, 1});
        cases.push_back({"s3-cli", "get b k -", m, 1});
        cases.push_back({"fsbackend-cli", "stat qor://b/dir/k", m, 1});
        cases.push_back({"fsbackend-cli", "ls qor://b/dir/", m, 1});
        cases.push_back({"fsbackend-cli", "du qor://b/dir/", m, 1});
        cases.push_back({"fsbackend-cli", "stat s3://b/dir/k", m, 1});
        cases.push_back({"fsbackend-cli", "ls s3://b/dir/", m, 1});
        cases.push_back({"fsbackend-cli", "du s3://b/dir/", m, 1});
    }
    // Name-node replies that are unusable are named as such, not as an unreachable name node.
    using M = HostileMode;
    const std::vector<std::pair<M, const char*>> hdfs = {
        {M::kShortBody, "shorter than the length it declared"},
        {M::kHugeHeader, "too large to accept"},
        {M::kBadStatusLine, "not a valid HTTP reply"},
        {M::kNotHttp, "not a valid HTTP reply"},
        {M::kSilent, "did not answer in time"},
    };
    for (const auto& [m, text] : hdfs) {
        cases.push_back({"fsbackend-cli", "stat hdfs://alice@{peer}/d/k", m, 1, text});
    }
    // A listing that never moves on: refused, nothing listed twice.
    for (const char* args :
         {"ls qor://b/dir/", "du qor://b/dir/", "ls s3://b/dir/", "du s3://b/dir/"}) {
        cases.push_back({"fsbackend-cli", args, M::kStuckListing, 1, "does not move on"});
    }
    runTable(cases);
}

// Every broken reply fails every changing command in time, and a success status whose body is
// not the result asked for is no success.
TEST_F(HostileToolsTest, WritesAndChangesFailInTime) {
    std::vector<Case> cases;
    for (HostileMode m : kBroken) {
        cases.push_back({"qor-cli", "put b k {file}", m, 1});
        cases.push_back({"qor-cli", "mpu b k {file}", m, 1});
        cases.push_back({"s3-cli", "put b k {file}", m, 1});
        cases.push_back({"fsbackend-cli", "put qor://b/k {file}", m, 1});
        cases.push_back({"fsbackend-cli", "rm qor://b/dir/ --recursive", m, 1});
        cases.push_back({"fsbackend-cli", "mv qor://b/a qor://b/c", m, 1});
        cases.push_back({"fsbackend-cli", "put s3://b/k {file}", m, 1});
    }
    using M = HostileMode;
    for (M m : {M::kBrokenXml, M::kListingBody, M::kError200}) {
        cases.push_back({"qor-cli", "cp b a b c", m, 1});
        cases.push_back({"s3-cli", "cp b a b c", m, 1});
    }
    cases.push_back({"qor-cli", "rm b a c", M::kListingBody, 1});
    cases.push_back({"s3-cli", "rm b a c", M::kListingBody, 1});
    cases.push_back(
        {"fsbackend-cli", "rm s3://b/dir/ --recursive", M::kStuckListing, 1, "does not move on"});
    runTable(cases);
}

// The retry rule itself, counted at the peer: --retries N sends a request N + 1 times; 0 once.
TEST_F(HostileToolsTest, RetriesCountAfterTheFirstAttempt) {
    for (int retries : {0, 1, 3}) {
        for (const char* tool : {"qor-cli", "s3-cli"}) {
            HostileHttpPeer peer(HostileMode::kEndless503);
            std::string error;
            ASSERT_TRUE(peer.Start(&error)) << error;
            std::string line = commandLine(tool, "head b k", peer.address());
            line.replace(line.find("--retries 1"), 11, "--retries " + std::to_string(retries));
            const ToolRun r = runCommand(line);
            EXPECT_EQ(r.status, 1) << tool << " " << retries;
            EXPECT_EQ(peer.requests(), retries + 1) << tool << " " << retries;
            // Pauses of 0.5 s, 1 s, 1.5 s between attempts, none after the last.
            const double pauses = 0.25 * retries * (retries + 1);
            EXPECT_GE(r.seconds, pauses) << tool << " " << retries;
            EXPECT_LT(r.seconds, pauses + 4.0 * kestrun::testing::timeScale())
                << tool << " " << retries;
            peer.Stop();
        }
    }
}

TEST_F(HostileToolsTest, HelpNamesTheTimeOutAndRetryRule) {
    for (const char* tool : {QOR_CLI_PATH, S3_CLI_PATH, FSBACKEND_CLI_PATH}) {
        const ToolRun r = runCommand(std::string(tool) + " --help 2>&1");
        EXPECT_EQ(r.status, 0) << tool;
        const std::string text = r.out + r.err;
        EXPECT_NE(text.find("--retries N"), std::string::npos) << tool;
        EXPECT_NE(text.find("--timeout-ms N"), std::string::npos) << tool;
        EXPECT_NE(text.find("91.5 s"), std::string::npos) << tool;
    }
    for (const char* bad : {"--retries -1", "--retries 11", "--retries x", "--timeout-ms 0"}) {
        const ToolRun r =
            runCommand("QOR_ACCESS_KEY_ID=a QOR_ACCESS_KEY_SECRET=b " + std::string(QOR_CLI_PATH) +
                       " --endpoint 127.0.0.1:1 " + bad + " head b k");
        EXPECT_EQ(r.status, 2) << bad;
    }
}

}  // namespace
