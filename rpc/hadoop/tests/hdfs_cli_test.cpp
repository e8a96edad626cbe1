// The Hadoop IPC server against a real Hadoop client: Debian's hdfs-cli (`hdfs`, a Go HDFS
// client) lists, stats and removes paths of a small NameNode service, and its error messages show
// that the exception classes of failed calls reached it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hadoop_test_services.h"
#include "rpc/hadoop/hadoop_rpc_protocol.h"
#include "rpc/server.h"

extern char** environ;

namespace rpc::hadoop_test {
namespace {

constexpr const char* kHdfs = "/usr/bin/hdfs";

struct RunResult {
    // Stays -1 if the spawn fails or the child ends by a signal.
    int exit_code = -1;
    std::string output;  // stdout and stderr
};

// Runs hdfs with the NameNode address and user in its environment, bounded by `timeout`.
RunResult RunHdfs(int port, const std::vector<std::string>& args) {
    // timeout kills hdfs after 20 seconds and then exits with 124, so a hung client fails the test
    // instead of blocking it.
    std::vector<std::string> argv_s = {"/usr/bin/timeout", "20", kHdfs};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The whole environment is replaced: HADOOP_USER_NAME sets the user the services record, a
    // nonexistent HADOOP_CONF_DIR keeps local configuration out, and TZ=UTC fixes the dates in
    // long listings.
    std::vector<std::string> env_s = {"HADOOP_NAMENODE=127.0.0.1:" + std::to_string(port),
                                      "HADOOP_USER_NAME=alice", "PATH=/usr/bin:/bin",
                                      "HADOOP_CONF_DIR=/nonexistent", "TZ=UTC"};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // Both ends are close-on-exec; dup2 onto descriptors 1 and 2 clears that flag on the copies,
    // so the child keeps only its stdout and stderr.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = -1;
    RunResult r;
    // posix_spawn does not search PATH, so argv[0] must be an absolute path.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed, or read would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        r.output = "spawn failed";
        return r;
    }
    // The pipe is drained before waitpid, so a child with much output cannot block on a full pipe.
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class HdfsCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(kHdfs, X_OK), 0) << "hdfs-cli is not installed (scripts/install-deps.sh)";
        // Protocol and service must be in place before Start; port 0 lets the system pick a free
        // port, read back from listen_address.
        policy::RegisterHadoopRpcProtocol();
        ASSERT_EQ(server_.AddService(&namenode_, SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
        port_ = server_.listen_address().port;
    }

    RunResult Run(const std::vector<std::string>& args) { return RunHdfs(port_, args); }

    // Declared before server_, so the service is destroyed only after the server that calls it.
    NamenodeService namenode_;
    Server server_;
    int port_ = 0;
};

TEST_F(HdfsCliTest, ListsADirectory) {
    RunResult r = Run({"ls", "/dir"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "a.txt\nb.txt\n");
    auto seen = namenode_.seen();
    // The client stats the path before listing it; every call carries the user from
    // HADOOP_USER_NAME.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "getFileInfo");
    EXPECT_EQ(seen[0].src, "/dir");
    EXPECT_EQ(seen.back().method, "getListing");
    for (const auto& s : seen) EXPECT_EQ(s.user, "alice") << s.method;
}

TEST_F(HdfsCliTest, LongListingShowsModesOwnersAndSizes) {
    RunResult r = Run({"ls", "-l", "/dir"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Modes come from the perm bits 0644, and the date from the fixed modification time under
    // TZ=UTC.
    EXPECT_EQ(r.output,
              "-rw-r--r-- alice  staff  5 Nov 14 2023 a.txt\n"
              "-rw-r--r-- alice  staff  7 Nov 14 2023 b.txt\n");
}

TEST_F(HdfsCliTest, RemoveReachesTheRenamedMethod) {
    RunResult r = Run({"rm", "/dir/a.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    auto seen = namenode_.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "remove");
    EXPECT_EQ(seen.back().src, "/dir/a.txt");
    EXPECT_EQ(seen.back().user, "alice");
}

// A failed call's code picks the exception class the client turns into its own error.
TEST_F(HdfsCliTest, FailuresReachTheClientAsTheirExceptionClasses) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"ls", "/gone"}, "file does not exist"},
        {{"ls", "/secret"}, "permission denied"},
        // No method "getFsStats" is registered.
        {{"df"}, "failed with ERROR_RPC_SERVER (org.apache.hadoop.ipc.RemoteException)"},
    };
    for (const auto& c : cases) {
        RunResult r = Run(c.args);
        // Each command must fail and print the text the client gives for the exception class of
        // the failed call's code.
        EXPECT_NE(r.exit_code, 0) << c.args[0] << ": " << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << c.args[0] << ": " << r.output;
    }
}

}  // namespace
}  // namespace rpc::hadoop_test
