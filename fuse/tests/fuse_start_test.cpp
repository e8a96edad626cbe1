// The daemon's start against the local Qor store: a store that fails the start-up check is refused
// before anything is mounted, a good start says what it mounted, and a new daemon clears what a
// killed one left in the temporary folder and in the store.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuse/fuse_start.h"
#include "fuse/tests/mount_fixture.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

using kestrun::fusetest::isMounted;
using kestrun::fusetest::listDir;
using kestrun::fusetest::MountedDaemon;
using kestrun::fusetest::mountSkipReason;

// Splits text at newlines, dropping them, so a log can be compared line by line; a last line
// without a newline is still kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Binding port 0 lets the kernel pick a free port; getsockname reads back which one, and
    // closing the socket leaves that port with no listener.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

class FuseStart : public ::testing::Test {
  protected:
    void SetUp() override {
        // These tests need a working FUSE mount; when mountSkipReason names a cause, the test is
        // skipped rather than failed.
        if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
        // The pid and the test name keep the folders of concurrent runs and of different tests
        // apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("kestrun-start-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_ / "root");
        kestrun::testing::QorStoreServerOptions options;
        options.root = (dir_ / "root").string();
        // Off so that a bucket the tests did not create stays missing, which the "no such bucket"
        // cases rely on.
        options.auto_create_buckets = false;
        server_ = std::make_unique<kestrun::testing::QorStoreServer>(options);
        // The access key and secret that every good password file below repeats.
        server_->credentials().Put({"DEMOKEY", "demosecret", "", 0});
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        ASSERT_TRUE(server_->store().CreateBucket("demo").ok());
        endpoint_ = "127.0.0.1:" + std::to_string(server_->port());
    }

