#pragma once

#include <string>

#include "common/string_ptr.h"

// Process-wide helpers: the installation's base directory and the directories under it, pid
// files with locks, killing and checking processes, port probing, address lists, path trimming
// and environment reading. Failures are logged as warnings and returned, never thrown.
class CommonUtil {
  public:
    static void setBasePath(const char* path);
    static StringPtr getBasePath();
    static StringPtr getBinPath();
    static StringPtr getConfPath();
    static StringPtr getLibPath();

    // The monitor pid file under /var/run, or null when that directory is missing.
    static StringPtr getPidFile();
    // The pid in the file (0 for an empty file), or -1.
    static int readPidFile(const StringPtr& path);
    // Writes the calling process's pid and keeps the file locked for the life of the process:
    // 0 success, 1 no path or cannot open, 2 locked by another process, 3 cannot truncate,
    // 4 cannot write.
    static int checkAndWritePidFile(const StringPtr& path);
    // 0 removed, -1 removal failed, 1 no path.
    static int removePidFile(const StringPtr& path);
    // The pid of the process holding a lock on the file, 0 when nobody holds one, -1 when the
    // file cannot be opened or asked.
    static int getPidFileLockHolder(const StringPtr& path);
    static int lockFile(int fd, int command, int lockType);

    // Sends `signal`; true when the process is gone 500 ms later.
    static bool killPid(int pid, int signal);
    static bool killPg(int processGroup, int signal);
    static bool checkProcess(int pid);
    static bool checkPortAvailable(int port);

    static StringPtr makeAddress(const std::string& host, int port);
    static StringPtr makeAddress(const StringPtr& hosts, int port);
    static void pathToLegalPath(std::string& path);
    static std::string getParent(std::string& path);
    static StringPtr getEnv(const StringPtr& name);

  private:
    static StringPtr __basePath;
};
