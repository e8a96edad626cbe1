// The fake-namespace-server program as a child process: start, printed port, the namespace
// table it serves, its credentials file rules and its stop on SIGTERM and SIGINT.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/generated/clt_connect_reply_proto.h"
#include "common/generated/clt_connect_request_proto.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_filelet_status_request_proto.h"
#include "common/generated/nss_next_entry_id_batch_reply_proto.h"
#include "common/generated/nss_next_entry_id_batch_request_proto.h"
#include "testing/fake_services/tests/fake_ns_client.h"
#include "testing/test_paths.h"

namespace kestrun::testing {
namespace {

using namespace nstest;  // NOLINT

std::string programPath() {
    // The program is looked up under the build directory named by KESTRUN_BINARY_DIR.
    return std::string(KESTRUN_BINARY_DIR) + "/testing/fake_services/fake-namespace-server";
}

// The program with stdout on a pipe and stderr in a file; killed and reaped at the end.
class Program {
  public:
    Program(std::vector<std::string> args, const std::string& stderrFile) {
        int fds[2];
        // If the pipe cannot be made, pid_ stays -1 and out_ stays null, so firstLine returns ""
        // and the destructor does nothing.
        if (pipe(fds) != 0) {
            return;
        }
        const std::string path = programPath();
        pid_ = fork();
        // In the child, stdout goes to the pipe's write end and stderr to a truncated file of mode
        // 0600. If that file cannot be opened, stderr is inherited. Both pipe ends are then
        // closed, because stdout already holds a copy of the write end.
        if (pid_ == 0) {
            dup2(fds[1], 1);
            const int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) {
                dup2(err, 2);
            }
            close(fds[0]);
            close(fds[1]);
            // argv[0] is the program path. The other entries point into the by-value copy `args`,
            // which lives until execv.
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // This runs only when execv fails. _exit skips the exit handlers and stdio flushing
            // the child inherited from the test process.
            _exit(127);
        }
        // The parent closes the write end so that reads see end-of-file once the child's stdout
        // closes.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~Program() {
        // A program that waitExit has not reaped is killed with SIGKILL and reaped here, so no
        // child outlives the test.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ != nullptr) {
            fclose(out_);
        }
    }
    std::string firstLine() {
        char buf[512];
        // Reads at most 511 bytes of the first line, keeping its newline. It returns "" at
        // end-of-file or when there is no pipe.
        return out_ != nullptr && fgets(buf, sizeof buf, out_) != nullptr ? buf : "";
    }
    // The exit status, or -1 when the program has not ended within `limit`.
    int waitExit(std::chrono::milliseconds limit) {
        // Polls with WNOHANG every 10 ms. Death by a signal is returned as 128 plus the signal
        // number, so a SIGKILL gives 137.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    FILE* out_ = nullptr;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FakeNamespaceServerProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fake-ns-program-XXXXXX";
        // mkdtemp replaces XXXXXX in place with a unique directory name.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        creds_ = dir_ + "/credentials";
        // The credentials file holds a comment line and then a key and a secret separated by a
        // space. Mode 0600 matters because RefusesBadStarts shows the program refuses files that
        // group or others can read.
        std::ofstream(creds_) << "# demo key\nDEMOKEY demo-s3cr3t\n";
        chmod(creds_.c_str(), 0600);
        stderr_ = dir_ + "/stderr";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::vector<std::string> args() {
        // Port 0 lets the program pick its own port and print it. The second namespace is put in
        // cache mode with ",mode=cache".
        return {"--port",        "0",
                "--namespace",   "ns1=qor://demo.127.0.0.1:9000/vnf",
                "--namespace",   "c1=qor://other.127.0.0.1:9000/,mode=cache",
                "--credentials", creds_,
                "--first-id",    "5000"};
    }

    std::string dir_;
    std::string creds_;
    std::string stderr_;
};

TEST_F(FakeNamespaceServerProgramTest, ServesItsNamespacesAndStopsOnSignals) {
    // The whole scenario runs once per signal, each time against a fresh program.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        Program program(args(), stderr_);
        const std::string line = program.firstLine();
        // rfind with position 0 checks that the line begins with the prefix. On failure, the
        // stderr file is added to the message.
        ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line << readFile(stderr_);
        // The port is read after the last ':'. atoi stops at the trailing newline.
        const int port = std::atoi(line.c_str() + line.rfind(':') + 1);
        ASSERT_GT(port, 0);

        NsClient client;
        ASSERT_TRUE(client.connect("127.0.0.1:" + std::to_string(port)));
        pt::CltConnectRequestProto connect;
        connect.setRequestHeaderData(header());
        Reply r = client.call(1003, *connect.encode());
        ASSERT_EQ(r.code, 0) << r.text;
        // The namespaces come back in --namespace order. The key and secret from the credentials
        // file appear on ns1.
        auto table = pt::CltConnectReplyProto::fromData(S(r.body))->getConfiguration();
        ASSERT_TRUE(table && table->getNamespaces() && table->getNamespaces()->size() == 2);
        auto ns1 = table->getNamespaces()->at(0);
        EXPECT_EQ(*ns1->getUri(), "qor://demo.127.0.0.1:9000/vnf");
        EXPECT_EQ(ns1->getMode(), pt::NamespaceMode::BLOCK_MODE);
        EXPECT_EQ(*ns1->getAccessKey(), "DEMOKEY");
        EXPECT_EQ(*ns1->getAccessSecret(), "demo-s3cr3t");
        EXPECT_EQ(table->getNamespaces()->at(1)->getMode(), pt::NamespaceMode::CACHE_MODE);

        // Ids start at --first-id (the root directory took the first).
        pt::NssNextEntryIdBatchRequestProto ids;
        ids.setRequestHeaderData(header());
        r = client.call(2040, *ids.encode());
        ASSERT_EQ(r.code, 0) << r.text;
        // --first-id is 5000 and the root directory took it, so the first batch starts at "5001".
        EXPECT_EQ(*pt::NssNextEntryIdBatchReplyProto::fromData(S(r.body))->getStartId(), "5001");

        // Creates a file, reads its status for the file id, then finalizes it with size 3.
        ASSERT_EQ(client.call(2003, createRequest("vnf://ns1/f", false)).code, 0);
        r = client.call(2007, pathRequest<pt::NssFileletStatusRequestProto>("vnf://ns1/f"));
        ASSERT_EQ(r.code, 0) << r.text;
        auto inode = pt::NssFileletStatusReplyProto::fromData(S(r.body))->getStatus()->getInode();
        pt::NssFileletFinalizeRequestProto fin;
        fin.setRequestHeaderData(header());
        fin.setPath(S("vnf://ns1/f"));
        fin.setInodeId(inode->getFileId());
        fin.setSize(3);
        EXPECT_EQ(client.call(2010, *fin.encode()).code, 0);
        // A status request on the cache-mode namespace c1 is refused with 23008.
        EXPECT_EQ(
            client.call(2007, pathRequest<pt::NssFileletStatusRequestProto>("vnf://c1/")).code,
            23008);

        ASSERT_EQ(kill(program.pid(), sig), 0);
        // Both SIGTERM and SIGINT must end the program with exit code 0.
        EXPECT_EQ(program.waitExit(std::chrono::seconds(20)), 0);
        EXPECT_EQ(kill(program.pid(), 0), -1);  // reaped: no process is left
        EXPECT_EQ(errno, ESRCH);
        // The secret must never be written to stderr.
        EXPECT_EQ(readFile(stderr_).find("s3cr3t"), std::string::npos);
    }
}

