// The crash handler of KestrunLogging. Everything here runs inside a signal handler, so it only
// uses preallocated buffers and async-signal-safe calls (write, open, backtrace after warm-up,
// dladdr); nothing allocates.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/kestrun_logging.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr int kMaxFrames = 32;
constexpr int kSkippedFrames = 2;  // the report builder and the handler itself

char gCorePath[kPathMax];
// The log directory of the last set-up; the configured default until one runs.
char gLogDir[kPathMax] = "/tmp/kestrun-log";
char gReport[64 * 1024];
size_t gReportLen = 0;
std::atomic<long> gHandlingThread{0};

void put(const char* s, size_t n) {
    size_t room = sizeof(gReport) - gReportLen;
    if (n > room) {
        n = room;
    }
    memcpy(gReport + gReportLen, s, n);
    gReportLen += n;
}

void put(const char* s) { put(s, strlen(s)); }

void putUnsigned(uint64_t v, unsigned base, int width, char pad) {
    char digits[32];
    int n = 0;
    do {
        unsigned d = static_cast<unsigned>(v % base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v != 0 && n < 32);
    for (int i = n; i < width; ++i) {
        put(&pad, 1);
    }
    while (n > 0) {
        put(&digits[--n], 1);
    }
}

void putSigned(int64_t v) {
    if (v < 0) {
        put("-");
        putUnsigned(static_cast<uint64_t>(-(v + 1)) + 1, 10, 0, ' ');
    } else {
        putUnsigned(static_cast<uint64_t>(v), 10, 0, ' ');
    }
}

// "%*p" with width 18: "0x" and the hex digits, right-aligned.
void putPointer(const void* p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    int digits = 1;
    for (uintptr_t x = v >> 4; x != 0; x >>= 4) {
        ++digits;
    }
    for (int i = digits + 2; i < 18; ++i) {
        put(" ");
    }
    put("0x");
    putUnsigned(v, 16, 0, '0');
}

void writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

__attribute__((noinline)) void buildReport(int sig) {
    gReportLen = 0;
    put("Error: signal ");
    putSigned(sig);
    put(" ");
    const char* descr = sigdescr_np(sig);
    put(descr != nullptr ? descr : "Unknown signal");
    put(", PID ");
    putSigned(getpid());
    put(", TID ");
    putUnsigned(static_cast<uint64_t>(pthread_self()), 16, 0, '0');
    put("\n");

    void* frames[kMaxFrames + kSkippedFrames];
    int n = backtrace(frames, kMaxFrames + kSkippedFrames);
    put("Stacktrace with Glog: \n");
    for (int i = kSkippedFrames; i < n; ++i) {
        Dl_info info;
        const char* name = nullptr;
        if (dladdr(static_cast<char*>(frames[i]) - 1, &info) != 0) {
            name = info.dli_sname;
        }
        put("    @ ");
        putPointer(frames[i]);
        put("  ");
        put(name != nullptr ? name : "(unknown)");
        put("\n");
    }
    put("\n\n");
    put("Stacktrace with Boost: \n");
    for (int i = kSkippedFrames; i < n; ++i) {
        Dl_info info;
        bool found = dladdr(static_cast<char*>(frames[i]) - 1, &info) != 0;
        int index = i - kSkippedFrames;
        if (index < 10) {
            put(" ");
        }
        putSigned(index);
        put("# ");
        if (found && info.dli_sname != nullptr) {
            put(info.dli_sname);
        } else {
            putPointer(frames[i]);
        }
        if (found && info.dli_fname != nullptr) {
            put(" in ");
            put(info.dli_fname);
        }
        put("\n");
    }
    put("\n\n");
}

// dir + "/minicore_" + pid into path, which holds at least kPathMax + 32 bytes.
void minicorePath(char* path, const char* dir) {
    size_t dirLen = strlen(dir);
    memcpy(path, dir, dirLen);
    memcpy(path + dirLen, "/minicore_", 10);
    char digits[24];
    int n = 0;
    for (pid_t p = getpid(); p > 0 && n < 23; p /= 10) {
        digits[n++] = static_cast<char>('0' + p % 10);
    }
    size_t pos = dirLen + 10;
    while (n > 0) {
        path[pos++] = digits[--n];
    }
    path[pos] = '\0';
}

int openReport(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
}

void copyPath(char* dst, const std::string& src) {
    if (src.size() + 1 > kPathMax) {
        dst[0] = '\0';  // a path cut short is never used
        return;
    }
    memcpy(dst, src.c_str(), src.size() + 1);
}

}  // namespace

void KestrunLogging::setCrashReportPaths(const std::string& coreFile, const std::string& logDir) {
    copyPath(gCorePath, coreFile);
    copyPath(gLogDir, logDir);
}

void KestrunLogging::installSignalHandler() {
    // backtrace loads its unwinder on first use; do that now, outside any signal handler.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = &KestrunLogging::handler;
    for (int sig : {SIGABRT, SIGFPE, SIGILL, SIGSEGV}) {
        sigaction(sig, &sa, nullptr);
    }
}

void KestrunLogging::InvokeDefaultSignalHandler(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
    kill(getpid(), sig);
}

void KestrunLogging::handler(int sig) {
    int savedErrno = errno;
    long self = syscall(SYS_gettid);
    long expected = 0;
    if (!gHandlingThread.compare_exchange_strong(expected, self)) {
        if (expected != self) {
            // Another thread is writing its report and will end the process.
            for (;;) {
                pause();
            }
        }
        // A fault inside our own report: end with the default action at once.
        InvokeDefaultSignalHandler(sig);
        return;
    }
    buildReport(sig);
    writeAll(STDERR_FILENO, gReport, gReportLen);

    char path[kPathMax + 32];
    int fd = -1;
    if (_instance != nullptr && gCorePath[0] != '\0') {
        memcpy(path, gCorePath, strlen(gCorePath) + 1);
        fd = openReport(path);
    } else {
        // No back end with a report path: "minicore_" + pid in the log directory, or in the
        // working directory when the log directory cannot take it (it may never have been made).
        if (gLogDir[0] != '\0') {
            minicorePath(path, gLogDir);
            fd = openReport(path);
        }
        if (fd < 0) {
            minicorePath(path, ".");
            fd = openReport(path);
        }
    }
    if (fd >= 0) {
        writeAll(fd, gReport, gReportLen);
        close(fd);
    }
    errno = savedErrno;
    InvokeDefaultSignalHandler(sig);
}
