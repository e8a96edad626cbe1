/*
 * Removes a program's old log files from one directory on a background thread. Each pass lists the
 * directory, takes regular files whose name begins with the log name (except the live file),
 * deletes those past the age limit at once and sorts the rest newest first; beyond the file-count
 * or byte limit, the remainder are emptied and deleted. The thread sleeps about a second between
 * passes, wakes early when stop is requested, runs one final pass and ends; it also ends for good
 * when the directory is missing or not a directory.
 */
#include "common/kestrun_log_cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/kestrun_log_message.h"

namespace {

// status keeps the lstat result so truncateInPlace can check it still has the same file; mtime is
// in whole seconds.
struct FileInfo {
    std::string path;
    struct stat status;
    int64_t mtime;
    uint64_t size;
};

// Newest first; files of the same second are ordered by path, so every file takes part in the
// count and size limits.
struct FileInfoComparator {
    bool operator()(const FileInfo& a, const FileInfo& b) const {
        if (a.mtime != b.mtime) {
            return a.mtime > b.mtime;
        }
        return a.path < b.path;
    }
};

std::string baseName(const std::string& path) {
    // Without a slash the whole string is the name.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empties the regular file at path without following a link; the file is the one lstat saw.
void truncateInPlace(const FileInfo& info) {
    // O_NONBLOCK keeps the open from blocking on a special file such as a FIFO that replaced the
    // name; the fstat check below then skips it.
    int fd = open(info.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st;
    // Emptied only when inode and device match what lstat saw, so a different file swapped in
    // under the name after listing is left alone.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == info.status.st_ino &&
        st.st_dev == info.status.st_dev) {
        if (ftruncate(fd, 0) != 0) {
            // The removal below still frees the name; its error is the one reported.
        }
    }
    close(fd);
}

}  // namespace

class KestrunLogCleanerImpl {
  public:
    KestrunLogCleanerImpl(const std::string& dir, const std::string& name, const std::string& live)
        : logDir(dir), logName(name), liveName(live.empty() ? "" : baseName(live)) {}

    void workThread();
    bool runPass(int64_t now);

    std::thread thread;
    std::string logDir;
    std::string logName;
    std::string liveName;
    // Atomic so the wait predicate can read it; stop writes it under the mutex.
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable wake;
};

void KestrunLogCleanerImpl::workThread() {
    for (;;) {
        bool stop = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Ten waits of 100 ms make a pause of about one second; the predicate ends a wait as
            // soon as stop is requested, and a raised flag ends the loop.
            for (int i = 0; i < 10 && !stopped.load(); ++i) {
                wake.wait_for(lock, std::chrono::milliseconds(100),
                              [this] { return stopped.load(); });
            }
            // The flag is sampled before the pass, so a stop requested during the sleep still gets
            // one last pass.
            stop = stopped.load();
        }
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        // The pass runs outside the lock, so stop can take the mutex and notify while it runs.
        if (!runPass(now) || stop) {
            return;
        }
    }
}

bool KestrunLogCleanerImpl::runPass(int64_t now) {
    struct stat dirStat;
    if (stat(logDir.c_str(), &dirStat) != 0) {
        // A missing directory ends the thread; other stat errors are logged and retried on the
        // next pass.
        if (errno == ENOENT || errno == ENOTDIR) {
            KLOG(ERROR) << logDir << " is not a valid directory! thread exit.";
            return false;
        }
        KLOG(ERROR) << strerror(errno);
        return true;
    }
    if (!S_ISDIR(dirStat.st_mode)) {
        KLOG(ERROR) << logDir << " is not a valid directory! thread exit.";
        return false;
    }
    DIR* dir = opendir(logDir.c_str());
    if (dir == nullptr) {
        KLOG(ERROR) << strerror(errno);
        return true;
    }
    std::set<FileInfo, FileInfoComparator> candidates;
    std::string prefix = logDir.empty() || logDir.back() == '/' ? logDir : logDir + "/";
    for (;;) {
        // readdir returns null both at the end and on error; errno, cleared first, tells them
        // apart.
        errno = 0;
        struct dirent* e = readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                KLOG(ERROR) << strerror(errno);
                closedir(dir);
                return true;
            }
            break;
        }
        std::string name = e->d_name;
        // A prefix match, so an empty log name admits every entry; "." and ".." are then dropped
        // by the regular-file check.
        if (name.compare(0, logName.size(), logName) != 0 || name == liveName) {
            continue;
        }
        FileInfo info;
        info.path = prefix + name;
        // lstat: a symbolic link is never a candidate, so nothing is reached through it.
        if (lstat(info.path.c_str(), &info.status) != 0) {
            if (errno != ENOENT) {
                KVLOG(1) << info.path << " " << strerror(errno);
            }
            continue;
        }
        if (!S_ISREG(info.status.st_mode)) {
            continue;
        }
        info.mtime = info.status.st_mtim.tv_sec;
        info.size = static_cast<uint64_t>(info.status.st_size);
        // Age in nanoseconds from the whole-second mtime; a file last written 74 hours ago has an
        // age of 266400 s, past the 262800 s limit, so it is deleted outright and never counts
        // toward the limits.
        int64_t age = now - info.mtime * 1000000000LL;
        if (age < KestrunLogCleaner::kMaxAgeNanos) {
            candidates.insert(std::move(info));
        } else if (unlink(info.path.c_str()) != 0) {
            KVLOG(1) << info.path << " " << strerror(errno);
        }
    }
    closedir(dir);

    std::vector<const FileInfo*> prune;
    int kept = 0;
    uint64_t total = 0;
    // Walks newest first; a file is kept while at most 30 are already kept and the kept total,
    // checked before adding it, is at most 3000 MiB. Once one is pruned the counters stop
    // changing, so all older files are pruned too. With sizes 2000, 2000 and 10 MiB the first two
    // are kept (total 0, then 2000) and the third is pruned at total 4000.
    for (const auto& info : candidates) {
        if (kept > KestrunLogCleaner::kMaxKeptFiles || total > KestrunLogCleaner::kMaxKeptBytes) {
            prune.push_back(&info);
        } else {
            ++kept;
            total += info.size;
        }
    }
    for (const FileInfo* info : prune) {
        // Emptying before unlink releases the data even if another process still holds the file
        // open, which unlinking alone would not.
        truncateInPlace(*info);
        if (unlink(info->path.c_str()) != 0) {
            KLOG(WARNING) << info->path << " " << strerror(errno);
        }
    }
    // Read, stat and unlink errors are logged but keep the thread running.
    return true;
}

KestrunLogCleaner::KestrunLogCleaner(const std::string& logDir, const std::string& logName,
                                     const std::string& liveLogFile)
    : impl_(std::make_unique<KestrunLogCleanerImpl>(logDir, logName, liveLogFile)) {}

// Joining here keeps the worker from outliving impl_.
KestrunLogCleaner::~KestrunLogCleaner() { stop(); }

void KestrunLogCleaner::start() {
    if (!impl_->thread.joinable()) {
        // A second start while the worker is still joinable does nothing.
        impl_->thread = std::thread([this] { impl_->workThread(); });
    }
}

void KestrunLogCleaner::stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex so the worker cannot check the predicate, miss the flag and then
        // sleep through the notification.
        impl_->stopped.store(true);
    }
    impl_->wake.notify_all();
    // A second call, such as the destructor after an explicit stop, finds the thread no longer
    // joinable and just returns.
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

// Runs on the caller's thread without taking the mutex.
bool KestrunLogCleaner::runPass(int64_t nowNanos) { return impl_->runPass(nowNanos); }