TEST_F(FakeNamespaceServerProgramTest, ARestartedServerStartsAboveTheIdsOfTheRunBefore) {
    uint64_t lastOfFirstRun = 0;
    for (int run = 0; run < 2; ++run) {
        // Without --first-id, the second run must still hand out ids above the first run's last
        // batch.
        Program program({"--port", "0", "--namespace", "ns1=qor://demo.127.0.0.1:9000/vnf"},
                        stderr_);
        const std::string line = program.firstLine();
        ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line << readFile(stderr_);
        NsClient client;
        // "listening on " is 13 characters long, and a length of (last non-newline index - 12)
        // keeps the address without the line ending.
        ASSERT_TRUE(client.connect(line.substr(13, line.find_last_not_of("\r\n") - 12)));
        pt::NssNextEntryIdBatchRequestProto ids;
        ids.setRequestHeaderData(header());
        Reply r = client.call(2040, *ids.encode());
        ASSERT_EQ(r.code, 0) << r.text;
        auto batch = pt::NssNextEntryIdBatchReplyProto::fromData(S(r.body));
        const uint64_t start = std::stoull(*batch->getStartId());
        if (run == 0) {
            // The last id of the batch is start + count - 1. For example, a start of 5001 with a
            // count of 100 ends at 5100.
            lastOfFirstRun = start + static_cast<uint64_t>(batch->getCount()) - 1;
        } else {
            EXPECT_GT(start, lastOfFirstRun);
        }
        ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        EXPECT_EQ(program.waitExit(std::chrono::seconds(20)), 0);
    }
}

TEST_F(FakeNamespaceServerProgramTest, RefusesBadStarts) {
    // Bad credentials files end the program with exit code 1, and bad arguments end it with exit
    // code 2. Each case also checks for a message on stderr.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        mode_t credentialsMode;
        int exitCode;
        const char* message;
    } cases[] = {
        {"group-readable credentials", args(), 0640, 1, "group or others"},
        {"other-readable credentials", args(), 0604, 1, "group or others"},
        {"no port", {"--namespace", "ns1=qor://b/"}, 0600, 2, "--port is required"},
        {"bad namespace", {"--port", "0", "--namespace", "=qor://b/"}, 0600, 2, "bad namespace"},
        {"bad mode", {"--port", "0", "--namespace", "n=qor://b/,mode=x"}, 0600, 2, "bad namespace"},
        {"bad first id", {"--port", "0", "--first-id", "-3"}, 0600, 2, "bad first id"},
        {"missing credentials file",
         {"--port", "0", "--credentials", "/nonexistent/creds"},
         0600,
         1,
         "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mode is set before the start. Only the cases built from args() read creds_, and the
        // others ignore it.
        chmod(creds_.c_str(), c.credentialsMode);
        Program program(c.args, stderr_);
        EXPECT_EQ(program.waitExit(std::chrono::seconds(20)), c.exitCode);
        const std::string err = readFile(stderr_);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Even on a refused start, the secret must not reach stderr.
        EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace kestrun::testing
