/*
 * Takes the daemon from parsed options to a served mount, and turns failed store checks into
 * user-facing text. runMountedDaemon parses libfuse's command line and forks when not in the
 * foreground. It then starts the client, checks the stores, creates and mounts the file system,
 * hooks signals and runs the request loop. From the fork until start-up ends, the child holds the
 * write end of a pipe. Each failure path and the success path send one status byte through it, and
 * the waiting parent exits with that byte.
 */
#include "fuse/fuse_start.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"
#include "common/string_ptr.h"
#include "common/sync_logger.h"
#include "fuse/fuse_dfs.h"

namespace {

// libfuse's bounds of its loop's thread counts.
constexpr unsigned int kLibfuseMaxThreads = 100000;
constexpr unsigned int kLibfuseDefaultIdleThreads = 10;

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The start-up's report to a waiting parent: one byte, the exit status to take.
void reportVerdict(int& fd, int status) {
    // A negative fd means foreground mode or an earlier report; resetting it to -1 makes later
    // calls no-ops, so at most one verdict is sent. Only the low 8 bits of status travel.
    if (fd < 0) return;
    unsigned char byte = static_cast<unsigned char>(status);
    // Only EINTR is retried; if the write fails otherwise, the close still gives the parent
    // end-of-file, and it falls back to the child's exit status.
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(fd);
    fd = -1;
}

// Forks; the parent waits for the child's verdict and ends with it. Returns (in the child) the
// write end of the verdict pipe, or -1 when the fork failed.
int forkAndWaitForVerdict() {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::perror("kestrun-fuse: pipe");
        return -1;
    }
    pid_t child = fork();
    if (child < 0) {
        std::perror("kestrun-fuse: fork");
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (child > 0) {
        // The parent must drop its copy of the write end, or read would never see end-of-file when
        // the child dies without reporting.
        close(pipeFds[1]);
        unsigned char byte = 0;
        ssize_t n;
        while ((n = read(pipeFds[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        // _exit leaves stdio buffers shared with the child unflushed, so nothing is printed twice.
        if (n == 1) _exit(byte);
        // The child ended before it had mounted: its own status is the answer.
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // A child killed by a signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives
        // 137.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(pipeFds[0]);
    return pipeFds[1];
}

// Leaves the terminal the way a daemon does: own session, "/" as working directory, standard
// streams on /dev/null (the log files have the rest).
void detachFromTerminal() {
    (void)setsid();
    (void)!chdir("/");
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd >= 0) {
        dup2(nullFd, 0);
        dup2(nullFd, 1);
        dup2(nullFd, 2);
        // If /dev/null itself landed on 0, 1 or 2 because a standard stream was closed, it is now
        // that stream and must stay open.
        if (nullFd > 2) close(nullFd);
    }
}

// What is mounted, for the start-up lines.
std::string mountedWhat(const FuseDfs& dfs) {
    const auto& o = dfs.opts;
    // A named bucket wins over a root namespace, and the endpoint is added only to a bucket:
    // bucket "b" with endpoint "e" gives "bucket b at e".
    if (o.bucket && o.bucket[0] != '\0') {
        std::string what = "bucket " + std::string(o.bucket);
        if (o.endpoint && o.endpoint[0] != '\0') what += " at " + std::string(o.endpoint);
        return what;
    }
    if (o.root_ns && o.root_ns[0] != '\0') return "namespace " + std::string(o.root_ns);
    return "the configured buckets and namespaces";
}

int runLoop(struct fuse* fuse, const struct fuse_cmdline_opts& cl) {
    if (cl.singlethread) return fuse_loop(fuse);
    struct fuse_loop_config config;
    std::memset(&config, 0, sizeof(config));
    config.clone_fd = cl.clone_fd;
    config.max_idle_threads = saneIdleThreads(cl.max_idle_threads);
    return fuse_loop_mt(fuse, &config);
}

}  // namespace

std::string startFailureCause(int code, const std::string& message) {
    // The first match wins, so a 404 whose text mentions a connection is still "no such bucket".
    // Fragments such as "onnect" and "imed out" match both capitalised and lower-case wording.
    if (code == 404 || contains(message, "NoSuchBucket") || contains(message, "no such bucket")) {
        return "no such bucket";
    }
    if (code == 403 || code == 401 || code == ErrorCode::kNoPermission ||
        code == ErrorCode::kNoPermissionToFile || contains(message, "AccessDenied") ||
        contains(message, "SignatureDoesNotMatch") || contains(message, "InvalidAccessKeyId")) {
        return "access denied";
    }
    if (contains(message, "resolve") || contains(message, "Name or service not known") ||
        contains(message, "EHOSTUNREACH") || contains(message, "unknown host")) {
        return "cannot resolve the host";
    }
    if (contains(message, "onnect") || contains(message, "ECONNREFUSED") ||
        contains(message, "imed out")) {
        return "cannot connect";
    }
    return "store check failed";
}

std::string startFailureLine(const std::string& bucket, const std::string& endpoint, int code,
                             const std::string& message) {
    std::string line = "kestrun-fuse: cannot mount bucket " + bucket + " at " +
                       (endpoint.empty() ? std::string("the configured endpoint") : endpoint) +
                       ": " + startFailureCause(code, message);
    // Example: code 0, message "boom\n" and an empty endpoint give "...cannot mount bucket B at
    // the configured endpoint: store check failed (boom)". Trimming and replacing line breaks keep
    // the line single.
    std::string detail = maskUrlUserInfo(message);
    // A known cause says enough; the store's own text stays in the log.
    if (startFailureCause(code, message) != "store check failed") detail.clear();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    for (auto& c : detail) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (!detail.empty()) line += " (" + detail + ")";
    return line;
}

std::string endpointPortProblem(const std::string& endpoint) {
    std::string hostPort = endpoint;
    if (auto scheme = hostPort.find("://"); scheme != std::string::npos) {
        hostPort = hostPort.substr(scheme + 3);
    }
    hostPort = hostPort.substr(0, hostPort.find('/'));
    size_t colon = hostPort.rfind(':');
    size_t bracket = hostPort.rfind(']');
    // A colon before the last "]" lies inside a bracketed IPv6 address such as "[::1]", so no port
    // is named; "[::1]:80" still yields port "80".
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return "";
    const std::string port = hostPort.substr(colon + 1);
    // The five-digit limit keeps std::stoi from overflowing; an empty port, as in "h:", gives
    // "invalid port ".
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) return "invalid port " + port;
    return "";
}

unsigned int saneIdleThreads(unsigned int requested) {
    // 100001 gives 10, while kLibfuseMaxThreads itself passes unchanged.
    return requested <= kLibfuseMaxThreads ? requested : kLibfuseDefaultIdleThreads;
}

int runMountedDaemon(FuseDfs& dfs) {
    struct fuse_cmdline_opts cl;
    std::memset(&cl, 0, sizeof(cl));
    if (fuse_parse_cmdline(&dfs.args, &cl) != 0) return -1;
    if (cl.show_version) {
        std::printf("FUSE library version %s\n", fuse_pkgversion());
        fuse_lowlevel_version();
        std::free(cl.mountpoint);
        return 0;
    }
    if (cl.show_help) {
        std::printf("usage: kestrun-fuse mountpoint [options]\n\n");
        fuse_cmdline_help();
        fuse_lib_help(&dfs.args);
        std::free(cl.mountpoint);
        return 0;
    }
    if (!cl.mountpoint) {
        std::cerr << "kestrun-fuse: no mount point given" << std::endl;
        return -1;
    }
    const std::string mountPoint = cl.mountpoint;
    // No thread runs yet: the fork keeps the whole process.
    int verdictFd = -1;
    // In the background the parent stays in forkAndWaitForVerdict until it exits; only the child
    // continues past here.
    if (!cl.foreground) {
        verdictFd = forkAndWaitForVerdict();
        if (verdictFd < 0) {
            std::free(cl.mountpoint);
            return -1;
        }
    }
    // After the fork each failure goes through fail, so the waiting parent gets the status; in the
    // foreground only the mount point is freed.
    auto fail = [&](int status) {
        reportVerdict(verdictFd, status);
        std::free(cl.mountpoint);
        return status;
    };
    // Start-up records of the client library go to the daemon's own safe log, not the terminal.
    SyncLogger::initWith(__FILE__, __LINE__, S("kestrun-fuse"), true);
    dfs.implFactory()->initClient();
    std::string failure;
    // The check runs before fuse_new and fuse_mount, so a failed check leaves nothing mounted, and
    // standard error still reaches the terminal.
    if (dfs.checkStores(dfs.opts.ro != 0, &failure) != 0) {
        KLOG(ERROR) << failure;
        std::cerr << failure << std::endl;
        return fail(kStartCheckFailed);
    }
    dfs.implFactory()->sweepStagingLeftovers(dfs.passwdMap);
    struct fuse* fuse =
        fuse_new(&dfs.args, dfsFuseOperations(), sizeof(struct fuse_operations), nullptr);
    if (!fuse) {
        std::cerr << "kestrun-fuse: cannot set up the file system" << std::endl;
        return fail(1);
    }
    if (fuse_mount(fuse, cl.mountpoint) != 0) {
        std::cerr << "kestrun-fuse: cannot mount on " << mountPoint << std::endl;
        fuse_destroy(fuse);
        return fail(1);
    }
    struct fuse_session* session = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_unmount(fuse);
        fuse_destroy(fuse);
        return fail(1);
    }
    std::printf("kestrun-fuse: mounted %s on %s\n", mountedWhat(dfs).c_str(), mountPoint.c_str());
    std::printf("kestrun-fuse: stop it with: fusermount3 -u %s\n", mountPoint.c_str());
    if (std::string logs = dfs.implFactory()->logDirectory(); !logs.empty()) {
        std::printf("kestrun-fuse: logs in %s\n", logs.c_str());
    }
    // The flush must come before detachFromTerminal: once standard output points at /dev/null,
    // anything still buffered would be lost.
    std::fflush(stdout);
    KLOG(INFO) << "Mounted " << mountedWhat(dfs) << " on " << mountPoint;
    if (!cl.foreground) {
        detachFromTerminal();
        // Zero is sent only after the mount exists and the terminal is left, so the parent's
        // command returns once the file system is usable.
        reportVerdict(verdictFd, 0);
    }
    int res = runLoop(fuse, cl);
    KLOG(INFO) << "Request loop ended with " << res;
    // Teardown runs in reverse order of start-up: signal handlers, then the mount, then the fuse
    // object and its session.
    fuse_remove_signal_handlers(session);
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    std::free(cl.mountpoint);
    // libfuse's own convention for a loop that ended by a signal or an error.
    return res != 0 ? 8 : 0;
}
