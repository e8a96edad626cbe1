/*
 * Runs the stale-file sweep on a worker thread. start() launches workThread, which sleeps in ticks
 * and calls runPass on every tenth tick. runPass copies the configured data directories and hands
 * each one to processDir, which lists that directory through its descriptor and unlinks the
 * matching old files. The atomic stopped flag is the state shared by the caller and the worker:
 * stop() sets it and joins. The clock is a replaceable function that returns nanoseconds since the
 * epoch.
 */
#include "common/kestrun_tmpfile_cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/kestrun_log_message.h"
#include "common/kestrun_options.h"
#include "common/kestrun_tmpfile_cleaner_impl.h"

namespace {

int64_t systemNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void sleepMillis(long millis) {
    // Splits milliseconds into a timespec: 1250 gives 1 s and 250,000,000 ns.
    timespec left{millis / 1000, (millis % 1000) * 1000000L};
    // nanosleep writes the remaining time back into left, so after a signal interruption it sleeps
    // only for what is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

KestrunTmpfileCleanerImpl::KestrunTmpfileCleanerImpl(std::shared_ptr<KestrunOptions> options)
    : options(std::move(options)), clock(systemNanos) {}

void KestrunTmpfileCleanerImpl::workThread() {
    KVLOG(49) << "Work Thread for tmpfile cleaner \n";
    int sleeps = 0;
    while (true) {
        // The stop flag is read only after a sleep, so stop() can wait for the rest of a tick plus
        // a pass.
        sleepMillis(tickMillis);
        ++sleeps;
        if (stopped) {
            runPass();
            return;
        }
        // With the default 100 ms tick, ten sleeps make one pass about every second.
        if (sleeps == kSleepsPerCycle) {
            sleeps = 0;
            runPass();
            // A stop requested during this pass ends the loop without a further pass.
            if (stopped) {
                return;
            }
        }
    }
}

void KestrunTmpfileCleanerImpl::runPass() {
    if (!options->tmpfileCleanerEnabled) {
        return;
    }
    StringPtrListPtr dirs = options->getDataDirs();
    int minHours = options->tmpfileCleanerMinHours;
    // Zero or negative values become 1. Because the age test is hours > minHours on whole hours, a
    // file must then be at least two whole hours old.
    if (minHours < 1) {
        minHours = 1;
    }
    KVLOG(49) << "Work Thread for tmpfile cleaner # getTmpDataDirs " << (dirs ? dirs->size() : 0)
              << "\n";
    // The names are copied out of the options' list first, so the directory loop works on its own
    // strings.
    std::vector<std::string> copies;
    if (dirs) {
        for (const auto& dir : *dirs) {
            if (dir) {
                copies.push_back(*dir);
            }
        }
    }
    for (const auto& dir : copies) {
        KVLOG(49) << "Work Thread for tmpfile cleaner # processDir " << dir << "\n";
        processDir(dir, minHours);
    }
}

void KestrunTmpfileCleanerImpl::processDir(std::string dir, int minHours) {
    // An empty name or the root directory is never swept.
    if (dir.empty() || dir == "/") {
        return;
    }
    try {
        const int64_t now = clock();
        // The directory itself may be a configured link; its entries are never followed.
        int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) {
            KVLOG(99) << dir << " is not a valid directory!";
            return;
        }
        // Once fdopendir succeeds, the DIR owns the descriptor and closedir closes it.
        std::unique_ptr<DIR, int (*)(DIR*)> owner(fdopendir(dirFd), closedir);
        DIR* listing = owner.get();
        if (listing == nullptr) {
            // errno is saved before close, which may change it; when fdopendir fails, the
            // descriptor is still open and must be closed here.
            int err = errno;
            close(dirFd);
            KVLOG(99) << dir << ": " << strerror(err);
            return;
        }
        const uid_t self = geteuid();
        const std::string base = dir.back() == '/' ? dir : dir + "/";
        while (true) {
            // readdir returns null both at the end of the listing and on error; clearing errno
            // beforehand tells the two apart.
            errno = 0;
            dirent* entry = readdir(listing);
            if (entry == nullptr) {
                if (errno != 0) {
                    KVLOG(99) << dir << ": " << strerror(errno);
                }
                break;
            }
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
                continue;
            }
            const std::string path = base + name;
            KVLOG(49) << " Work Thread for tmpfile cleaner # tmp file iterator " << path << "\n";
            struct stat st {};
            // The entry is examined itself, relative to the directory descriptor. ENOENT means it
            // vanished after being listed, and it is skipped silently.
            if (fstatat(dirfd(listing), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    KVLOG(1) << path << " " << strerror(errno);
                }
                continue;
            }
            // Only regular files of our own user: never a link, a directory or another user's file.
            if (!S_ISREG(st.st_mode) || st.st_uid != self) {
                continue;
            }
            KVLOG(49) << " Work Thread for tmpfile cleaner # tmp file filenameMatch " << path
                      << "\n";
            KVLOG(49) << " Work Thread for tmpfile cleaner # tmp file filenameMatch " << path
                      << " has_filename.\n";
            // The prefix must start the bare name: "qor-write-17" matches, while "x-qor-write-17"
            // does not.
            if (strncmp(name, kPrefix, strlen(kPrefix)) != 0) {
                KVLOG(49) << " Work Thread for tmpfile cleaner # skip tmp file " << path << "\n";
                continue;
            }
            KVLOG(49) << " Work Thread for tmpfile cleaner # tmp file filenameMatch " << name
                      << " qor-write .\n";
            // Age in whole hours, truncated: an mtime 5,400 s back gives 1. A future mtime gives a
            // negative age, and the file is kept.
            const int64_t hours =
                (now - static_cast<int64_t>(st.st_mtime) * 1000000000LL) / kNanosPerHour;
            if (hours > minHours) {
                KLOG(INFO) << "Removing old write tmp file " << path << " was generated " << hours
                           << " hours ago. ";
                // The file is removed by name relative to the same descriptor, so its path is not
                // resolved again.
                if (unlinkat(dirfd(listing), name, 0) != 0) {
                    KVLOG(1) << path << " " << strerror(errno);
                }
            } else {
                KVLOG(99) << "skip clean to tmpfile # " << path << " hoursDiff " << hours << "\n";
            }
        }
    } catch (const std::exception&) {
        // A standard exception, such as a failed allocation while building paths, ends only this
        // directory's sweep; the DIR holder closes the listing as the stack unwinds.
        KLOG(WARNING) << "Failed to check tmp files on " << dir;
    }
}

KestrunTmpfileCleaner::KestrunTmpfileCleaner(std::shared_ptr<KestrunOptions> options,
                                             int tickMillis)
    : impl(std::make_unique<KestrunTmpfileCleanerImpl>(std::move(options))) {
    // Set before start() creates the thread, so the worker reads the value only after it is
    // written.
    impl->tickMillis = tickMillis;
}

KestrunTmpfileCleaner::~KestrunTmpfileCleaner() { stop(); }

void KestrunTmpfileCleaner::start() {
    // stop() joins the thread, which makes it unjoinable again, so start() can launch a new worker
    // afterwards.
    if (impl->thread.joinable()) {
        return;
    }
    // Cleared before the launch, so a restart after stop() does not end at once.
    impl->stopped = false;
    // The lambda captures this, so the cleaner must outlive the thread; the destructor calls
    // stop() to join it first.
    impl->thread = std::thread([this] { impl->workThread(); });
}

void KestrunTmpfileCleaner::stop() {
    // Set before the join, so the worker sees it after its current sleep and returns.
    impl->stopped = true;
    if (impl->thread.joinable()) {
        impl->thread.join();
    }
}
