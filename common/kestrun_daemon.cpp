/*
 * Controls a program run as a background daemon. start detaches the process with two forks, points
 * standard input at /dev/null and standard output and error at the configured file, writes a
 * locked pid file and then runs the program in the daemon process. stop and checkStatus find the
 * daemon through that pid file, and restart is stop followed by start. Each command records its
 * outcome in the Impl's exitCode, which the kestrun_daemon_* wrappers return; they also report any
 * exception on standard error and rethrow it.
 */
#include "common/kestrun_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "common/common_util.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_main_base.h"
#include "common/kestrun_tool_run.h"
#include "common/str_util.h"

namespace {

// Makes `fd` the descriptor `target`, inherited by programs the daemon may run.
bool moveDescriptor(int fd, int target) {
    // When open already returned the target number (the lowest free descriptor after 0, 1 and 2
    // are closed), only the close-on-exec flag set by open is cleared, so this descriptor survives
    // exec while others opened with O_CLOEXEC do not.
    if (fd == target) {
        return fcntl(fd, F_SETFD, 0) == 0;
    }
    // dup2 gives target without close-on-exec; the source is closed on either outcome so no
    // descriptor is left over.
    if (dup2(fd, target) < 0) {
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

class KestrunDaemon::Impl {
  public:
    Impl(std::shared_ptr<DaemonOptions> options, std::shared_ptr<KestrunMainBase> program)
        : program(std::move(program)), options(std::move(options)) {
        // The pid file of the options wins when both the options and their pidFile are non-null;
        // otherwise the common default is used.
        pidFile = this->options && this->options->pidFile ? this->options->pidFile
                                                          : CommonUtil::getPidFile();
    }

    void start();
    void stop();
    void checkStatus();
    void restart();

    std::shared_ptr<KestrunMainBase> program;
    std::shared_ptr<DaemonOptions> options;
    // Result of the last command; 0 means success. Commands set it only on the paths they take, so
    // a value left by an earlier command can remain.
    int32_t exitCode = 0;
    StringPtr pidFile;

  private:
    // Steps of start that run in the daemon process; returns the code.
    int runDaemonized();
};

void KestrunDaemon::Impl::start() {
    KLOG(INFO) << "Starting Kestrun daemon ...";
    int code = 1;
    // Buffered output is flushed before forking so it is not written once by each process.
    std::fflush(nullptr);
    pid_t first = fork();
    // The launching process ends here with status 0 and never learns whether the daemon started.
    if (first > 0) {
        std::exit(0);
    }
    // A failed first fork leaves code at 1 and the caller carries on as the only process.
    if (first < 0) {
        KLOG(WARNING) << "Kestrun daemon first fork failed";
    } else {
        // Runs in the first child; the call returns only in the grandchild, which becomes the
        // daemon, or after a failed second fork.
        code = runDaemonized();
        if (code == 0) {
            KLOG(INFO) << "Kestrun daemon started";
            exitCode = 0;
            return;
        }
    }
    exitCode = code;
    KLOG(WARNING) << "Failed to daemonize " << code;
}

int KestrunDaemon::Impl::runDaemonized() {
    // A new session detaches from the controlling terminal; the second fork then makes the daemon
    // a non-leader of that session, so opening a terminal later cannot make it the controlling
    // terminal.
    setsid();
    if (chdir("/") != 0) {
        // Not fatal: the program does not rely on its working directory.
    }
    // Files the daemon creates are not world-writable.
    umask(022);
    std::fflush(nullptr);
    pid_t second = fork();
    if (second > 0) {
        // _exit skips exit handlers and static destructors in the intermediate process, leaving
        // that teardown to the daemon.
        _exit(0);
    }
    if (second < 0) {
        KLOG(WARNING) << "Kestrun daemon second fork failed";
        return 1;
    }

    // Closing 0, 1 and 2 first lets the opens below land on those numbers; moveDescriptor handles
    // either outcome.
    close(0);
    close(1);
    close(2);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || !moveDescriptor(in, 0)) {
        KLOG(WARNING) << "Kestrun daemon unable to open /dev/null";
        return 1;
    }
    // options must be non-null on this path.
    const std::string& outputFile = options->outputFile;
    // O_NOFOLLOW refuses an output path that is a symbolic link; output is appended across daemon
    // runs.
    int out =
        open(outputFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0 || !moveDescriptor(out, 1)) {
        KLOG(WARNING) << "Kestrun daemon unable to open output file " << outputFile;
        return 1;
    }
    // Standard error shares the output file's descriptor and offset.
    if (dup2(1, 2) < 0) {
        KLOG(WARNING) << "Kestrun daemon unable to dup output descriptor";
        return 1;
    }
    // The pid file is written only after both forks, so it names the final daemon process.
    if (CommonUtil::checkAndWritePidFile(pidFile) != 0) {
        KLOG(WARNING) << "Failed to write pid file " << StrUtil::orNull(pidFile);
        return 1;
    }
    KLOG(INFO) << "Kestrun daemon is right going to start";
    int code = kestrun_tool_run(program);
    // A failed run removes the pid file so later commands do not find its pid.
    if (code != 0) {
        KLOG(WARNING) << "Kestrun daemon failed to start " << code;
        CommonUtil::removePidFile(pidFile);
    }
    return code;
}

void KestrunDaemon::Impl::stop() {
    int pid = CommonUtil::readPidFile(pidFile);
    if (pid < 1) {
        KLOG(WARNING) << "No daemon and PID was found to stop";
        exitCode = 1;
        return;
    }
    // A pid file left behind by a daemon that is gone may name an unrelated process by now:
    // only the process that still holds the file's lock is the daemon.
    int holder = CommonUtil::getPidFileLockHolder(pidFile);
    // A holder that differs from the recorded pid, or no holder at all, refuses the stop with code
    // 1.
    if (holder != pid) {
        KLOG(WARNING) << "No daemon and PID was found to stop: pid " << pid
                      << " does not hold the lock of " << StrUtil::orNull(pidFile);
        exitCode = 1;
        return;
    }
    // SIGKILL is tried only when the SIGTERM attempt reports failure; code 2 means both failed.
    if (!CommonUtil::killPid(pid, SIGTERM) && !CommonUtil::killPid(pid, SIGKILL)) {
        KLOG(WARNING) << "Could not kill the daemon process of pid " << pid;
        exitCode = 2;
        return;
    }
    int removed = CommonUtil::removePidFile(pidFile);
    if (removed != 0) {
        KLOG(WARNING) << "Could not delete pid file";
        // The removal's own nonzero result becomes the exit code.
        exitCode = removed;
        return;
    }
    KLOG(WARNING) << "Successfully killed the daemon process of pid " << pid;
}

void KestrunDaemon::Impl::checkStatus() {
    int pid = CommonUtil::readPidFile(pidFile);
    if (pid < 1) {
        KLOG(WARNING) << "No daemon and PID was found to stop";
        exitCode = 1;
    } else if (CommonUtil::checkProcess(pid)) {
        KLOG(INFO) << "pid " << pid << " is active";
    } else {
        KLOG(INFO) << "pid " << pid << " is down";
        exitCode = 1;
    }
}

void KestrunDaemon::Impl::restart() {
    // Without a pid path the restart is skipped and exitCode is left as it was.
    if (!pidFile) {
        KLOG(WARNING) << "pid path is null";
        return;
    }
    stop();
    if (exitCode != 0) {
        KLOG(WARNING) << "stop daemon failed";
        return;
    }
    // start ends this calling process with status 0 once the new daemon is forked off.
    start();
}

KestrunDaemon::KestrunDaemon(std::shared_ptr<DaemonOptions> options,
                             std::shared_ptr<KestrunMainBase> program)
    : impl(std::make_shared<Impl>(std::move(options), std::move(program))) {}

KestrunDaemon::~KestrunDaemon() = default;

void KestrunDaemon::start() { impl->start(); }

void KestrunDaemon::stop() { impl->stop(); }

void KestrunDaemon::checkStatus() { impl->checkStatus(); }

void KestrunDaemon::restart() { impl->restart(); }

int KestrunDaemon::getExitCode() const { return impl->exitCode; }

std::shared_ptr<DaemonOptions> KestrunDaemon::getOptions() const { return impl->options; }

StringPtr KestrunDaemon::getProgram() const {
    // Null when no options were given.
    return impl->options ? impl->options->program : nullptr;
}

namespace {

template <typename Command>
int runCommand(const std::shared_ptr<KestrunDaemon>& daemon, const char* suffix, Command command) {
    auto name = daemon->getProgram();
    try {
        command();
        return daemon->getExitCode();
    } catch (const std::exception& e) {
        std::cerr << StrUtil::orNull(name) << suffix << e.what();
        throw;
    }
}

}  // namespace

int kestrun_daemon_start(std::shared_ptr<KestrunDaemon> daemon) {
    return runCommand(daemon, " main run failed ", [&] { daemon->start(); });
}

int kestrun_daemon_stop(std::shared_ptr<KestrunDaemon> daemon) {
    return runCommand(daemon, " daemon stop failed ", [&] { daemon->stop(); });
}

int kestrun_daemon_check_status(std::shared_ptr<KestrunDaemon> daemon) {
    return runCommand(daemon, " daemon check status failed ", [&] {
        daemon->checkStatus();
        // Reads the exit code the check left: nonzero means down.
        std::cout << (daemon->getExitCode() != 0 ? "Monitor status is down"
                                                 : "Monitor status is active")
                  << std::endl;
    });
}

int kestrun_daemon_restart(std::shared_ptr<KestrunDaemon> daemon) {
    return runCommand(daemon, " daemon restart failed ", [&] { daemon->restart(); });
}
