/*
 * Tests CommonUtil's PID files, process signalling, port probe, addresses, paths and environment
 * lookups, and DsoUtil's library loading. Anything that holds a lock or changes process-wide state
 * runs in a forked child, so the test process stays untouched and locks end with the child. Logged
 * messages are checked through a capture logger installed for each test.
 */
#include "common/common_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/dso_util.h"
#include "common/tests/capture_sink.h"
#include "common/tests/temp_dir.h"
#include "testing/test_paths.h"

namespace {

using kestrun::testing::ScopedCaptureLogger;
using kestrun::testing::TempDir;

// True when any captured line contains text as a substring.
bool logged(ScopedCaptureLogger& capture, const std::string& text) {
    for (const auto& line : capture.lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A child process that runs `body` and then waits until it is told to go (a byte on a pipe) or
// killed. `ready` is written once `body` has run.
struct Child {
    // pid is the child's id, go is the write end of the go pipe, ready is the read end of the
    // ready pipe; -1 means not started.
    pid_t pid = -1;
    int go = -1;
    int ready = -1;

    // Two pipes: the child reports body's result on ready, then blocks on go, so anything body
    // acquired, such as a file lock, stays held until finish.
    template <typename Body>
    static Child start(Body body) {
        int goPipe[2];
        int readyPipe[2];
        EXPECT_EQ(pipe(goPipe), 0);
        EXPECT_EQ(pipe(readyPipe), 0);
        Child child;
        // Flushes buffered output first, so the child does not write a copy of it again.
        fflush(nullptr);
        child.pid = fork();
        if (child.pid == 0) {
            close(goPipe[1]);
            close(readyPipe[0]);
            // Only the low byte of body's int result is sent; the results used here are 0, 1 and
            // 2.
            char result = static_cast<char>(body());
            (void)!write(readyPipe[1], &result, 1);
            char c;
            (void)!read(goPipe[0], &c, 1);
            // _exit skips static destructors and gtest's end-of-run work in the copied process.
            _exit(0);
        }
        close(goPipe[0]);
        close(readyPipe[1]);
        child.go = goPipe[1];
        child.ready = readyPipe[0];
        return child;
    }
    // The byte body returned, or -1 when nothing could be read.
    int waitReady() {
        char result = -1;
        EXPECT_EQ(read(ready, &result, 1), 1);
        return result;
    }
    // The pid guard makes a second call, and the destructor after an explicit finish, do nothing.
    void finish() {
        if (pid <= 0) return;
        (void)!write(go, "x", 1);
        close(go);
        close(ready);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Child() { finish(); }
};

TEST(CommonUtilPidFile, WriteReadAndRemove) {
    TempDir dir;
    auto path = S(dir / "d.pid");
    ScopedCaptureLogger capture;
    // A null path gives -1 from readPidFile and 1 from the other two calls, and each logs the null
    // path.
    EXPECT_EQ(CommonUtil::readPidFile(nullptr), -1);
    EXPECT_EQ(CommonUtil::checkAndWritePidFile(nullptr), 1);
    EXPECT_EQ(CommonUtil::removePidFile(nullptr), 1);
    EXPECT_TRUE(logged(capture, "pid path is null"));
    EXPECT_EQ(CommonUtil::readPidFile(path), -1);
    EXPECT_TRUE(logged(capture, "Could not open PID lock file " + *path));
    // A path in a directory that does not exist also gives 1.
    EXPECT_EQ(CommonUtil::checkAndWritePidFile(S(dir / "missing/d.pid")), 1);

    struct Case {
        const char* content;
        int expected;
    };
    // Reads parse a leading number: an empty file and "abc" give 0, "  77xyz" gives 77.
    const Case cases[] = {{"", 0}, {"123\n", 123}, {"  77xyz", 77}, {"abc", 0}};
    for (const auto& c : cases) {
        std::ofstream(*path) << c.content;
        EXPECT_EQ(CommonUtil::readPidFile(path), c.expected) << "'" << c.content << "'";
    }
    // 0 when the file was removed, -1 once it is gone.
    EXPECT_EQ(CommonUtil::removePidFile(path), 0);
    EXPECT_EQ(CommonUtil::removePidFile(path), -1);

    // The writer's own pid, in a child so that the lock goes with the child.
    Child writer = Child::start([&] { return CommonUtil::checkAndWritePidFile(path); });
    // 0 means written; the file then holds the writer's pid and a newline.
    EXPECT_EQ(writer.waitReady(), 0);
    EXPECT_EQ(kestrun::testing::readFile(*path), std::to_string(writer.pid) + "\n");
    writer.finish();
}

TEST(CommonUtilPidFile, LockIsHeldAcrossProcesses) {
    TempDir dir;
    auto path = S(dir / "d.pid");
    Child holder = Child::start([&] { return CommonUtil::checkAndWritePidFile(path); });
    ASSERT_EQ(holder.waitReady(), 0);
    const std::string content = kestrun::testing::readFile(*path);

    // Another process cannot take it and leaves the content as it was.
    Child second = Child::start([&] { return CommonUtil::checkAndWritePidFile(path); });
    // 2 means another process holds the lock; the file is left unchanged.
    EXPECT_EQ(second.waitReady(), 2);
    second.finish();
    EXPECT_EQ(kestrun::testing::readFile(*path), content);

    // Readers see the holder's pid, and who holds the lock.
    EXPECT_EQ(CommonUtil::readPidFile(path), holder.pid);
    // getPidFileLockHolder reports the pid of the process that holds the lock.
    EXPECT_EQ(CommonUtil::getPidFileLockHolder(path), holder.pid);

    // Once the holder is gone the file stays, unlocked, and another process can take it.
    holder.finish();
    // 0 once the file is unlocked, and -1 below for a file that does not exist.
    EXPECT_EQ(CommonUtil::getPidFileLockHolder(path), 0);
    EXPECT_EQ(CommonUtil::readPidFile(path), std::stoi(content));
    Child third = Child::start([&] { return CommonUtil::checkAndWritePidFile(path); });
    EXPECT_EQ(third.waitReady(), 0);
    EXPECT_EQ(CommonUtil::getPidFileLockHolder(path), third.pid);
    third.finish();
    EXPECT_EQ(CommonUtil::getPidFileLockHolder(S(dir / "none.pid")), -1);
}

TEST(CommonUtilPidFile, PlantedLinkIsNotFollowed) {
    TempDir dir;
    std::ofstream(dir / "victim") << "keep";
    // d.pid is a symbolic link to victim.
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "d.pid").c_str()), 0);
    Child writer = Child::start([&] { return CommonUtil::checkAndWritePidFile(S(dir / "d.pid")); });
    // 1 and victim keeps "keep": the link is refused, not written through.
    EXPECT_EQ(writer.waitReady(), 1);
    writer.finish();
    EXPECT_EQ(kestrun::testing::readFile(dir / "victim"), "keep");
}

// Reaps `pid` on a thread as soon as it ends, so that it does not linger as a zombie.
std::thread reaper(pid_t pid) {
    // waitpid blocks until the child ends; after join the pid is reaped, so checkProcess reports
    // it gone.
    return std::thread([pid] { waitpid(pid, nullptr, 0); });
}

TEST(CommonUtilProcess, KillAndCheck) {
    ScopedCaptureLogger capture;
    // Above the largest pid Linux can assign, so no such process exists.
    const int absent = 99999999;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(CommonUtil::killPid(absent, SIGTERM));
    // An absent pid fails at once, while the ignoring process below takes at least 500 ms before
    // killPid gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));
    EXPECT_TRUE(logged(capture, "Could not kill the daemon process of pid 99999999"));
    EXPECT_FALSE(CommonUtil::checkProcess(absent));
    EXPECT_TRUE(CommonUtil::checkProcess(getpid()));

    pid_t victim = fork();
    if (victim == 0) {
        // Sleeps until a signal ends it.
        pause();
        _exit(0);
    }
    std::thread reap = reaper(victim);
    EXPECT_TRUE(CommonUtil::checkProcess(victim));
    EXPECT_TRUE(CommonUtil::killPid(victim, SIGTERM));
    reap.join();
    EXPECT_FALSE(CommonUtil::checkProcess(victim));

    // A process that ignores the signal survives it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t stubborn = fork();
    if (stubborn == 0) {
        // The handler is set before the ready byte, so SIGTERM cannot arrive before it is ignored.
        signal(SIGTERM, SIG_IGN);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    std::thread reapStubborn = reaper(stubborn);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(CommonUtil::killPid(stubborn, SIGTERM));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_TRUE(logged(capture, "Cannot kill " + std::to_string(stubborn) + " with 15"));
    // SIGKILL cannot be ignored, so this one succeeds.
    EXPECT_TRUE(CommonUtil::killPid(stubborn, SIGKILL));
    reapStubborn.join();
    close(ready[0]);
    close(ready[1]);

    // Signal 0 only probes the group: the test's own group exists, the absent id fails and is
    // logged.
    EXPECT_TRUE(CommonUtil::killPg(getpgrp(), 0));
    EXPECT_FALSE(CommonUtil::killPg(absent, 0));
    EXPECT_TRUE(logged(capture, "Could not kill the process group 99999999 sig 0 ret "));
}

TEST(CommonUtilProcess, PortProbe) {
    // Port 0 from the zeroed address makes the kernel pick a free port, read back with
    // getsockname.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int port = ntohs(addr.sin_port);
    ScopedCaptureLogger capture;
    // While the listening socket holds the port, the probe fails and logs the bind error.
    EXPECT_FALSE(CommonUtil::checkPortAvailable(port));
    EXPECT_TRUE(logged(capture, "Error: bind Address already in use"));
    close(fd);
    EXPECT_TRUE(CommonUtil::checkPortAvailable(port));
}

TEST(CommonUtilPaths, AddressesAndPaths) {
    // A null host gives ":80". Hosts split at commas are trimmed and empty pieces dropped, but a
    // single host with a trailing comma is kept whole: "h1," gives "h1,:80".
    EXPECT_EQ(*CommonUtil::makeAddress(StringPtr(), 80), ":80");
    EXPECT_EQ(*CommonUtil::makeAddress(S("h1"), 80), "h1:80");
    EXPECT_EQ(*CommonUtil::makeAddress(S("h1,h2"), 80), "h1:80,h2:80");
    EXPECT_EQ(*CommonUtil::makeAddress(S(" h1 , h2 ,"), 80), "h1:80,h2:80");
    EXPECT_EQ(*CommonUtil::makeAddress(S("h1,"), 80), "h1,:80");
    EXPECT_EQ(*CommonUtil::makeAddress(std::string("host"), 9), "host:9");

    struct Case {
        const char* path;
        const char* trimmed;
        const char* parent;
    };
    // Trailing slashes are stripped, except that "/" stays; "//" becomes empty. getParent trims
    // its argument the same way and returns "/" when no other parent is left.
    const Case cases[] = {
        {"/", "/", "/"}, {"//", "", "/"},     {"", "", "/"},           {"/a", "/a", "/"},
        {"a", "a", "/"}, {"a/b", "a/b", "a"}, {"/a/b/", "/a/b", "/a"}, {"/a/b//", "/a/b", "/a"},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        CommonUtil::pathToLegalPath(path);
        EXPECT_EQ(path, c.trimmed) << c.path;
        std::string arg = c.path;
        EXPECT_EQ(CommonUtil::getParent(arg), c.parent) << c.path;
        EXPECT_EQ(arg, c.trimmed) << c.path;
    }
}

TEST(CommonUtilPaths, BaseDirectoriesAndEnvironment) {
    // Every test of the base path runs in a child: the base path is process-wide.
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = !CommonUtil::getBasePath() && !CommonUtil::getBinPath() &&
                  !CommonUtil::getConfPath() && !CommonUtil::getLibPath();
        CommonUtil::setBasePath("/opt/x");
        ok = ok && *CommonUtil::getBinPath() == "/opt/x/bin" &&
             *CommonUtil::getConfPath() == "/opt/x/conf" &&
             *CommonUtil::getLibPath() == "/opt/x/lib";
        CommonUtil::setBasePath("/opt/y/");
        // A trailing slash is kept, so "/opt/y/" gives "/opt/y//bin".
        ok = ok && *CommonUtil::getBinPath() == "/opt/y//bin";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A set but empty variable gives an empty string, not null; an unset one gives null and a log
    // line.
    setenv("COMMON_UTIL_TEST_EMPTY", "", 1);
    ASSERT_TRUE(CommonUtil::getEnv(S("COMMON_UTIL_TEST_EMPTY")));
    EXPECT_EQ(*CommonUtil::getEnv(S("COMMON_UTIL_TEST_EMPTY")), "");
    unsetenv("COMMON_UTIL_TEST_EMPTY");
    ScopedCaptureLogger capture;
    EXPECT_FALSE(CommonUtil::getEnv(S("COMMON_UTIL_TEST_EMPTY")));
    EXPECT_TRUE(logged(capture, "Could not find env COMMON_UTIL_TEST_EMPTY"));

    auto pidFile = CommonUtil::getPidFile();
    // The expected PID file depends on whether /var/run exists on the machine.
    if (access("/var/run", F_OK) == 0) {
        ASSERT_TRUE(pidFile);
        EXPECT_EQ(*pidFile, "/var/run/q9-monitor.pid");
    } else {
        EXPECT_FALSE(pidFile);
    }
}

TEST(DsoUtilTest, LoadsLooksUpAndReleases) {
    ScopedCaptureLogger capture;
    EXPECT_TRUE(DsoUtil::dsoInit());
    // A null name also gives a handle, which can be released.
    void* self = DsoUtil::dsoLink(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(DsoUtil::dsoUnlink(self));

    void* libm = DsoUtil::dsoLink("libm.so.6");
    ASSERT_NE(libm, nullptr) << DsoUtil::dsoError();
    EXPECT_TRUE(logged(capture, "Attemtping to load library:libm.so.6"));
    EXPECT_NE(DsoUtil::dsoSymbol(libm, "cos"), nullptr);
    EXPECT_EQ(DsoUtil::dsoSymbol(libm, "no_such_symbol_here"), nullptr);
    // Reading the error after a failed lookup clears it, so the second read gives null.
    EXPECT_NE(DsoUtil::dsoError(), nullptr);
    EXPECT_EQ(DsoUtil::dsoError(), nullptr);
    EXPECT_TRUE(DsoUtil::dsoUnlink(libm));

    EXPECT_EQ(DsoUtil::dsoLink("/nonexistent/libnothing.so"), nullptr);
    EXPECT_TRUE(logged(capture, "Attemtping to load library:/nonexistent/libnothing.so"));
    const char* error = DsoUtil::dsoError();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("libnothing.so"), std::string::npos);
    // Every load has returned, so the loader call depth is back to 0.
    EXPECT_EQ(kestrun::loaderCallDepth(), 0);
}

TEST(DsoUtilTest, LoadsGoThroughTheProgramsOwnEntryPoints) {
    // KESTRUN_LOADER_PROBE names a library that records, in its constructor, the loader call depth
    // it saw.
    void* probe = DsoUtil::dsoLink(KESTRUN_LOADER_PROBE);
    ASSERT_NE(probe, nullptr) << DsoUtil::dsoError();
    auto depthAtLoad =
        reinterpret_cast<int (*)()>(DsoUtil::dsoSymbol(probe, "loader_probe_depth_at_load"));
    ASSERT_NE(depthAtLoad, nullptr);
    // The library's constructor ran inside one loader call of this thread.
    EXPECT_EQ(depthAtLoad(), 1);
    EXPECT_EQ(kestrun::loaderCallDepth(), 0);
    EXPECT_TRUE(DsoUtil::dsoUnlink(probe));
    EXPECT_EQ(kestrun::loaderCallDepth(), 0);
}

}  // namespace
