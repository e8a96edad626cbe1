/*
 * Launches the server with fork and execv, its stdout on a pipe and its stderr on a file or
 * /dev/null, then reads the pipe until the ready line names the port. pid_ and out_ are -1
 * whenever no child or pipe is held: kill and terminate reset pid_ after waiting for the child,
 * and reap closes the pipe, so the destructor's kill leaves neither a running child nor an open
 * descriptor.
 */
#include "testing/cache_node/cache_node_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kestrun::testing {

CacheNodeProcess::CacheNodeProcess(CacheNodeProcessOptions options)
    : options_(std::move(options)) {}

CacheNodeProcess::~CacheNodeProcess() { kill(); }

bool CacheNodeProcess::start(int timeoutMs) {
    // Already running: the existing child and its port are kept.
    if (pid_ > 0) {
        return true;
    }
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; the copy dup2 makes on stdout
    // lacks that flag, so only the write end survives, as fd 1.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> args = {options_.program,
                                     "--data-dir",
                                     options_.dataDir,
                                     "--port",
                                     std::to_string(options_.port),
                                     "--partition-type",
                                     options_.partitionType,
                                     "--download-delay-ms",
                                     std::to_string(options_.downloadDelayMs)};
    const std::string err = options_.stderrFile.empty() ? "/dev/null" : options_.stderrFile;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (e >= 0) {
            ::dup2(e, 2);
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails; the parent then sees end of file without a ready line and
        // gives up.
        _exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    // Read the ready line within the time-out.
    const std::string prefix = "listening on 127.0.0.1:";
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Waits until a newline follows the prefix, so the port digits are complete before atoi reads
    // them.
    while (line.find(prefix) == std::string::npos ||
           line.find('\n', line.find(prefix)) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{out_, POLLIN, 0};
        // Each poll gets only the time left; a time-out, end of file or read error ends the wait.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buf[256];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    const auto at = line.find(prefix);
    if (at == std::string::npos) {
        kill();
        return false;
    }
    port_ = std::atoi(line.c_str() + at + prefix.size());
    if (port_ <= 0) {
        kill();
        return false;
    }
    return true;
}

int CacheNodeProcess::terminate(int timeoutMs) {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            reap();
            // Exit code for a normal exit, -1 when a signal ended the child.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running at the deadline: killed with SIGKILL instead.
    kill();
    return -1;
}

void CacheNodeProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    reap();
}

void CacheNodeProcess::reap() {
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

}  // namespace kestrun::testing
