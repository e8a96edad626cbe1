/*
 * Runs the daemon binary in the foreground on a fresh temporary directory and waits for the kernel
 * mount to show up. The fixture polls /proc/self/mounts until the mount appears or the child
 * exits, and sends the daemon's stdout and stderr to <point>.log. unmount detaches with
 * fusermount3, falling back to a lazy umount, and then waits for the daemon to exit. The
 * destructor unmounts, sends SIGTERM if the daemon is still alive, and removes the directory and
 * log files.
 */
#pragma once

// Runs the daemon program on a temporary mount point in the foreground and unmounts it again.
// Kernel mounts need root and /dev/fuse; tests skip cleanly without them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_paths.h"

// Needed to copy the test's whole environment into the daemon's.
extern char** environ;

namespace kestrun::fusetest {

// Returns the first requirement that is not met; an empty string means mounting can be tried.
inline std::string mountSkipReason() {
    if (geteuid() != 0) return "kernel mounts need root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing";
    if (system("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is missing";
    return "";
}

// Returns an empty set if the directory cannot be opened. Otherwise it holds every name readdir
// reports, "." and ".." included.
inline std::set<std::string> listDir(const std::string& path) {
    std::set<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
    return names;
}

inline bool isMounted(const std::string& point) {
    std::ifstream in("/proc/self/mounts");
    std::string dev, dir, rest;
    // Each mounts line is device, mount directory and the rest; only the second field is compared,
    // and it must match exactly.
    while (in >> dev >> dir && std::getline(in, rest)) {
        if (dir == point) return true;
    }
    return false;
}

class MountedDaemon {
  public:
    // Starts the daemon on a fresh mount point with the given -o options and extra environment.
    MountedDaemon(const std::string& options, std::vector<std::string> env = {}) {
        // The pid plus a per-process counter keeps directories apart across test processes and
        // across fixtures in one process.
        dir_ = std::filesystem::temp_directory_path() /
               ("kestrun-mnt-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        point_ = dir_.string();
        // With -f the spawned pid is the daemon itself, so waitpid observes its exit.
        std::vector<std::string> args = {KESTRUN_FUSE_DAEMON, "-f", point_};
        if (!options.empty()) {
            args.push_back("-o");
            args.push_back(options);
        }
        std::vector<char*> argv;
        // argv and envp point into the args and envs strings, which live until after posix_spawn
        // returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        // The daemon's log files stay with the mount point unless the test names a place.
        envs.push_back("LOGGER_DIR=" + point_ + ".logdir");
        for (auto& e : env) envs.push_back(e);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = point_ + ".log";
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child's fd 1 is opened on the log, then duplicated onto 2, so both streams land in
        // one file.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // On a spawn failure pid_ stays -1, polling is skipped and mounted_ stays false.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // A refused start checks the store first: allow for its attempts (30 s, scaled).
        const int polls = static_cast<int>(600 * timeScale());
        for (int i = 0; i < polls && pid_ > 0; ++i) {
            if (isMounted(point_)) {
                mounted_ = true;
                break;
            }
            int status;
            // The daemon exited before mounting: its raw wait status is kept for exitStatus() and
            // polling stops.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~MountedDaemon() {
        unmount();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove(point_ + ".log", ec);
        std::filesystem::remove_all(point_ + ".logdir", ec);
        std::filesystem::remove_all(dir_, ec);
    }

    // fusermount3 -u, then waits for the daemon to exit. True when it exited by itself.
    bool unmount() {
        if (mounted_) {
            // The path is single-quoted for the shell.
            std::string cmd = "fusermount3 -u '" + point_ + "'";
            if (system(cmd.c_str()) != 0) {
                std::string lazy = "umount -l '" + point_ + "'";
                (void)!system(lazy.c_str());
            }
            mounted_ = false;
        }
        if (pid_ <= 0) return true;
        // Waits up to 200 × 50 ms = 10 s. On false pid_ is kept, so the destructor still sends
        // SIGTERM.
        for (int i = 0; i < 200; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // kill -9 of the daemon, the way a crash ends it; the dead mount is detached lazily.
    void killHard() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaps the child so no zombie is left; exitStatus_ records the kill by SIGKILL.
            waitpid(pid_, &exitStatus_, 0);
            pid_ = -1;
        }
        if (mounted_) {
            std::string lazy = "umount -l '" + point_ + "'";
            (void)!system(lazy.c_str());
            mounted_ = false;
        }
    }

    static double timeScale() {
        const char* s = std::getenv("KESTRUN_TEST_TIME_SCALE");
        // A missing variable gives 1; atof gives 0 for text it cannot parse, and any value below 1
        // is raised to 1.
        double v = s ? std::atof(s) : 1.0;
        return v >= 1.0 ? v : 1.0;
    }

    bool mounted() const { return mounted_; }
    pid_t pid() const { return pid_; }
    const std::string& point() const { return point_; }
    std::string path(const std::string& rel) const { return point_ + "/" + rel; }
    int exitStatus() const { return exitStatus_; }
    std::string log() const {
        std::ifstream in(point_ + ".log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    // One counter for every instance in the process, created on first use.
    static int& counter() {
        static int c = 0;
        return c;
    }
    std::filesystem::path dir_;
    std::string point_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    // A raw waitpid status, -1 until one is collected.
    int exitStatus_ = -1;
};

}  // namespace kestrun::fusetest
