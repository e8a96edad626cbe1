#include "common/common_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "common/startup_report.h"
#include "common/str_util.h"

namespace {

const char* const kPidDir = "/var/run";
const char* const kPidFileName = "/q9-monitor.pid";

StringPtr underBase(const char* dir) {
    auto base = CommonUtil::getBasePath();
    if (!base) {
        return nullptr;
    }
    return std::make_shared<std::string>(*base + dir);
}

void sleepMillis(long millis) {
    timespec left{millis / 1000, (millis % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

StringPtr CommonUtil::__basePath;

void CommonUtil::setBasePath(const char* path) {
    __basePath = std::make_shared<std::string>(path ? path : "");
}

StringPtr CommonUtil::getBasePath() { return __basePath; }

StringPtr CommonUtil::getBinPath() { return underBase("/bin"); }

StringPtr CommonUtil::getConfPath() { return underBase("/conf"); }

StringPtr CommonUtil::getLibPath() { return underBase("/lib"); }

StringPtr CommonUtil::getPidFile() {
    bool isDir = false;
    try {
        isDir = FileUtil::checkDir(kPidDir);
    } catch (const std::exception&) {
        isDir = false;
    }
    if (!isDir) {
        KLOG(WARNING) << "Pid dir " << kPidDir << " not exist";
        return nullptr;
    }
    auto path = std::make_shared<std::string>(std::string(kPidDir) + kPidFileName);
    KESTRUN_REPORT_INFO("Pid path of monitor " + *path);
    return path;
}

int CommonUtil::lockFile(int fd, int command, int lockType) {
    struct flock lock {};
    lock.l_type = static_cast<short>(lockType);
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, command, &lock);
}

int CommonUtil::readPidFile(const StringPtr& path) {
    if (!path) {
        KLOG(WARNING) << "pid path is null";
        return -1;
    }
    int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KLOG(WARNING) << "Could not open PID lock file " << *path;
        return -1;
    }
    if (lockFile(fd, F_SETLK, F_UNLCK) < 0) {
        KLOG(WARNING) << "Could not lock PID lock file  " << *path;
        close(fd);
        return -1;
    }
    char buf[65] = {0};
    ssize_t n = read(fd, buf, 64);
    close(fd);
    if (n < 0) {
        KLOG(WARNING) << "Could not read PID lock file  " << *path;
        return -1;
    }
    buf[n] = '\0';
    return static_cast<int>(std::strtol(buf, nullptr, 10));
}

int CommonUtil::checkAndWritePidFile(const StringPtr& path) {
    if (!path) {
        KLOG(WARNING) << "pid path is null";
        return 1;
    }
    int fd = open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        KLOG(WARNING) << "Could not open PID lock file " << *path << ", exiting";
        return 1;
    }
    if (lockFile(fd, F_SETLK, F_WRLCK) < 0) {
        KLOG(WARNING) << "Could not lock PID lock file  " << *path << ", exiting";
        close(fd);
        return 2;
    }
    if (ftruncate(fd, 0) < 0) {
        close(fd);
        KLOG(WARNING) << "Could not truncate pid file" << fd;
        return 3;
    }
    char buf[64];
    int len = snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
    if (write(fd, buf, len) != len) {
        KLOG(WARNING) << "Could not write PID lock file  " << *path << ", exiting";
        close(fd);
        return 4;
    }
    // The descriptor stays open: the lock lasts as long as this process.
    return 0;
}

int CommonUtil::removePidFile(const StringPtr& path) {
    if (!path) {
        KLOG(WARNING) << "pid path is null";
        return 1;
    }
    return unlink(path->c_str());
}

int CommonUtil::getPidFileLockHolder(const StringPtr& path) {
    if (!path) {
        return -1;
    }
    // Never call this in the process that holds the lock: closing any descriptor of the file
    // drops that process's record locks.
    int fd = open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int rc = fcntl(fd, F_GETLK, &lock);
    close(fd);
    if (rc < 0) {
        return -1;
    }
    return lock.l_type == F_UNLCK ? 0 : static_cast<int>(lock.l_pid);
}

bool CommonUtil::killPid(int pid, int signal) {
    if (kill(pid, signal) != 0) {
        KLOG(WARNING) << "Could not kill the daemon process of pid " << pid;
        return false;
    }
    sleepMillis(500);
    if (kill(pid, 0) != 0) {
        return true;
    }
    KLOG(WARNING) << "Cannot kill " << pid << " with " << signal;
    return false;
}

bool CommonUtil::killPg(int processGroup, int signal) {
    if (killpg(processGroup, signal) == 0) {
        return true;
    }
    int err = errno;
    KLOG(WARNING) << "Could not kill the process group " << processGroup << " sig " << signal
                  << " ret " << err;
    return false;
}

bool CommonUtil::checkProcess(int pid) { return kill(pid, 0) == 0; }

bool CommonUtil::checkPortAvailable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (!ok) {
        int err = errno;
        KLOG(WARNING) << "Error: bind " << strerror(err);
    }
    close(fd);
    return ok;
}

StringPtr CommonUtil::makeAddress(const std::string& host, int port) {
    return std::make_shared<std::string>(host + ":" + std::to_string(port));
}

StringPtr CommonUtil::makeAddress(const StringPtr& hosts, int port) {
    if (!hosts) {
        return makeAddress(std::string(), port);
    }
    StringPtrList parts;
    StrUtil::splitString(*hosts, ",", parts);
    if (parts.size() < 2) {
        return makeAddress(*hosts, port);
    }
    auto result = std::make_shared<std::string>();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result->push_back(',');
        }
        *result += *parts[i] + ":" + std::to_string(port);
    }
    return result;
}

void CommonUtil::pathToLegalPath(std::string& path) {
    if (path == "/") {
        return;
    }
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
}

std::string CommonUtil::getParent(std::string& path) {
    if (path == "/") {
        return "/";
    }
    pathToLegalPath(path);
    auto pos = path.rfind('/');
    if (pos == std::string::npos || pos == 0) {
        return "/";
    }
    return path.substr(0, pos);
}

StringPtr CommonUtil::getEnv(const StringPtr& name) {
    const char* value = std::getenv(name->c_str());
    if (value == nullptr) {
        KLOG(WARNING) << "Could not find env " << *name;
        return nullptr;
    }
    return std::make_shared<std::string>(value);
}
