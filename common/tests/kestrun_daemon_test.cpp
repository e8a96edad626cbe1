/*
 * Drives a helper tool binary in a child process to run the daemon commands start, status, stop
 * and restart on a pid file and an output file in a temporary directory. It checks exit codes,
 * captured output and the files left behind. A Reaper makes the test process a child subreaper and
 * reaps every child on a background thread, so daemons that fork twice still end up here, and run
 * can wait on any pid. Each fixture test ends by killing whatever process holds the pid file lock.
 * The last tests call kestrun_tool_run and KestrunDaemon in-process with a main object that
 * returns, sets an exit code or throws.
 */
#include "common/kestrun_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/common_util.h"
#include "common/kestrun_main_base.h"
#include "common/kestrun_tool_run.h"
#include "common/tests/temp_dir.h"
#include "testing/test_paths.h"

namespace {

using kestrun::testing::TempDir;
using namespace std::chrono_literals;

// The tool's path is built from KESTRUN_BINARY_DIR, which is fixed when the test is compiled.
const std::string kTool = std::string(KESTRUN_BINARY_DIR) + "/common/kestrun_daemon_test_tool";

// Makes this process the reaper of every orphan below it (the daemons fork twice) and reaps
// all children on one thread, keeping their statuses for `wait`.
class Reaper {
  public:
    Reaper() {
        // With this flag, orphans below this process are reparented to it instead of to init, so
        // waitpid here also sees the daemons, which are grandchildren.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        thread = std::thread([this] { loop(); });
    }
    // Setting done under the lock lets the loop return the next time it finds no child to reap.
    // The flag is cleared only after the thread has joined.
    ~Reaper() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        thread.join();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // The exit status of `pid`, or -1 after the time-out.
    int wait(pid_t pid, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, timeout, [&] { return statuses.count(pid) > 0; })) {
            return -1;
        }
        int status = statuses[pid];
        // A normal exit gives its code and a death by signal gives 128 plus the signal number, as
        // shells report it. For example, SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    void loop() {
        while (true) {
            int status = 0;
            // WNOHANG keeps the loop from blocking in waitpid, so it can check done. When nothing
            // is ready it sleeps 5 ms.
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                statuses[pid] = status;
                changed.notify_all();
                // Going straight back to waitpid reaps every ready child one after another. done
                // is checked only once nothing was reaped.
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (done) return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<pid_t, int> statuses;
    bool done = false;
    std::thread thread;
};

class DaemonTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Never leave a daemon running.
        int holder = CommonUtil::getPidFileLockHolder(S(pidFile));
        // A positive holder is a live process still holding the pid file lock, which may be a
        // daemon left by a failed assertion.
        if (holder > 0) {
            kill(holder, SIGKILL);
            reaper.wait(holder, 2s);
        }
    }

    // Runs one command of the tool; returns its exit status and keeps its output.
    int run(const std::string& command, const std::string& mode = "serve") {
        std::string capture = dir / "command.out";
        // Flushing stdio before fork keeps buffered output from being written twice, once by the
        // parent and once by the child.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("LOGGER_STDERRLOGGER", "true", 1);
            execl(kTool.c_str(), kTool.c_str(), command.c_str(), pidFile.c_str(), outFile.c_str(),
                  mode.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails, so the child never goes on running the test's own code.
            // 127 is the shell's code for a command that could not be run.
            _exit(127);
        }
        // The status comes from the reaper: its thread may reap this child first, so a waitpid
        // here would race it.
        int status = reaper.wait(pid);
        lastOutput = kestrun::testing::readFile(capture);
        return status;
    }

    // Waits until a daemon other than `previous` holds the pid file; returns its pid or 0.
    int waitForDaemon(int previous = 0) {
        // A daemon counts as up only when it holds the lock, the pid file names it, and its output
        // contains "serving as <pid>". The check is polled every 10 ms for up to 10 s.
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
            int holder = CommonUtil::getPidFileLockHolder(S(pidFile));
            if (holder > 0 && holder != previous && CommonUtil::readPidFile(S(pidFile)) == holder &&
                kestrun::testing::readFile(outFile).find("serving as " + std::to_string(holder)) !=
                    std::string::npos) {
                return holder;
            }
        }
        return 0;
    }

    bool waitForText(const std::string& path, const std::string& text) {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
            // The whole file is read again on every poll, so text written at any point before the
            // deadline is found.
            if (kestrun::testing::readFile(path).find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Members are built in declaration order, so dir exists before pidFile and outFile are formed
    // from it. TearDown runs before any member is destroyed, so the reaper still works there.
    Reaper reaper;
    TempDir dir;
    std::string pidFile = dir / "daemon.pid";
    std::string outFile = dir / "daemon.out";
    std::string lastOutput;
};

TEST_F(DaemonTest, StartStatusRestartStop) {
    // With no daemon running, status, stop and restart all fail with 1.
    EXPECT_EQ(run("status"), 1);
    EXPECT_NE(lastOutput.find("Monitor status is down\n"), std::string::npos) << lastOutput;
    EXPECT_EQ(run("stop"), 1);
    EXPECT_NE(lastOutput.find("No daemon and PID was found to stop"), std::string::npos);
    EXPECT_EQ(run("restart"), 1);
    EXPECT_NE(lastOutput.find("stop daemon failed"), std::string::npos);

    EXPECT_EQ(run("start"), 0);
    int first = waitForDaemon();
    ASSERT_GT(first, 0) << kestrun::testing::readFile(outFile);
    struct stat st;
    ASSERT_EQ(stat(outFile.c_str(), &st), 0);
    // Both the output file and a file the daemon creates get mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The daemon keeps a umask of 022.
    ASSERT_EQ(stat((dir / "created").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_EQ(run("status"), 0);
    EXPECT_NE(lastOutput.find("Monitor status is active\n"), std::string::npos) << lastOutput;

    // A second start while the first runs: its daemon cannot take the pid file.
    EXPECT_EQ(run("start"), 0);
    EXPECT_TRUE(waitForText(outFile, "Failed to write pid file " + pidFile));
    EXPECT_TRUE(waitForText(outFile, "Failed to daemonize 1"));
    // The first daemon still holds the lock after the second start gave up.
    EXPECT_EQ(CommonUtil::getPidFileLockHolder(S(pidFile)), first);

    EXPECT_EQ(run("restart"), 0);
    int second = waitForDaemon(first);
    ASSERT_GT(second, 0) << kestrun::testing::readFile(outFile);
    // Restart stops the first daemon before a different pid takes the pid file.
    EXPECT_FALSE(CommonUtil::checkProcess(first));

    EXPECT_EQ(run("stop"), 0);
    EXPECT_NE(
        lastOutput.find("Successfully killed the daemon process of pid " + std::to_string(second)),
        std::string::npos)
        << lastOutput;
    EXPECT_FALSE(CommonUtil::checkProcess(second));
    // A clean stop removes the pid file and the daemon logs that it terminated.
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
    EXPECT_NE(kestrun::testing::readFile(outFile).find("terminated"), std::string::npos);
    EXPECT_EQ(run("status"), 1);
}

TEST_F(DaemonTest, StalePidFileNeverGetsAnotherProcessKilled) {
    // An unrelated live process whose pid sits in a pid file nobody holds.
    pid_t bystander = fork();
    if (bystander == 0) {
        pause();
        _exit(0);
    }
    // The pid file names a live process whose lock nobody holds, so stop and restart must fail
    // with 1 and leave both the process and the file as they were.
    std::ofstream(pidFile) << bystander << "\n";
    EXPECT_EQ(run("stop"), 1);
    EXPECT_TRUE(CommonUtil::checkProcess(bystander));
    EXPECT_EQ(kestrun::testing::readFile(pidFile), std::to_string(bystander) + "\n");
    EXPECT_EQ(run("restart"), 1);
    EXPECT_TRUE(CommonUtil::checkProcess(bystander));
    kill(bystander, SIGKILL);
    reaper.wait(bystander);
}

TEST_F(DaemonTest, ProgramThatFailsRemovesPidFile) {
    // The start command itself succeeds. The program's failure code 13 shows only in the daemon's
    // output, and the pid file is removed.
    EXPECT_EQ(run("start", "fail"), 0);
    EXPECT_TRUE(waitForText(outFile, "Failed to daemonize 13"))
        << kestrun::testing::readFile(outFile);
    EXPECT_NE(kestrun::testing::readFile(outFile).find("Kestrun daemon failed to start 13"),
              std::string::npos);
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
}

TEST_F(DaemonTest, PlantedOutputLinkIsNotFollowed) {
    std::ofstream(dir / "victim") << "keep";
    // The output path is a symlink to victim. Its unchanged content and the missing pid file below
    // show the daemon did not write through the link.
    ASSERT_EQ(symlink((dir / "victim").c_str(), outFile.c_str()), 0);
    EXPECT_EQ(run("start"), 0);
    // The daemon gives up before it writes the pid file; give it time to do anything wrong.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(kestrun::testing::readFile(dir / "victim"), "keep");
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
}

// A main object whose body returns the given result or throws.
class RunnerImpl : public KestrunMainBaseImpl {
  public:
    // Mode 0 returns normally, mode 1 throws, and mode 2 sets exit code 13.
    RunnerImpl(int mode) : KestrunMainBaseImpl(nullptr), mode(mode) {}
    void runImpl() override {
        if (mode == 1) throw std::runtime_error("runner broke");
        if (mode == 2) checkAndSetExitCode(13, false);
    }

  private:
    int mode;
};

class RunnerMain : public KestrunMainBase {
  public:
    explicit RunnerMain(int mode) { impl = std::make_shared<RunnerImpl>(mode); }
};

TEST(ToolRunTest, ReturnsExitCodeAndPassesExceptionsOn) {
    EXPECT_EQ(kestrun_tool_run(std::make_shared<RunnerMain>(0)), 0);
    EXPECT_EQ(kestrun_tool_run(std::make_shared<RunnerMain>(2)), 13);
    // The failure is logged to standard error before the exception reaches the caller, so stderr
    // is captured to check that record.
    testing::internal::CaptureStderr();
    EXPECT_THROW(kestrun_tool_run(std::make_shared<RunnerMain>(1)), std::runtime_error);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("<null> main run failed runner broke"), std::string::npos) << err;
}

TEST(DaemonObjectTest, RestartWithoutPidPathDoesNothing) {
    auto options = std::make_shared<DaemonOptions>();
    options->program = S("p");
    KestrunDaemon daemon(options, std::make_shared<RunnerMain>(0));
    EXPECT_EQ(*daemon.getProgram(), "p");
    EXPECT_EQ(daemon.getOptions(), options);
    // Restart is called only when CommonUtil reports no pid file path. In that case it leaves the
    // exit code at 0.
    if (!CommonUtil::getPidFile()) {
        daemon.restart();
        EXPECT_EQ(daemon.getExitCode(), 0);
    }
}

}  // namespace
