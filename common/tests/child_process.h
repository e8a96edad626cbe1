#pragma once

// Runs a function in a forked child with its standard output and error captured, for tests of
// once-per-process state (loggers, signal handlers).

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace kestrun::testing {

struct ChildResult {
    int status = 0;      // as waitpid reports it
    std::string output;  // standard output and standard error, interleaved

    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// The child runs fn and exits 0, or exits with fn's exception as 99.
inline ChildResult runInChild(const std::function<void()>& fn) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.status = -1;
        return result;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        int code = 0;
        try {
            fn();
        } catch (...) {
            code = 99;
        }
        fflush(nullptr);
        _exit(code);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        result.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

// As runInChild, but the child ends through exit(), so static destructors run.
inline ChildResult runInChildWithExit(const std::function<void()>& fn) {
    return runInChild([&fn] {
        fn();
        fflush(nullptr);
        exit(0);
    });
}

// As runInChild, with the child's configuration folder (Q9SDK_CONF_DIR) at `confDir`; the child
// writes "CHILD DONE" to standard error once `fn` has returned.
inline ChildResult runInChildWithConfDir(const std::string& confDir,
                                         const std::function<void()>& fn) {
    return runInChild([&] {
        setenv("Q9SDK_CONF_DIR", confDir.c_str(), 1);
        fn();
        fprintf(stderr, "CHILD DONE\n");
    });
}

}  // namespace kestrun::testing