    void TearDown() override {
        // The server goes first so nothing still writes into dir_ while it is removed; the
        // error_code form keeps a failed removal from throwing.
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A password file (0600) with the given lines; its path.
    std::string passwd(const std::string& name, const std::string& text) {
        // Lines take the form bucket:key:secret, as the cases below build them.
        std::string path = (dir_ / name).string();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        return path;
    }

    std::vector<kestrun::testing::UploadInfo> openUploads() {
        kestrun::testing::UploadListResult result;
        // Lists the multipart uploads still open in the demo bucket, which shows whether a daemon
        // left one behind.
        EXPECT_TRUE(server_->store().ListUploads("demo", {}, &result).ok());
        return result.uploads;
    }

    std::filesystem::path dir_;
    std::unique_ptr<kestrun::testing::QorStoreServer> server_;
    std::string endpoint_;
};

TEST_F(FuseStart, FailedStoreCheckExitsBeforeMountingWithOneLine) {
    const std::string good = passwd("good", "demo:DEMOKEY:demosecret\n");
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
    struct Case {
        const char* fault;
        std::string passwdFile;
        std::string bucket;
        std::string endpoint;
        const char* cause;
        // Appended to the mount options; ",ro" shows that a read-only mount goes through the same
        // check.
        const char* extra = "";
    } cases[] = {
        {"bucket missing", passwd("nosuch", "nosuch:DEMOKEY:demosecret\n"), "nosuch", endpoint_,
         "no such bucket"},
        {"bucket missing, read-only", passwd("nosuch-ro", "nosuch:DEMOKEY:demosecret\n"), "nosuch",
         endpoint_, "no such bucket", ",ro"},
        {"wrong secret", passwd("wrong", "demo:DEMOKEY:notthesecret\n"), "demo", endpoint_,
         "access denied"},
        {"port 99999", good, "demo", "127.0.0.1:99999", "cannot connect (invalid port 99999)"},
        {"nothing listening", good, "demo", closed, "cannot connect"},
        {"unresolvable host", good, "demo", "no-such-host.invalid:80", "cannot resolve the host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The daemon gets the mount options directly and its password file through the
        // environment.
        MountedDaemon m("bucket=" + c.bucket + ",endpoint=" + c.endpoint + c.extra,
                        {"KESTRUN_QORFS_PASSWD_FILE=" + c.passwdFile});
        EXPECT_FALSE(m.mounted());
        EXPECT_FALSE(isMounted(m.point()));
        // Asserted because WEXITSTATUS only means something after a normal exit, not after a
        // signal.
        ASSERT_TRUE(WIFEXITED(m.exitStatus())) << m.log();
        EXPECT_EQ(WEXITSTATUS(m.exitStatus()), kStartCheckFailed);
        // The whole log must be this single line naming the bucket, the endpoint and the cause.
        EXPECT_EQ(lines(m.log()),
                  std::vector<std::string>{"kestrun-fuse: cannot mount bucket " + c.bucket +
                                           " at " + c.endpoint + ": " + c.cause});
    }
}

TEST_F(FuseStart, TerminalShowsWhatIsMountedAndHowToStop) {
    MountedDaemon m("bucket=demo,endpoint=" + endpoint_,
                    {"KESTRUN_QORFS_PASSWD_FILE=" + passwd("pw", "demo:DEMOKEY:demosecret\n")});
    ASSERT_TRUE(m.mounted()) << m.log();
    // The mount shows one folder per bucket, named bucket.endpoint.
    EXPECT_TRUE(listDir(m.point()).count("demo." + endpoint_));
    // After a clean unmount the daemon exits with status 0.
    EXPECT_TRUE(m.unmount());
    EXPECT_EQ(WEXITSTATUS(m.exitStatus()), 0);
    // libfuse's complaint about an unset thread limit and the option rewrite stay off the
    // terminal; the daemon's own three lines are all there is.
    EXPECT_EQ(lines(m.log()),
              (std::vector<std::string>{
                  "kestrun-fuse: mounted bucket demo at " + endpoint_ + " on " + m.point(),
                  "kestrun-fuse: stop it with: fusermount3 -u " + m.point(),
                  "kestrun-fuse: logs in " + m.point() + ".logdir"}));
}

// Without -f the command itself reports the start: 1 after a refused check, 0 once the mount is up
// (the daemon goes on in the background).
TEST_F(FuseStart, BackgroundStartReportsTheVerdict) {
    const std::string pw = passwd("pw", "demo:DEMOKEY:demosecret\n");
    const std::string point = (dir_ / "mnt").string();
    std::filesystem::create_directories(point);
    auto run = [&](const std::string& endpoint) {
        // Runs through the shell with every path in single quotes; output goes to point.out so the
        // command's text stays out of the test output.
        std::string cmd = "KESTRUN_QORFS_PASSWD_FILE='" + pw + "' LOGGER_DIR='" + point +
                          ".logdir' '" + KESTRUN_FUSE_DAEMON + "' '" + point +
                          "' -o bucket=demo,endpoint=" + endpoint + " > '" + point + ".out' 2>&1";
        int status = system(cmd.c_str());
        // -1 stands for an end by signal, which never equals an expected status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The bad port is refused by the start-up check, so the command returns kStartCheckFailed and
    // nothing is mounted.
    EXPECT_EQ(run("127.0.0.1:99999"), kStartCheckFailed);
    EXPECT_FALSE(isMounted(point));
    // Returning 0 means the mount was already up when the command ended.
    ASSERT_EQ(run(endpoint_), 0);
    EXPECT_TRUE(isMounted(point));
    EXPECT_TRUE(listDir(point).count("demo." + endpoint_));
    // No MountedDaemon owns this mount, so the test unmounts it itself.
    EXPECT_EQ(system(("fusermount3 -u '" + point + "'").c_str()), 0);
    EXPECT_FALSE(isMounted(point));
}

TEST_F(FuseStart, NewDaemonClearsWhatAKilledOneLeft) {
    const std::string pw = passwd("pw", "demo:DEMOKEY:demosecret\n");
    const std::filesystem::path temp = dir_ / "temp";
    std::filesystem::create_directories(temp);
    const std::vector<std::string> env = {"KESTRUN_QORFS_PASSWD_FILE=" + pw,
                                          "CLIENT_TEMP_DATA_DIRS=" + temp.string()};
    auto staged = [&] {
        std::vector<std::string> names;
        for (const auto& name : listDir(temp.string())) {
            // Keeps only names starting with qor-, the daemon's files in that folder.
            if (name.rfind("qor-", 0) == 0) names.push_back(name);
        }
        return names;
    };
    // True when a staged name starts with prefix and ends with suffix; an empty suffix matches any
    // name with the prefix.
    auto hasName = [&](const char* prefix, const char* suffix) {
        for (const auto& n : staged()) {
            if (n.rfind(prefix, 0) == 0 && n.size() >= strlen(suffix) &&
                n.compare(n.size() - strlen(suffix), strlen(suffix), suffix) == 0) {
                return true;
            }
        }
        return false;
    };
    {
        MountedDaemon first("bucket=demo,endpoint=" + endpoint_, env);
        ASSERT_TRUE(first.mounted()) << first.log();
        // A writer that has handed a whole part over and keeps its file open.
        const std::string file = first.path("demo." + endpoint_ + "/big.bin");
        std::string data(12 << 20, 'k');
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        // A separate process holds the file open, so the kill below hits the daemon while a write
        // is still in progress.
        pid_t writer = fork();
        if (writer == 0) {
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            size_t done = 0;
            while (fd >= 0 && done < data.size()) {
                ssize_t n = write(fd, data.data() + done, data.size() - done);
                if (n <= 0) _exit(1);
                done += static_cast<size_t>(n);
            }
            char c = 'w';
            (void)!write(ready[1], &c, 1);
            pause();
            _exit(0);
        }
        // With the write end closed here, a writer that dies before signalling makes read return 0
        // and the assert fail.
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1) << first.log();
        close(ready[0]);
        // Polls for up to 10 seconds (200 × 50 ms) until a staged upload file appears.
        for (int i = 0; i < 200 && !hasName("qor-stage-", ".upload"); ++i) usleep(50000);
        EXPECT_TRUE(hasName("qor-stage-", ".upload"));
        EXPECT_TRUE(hasName("qor-write-", ""));
        // This open store upload is what the killed daemon leaves behind.
        EXPECT_EQ(openUploads().size(), 1u);
        // The daemon dies before the writer, so it never sees the file closed and has no chance to
        // clean up.
        first.killHard();
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    // The part file outlives the killed daemon, so the checks below show the new daemon removing
    // it.
    EXPECT_TRUE(hasName("qor-write-", "")) << "the killed daemon left no part file";

    MountedDaemon second("bucket=demo,endpoint=" + endpoint_, env);
    ASSERT_TRUE(second.mounted()) << second.log();
    // Start-up removed every qor- file and aborted the open upload.
    EXPECT_EQ(staged(), std::vector<std::string>{});
    EXPECT_EQ(openUploads().size(), 0u);
    // What the new daemon writes itself stays its own until it ends.
    const std::string mine = second.path("demo." + endpoint_ + "/mine.bin");
    {
        int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string data(9 << 20, 'm');
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // Closing the file ends the write, so the checks below look at a finished file.
        EXPECT_EQ(close(fd), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9 << 20);
    // After the close, the new daemon's own write leaves no open upload and no staged upload file,
    // unlike the killed daemon's.
    EXPECT_EQ(openUploads().size(), 0u);
    EXPECT_FALSE(hasName("qor-stage-", ".upload"));
}

}  // namespace

namespace {

TEST(FuseStartRules, EndpointPortsAndThreadLimit) {
    // The problem text quotes the port as written, even when it is empty or not a number.
    EXPECT_EQ(endpointPortProblem("127.0.0.1:99999"), "invalid port 99999");
    EXPECT_EQ(endpointPortProblem("http://host:0/"), "invalid port 0");
    EXPECT_EQ(endpointPortProblem("host:x1"), "invalid port x1");
    EXPECT_EQ(endpointPortProblem("host:"), "invalid port ");
    EXPECT_EQ(endpointPortProblem("host:65535"), "");
    // An endpoint without a port, including a bracketed IPv6 address without one, has no problem.
    EXPECT_EQ(endpointPortProblem("host.example"), "");
    EXPECT_EQ(endpointPortProblem("[::1]"), "");
    EXPECT_EQ(endpointPortProblem("[::1]:8080"), "");
    // libfuse reads an unset limit as UINT_MAX and complains about it.
    EXPECT_EQ(saneIdleThreads(4294967295u), 10u);
    EXPECT_EQ(saneIdleThreads(100001u), 10u);
    EXPECT_EQ(saneIdleThreads(64u), 64u);
}

}  // namespace

namespace {

TEST(FuseStartRules, CausesOfAFailedCheck) {
    struct Case {
        int code;
        const char* message;
        const char* cause;
    } cases[] = {
        {404, "", "no such bucket"},
        {25002, "<Code>NoSuchBucket</Code>", "no such bucket"},
        {403, "", "access denied"},
        {25201, "<Code>SignatureDoesNotMatch</Code>", "access denied"},
        {25202, "Failed to connect QOR service: h:1: cannot resolve", "cannot resolve the host"},
        {25201, "Fail to connect 127.0.0.1:1: Connection refused", "cannot connect"},
        {25202, "Operation not supported", "store check failed"},
    };
    // The same code 25201 maps to "access denied" or "cannot connect" depending on the message, so
    // the text weighs in, not only the code.
    for (const auto& c : cases) {
        EXPECT_EQ(startFailureCause(c.code, c.message), c.cause) << c.message;
    }
    // An unknown cause shows the store's text, on the one line and without user info.
    EXPECT_EQ(startFailureLine("b", "e:1", 25202, "odd\nfailure at http://key:secret@e:1/ \n"),
              "kestrun-fuse: cannot mount bucket b at e:1: store check failed (odd failure at "
              "http://***@e:1/)");
}

}  // namespace
