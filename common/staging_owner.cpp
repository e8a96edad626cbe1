/*
 * Provides flock-based ownership of staging directories and the sweep that cleans up after owners
 * that have ended. claim creates this process's lock file and keeps the descriptor open in
 * gStagingClaims, so the flock lasts as long as the process. sweepDeadStagingOwners walks each
 * directory's lock files and treats one whose flock can be taken as an ended owner. It removes
 * that owner's part files, hands its upload records to the settler, and removes the lock once
 * every record is settled. File access goes through the directory descriptor, with no-follow opens
 * and a check that the file belongs to the effective user.
 */
#include "common/staging_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "common/kestrun_log_message.h"

namespace {

// Serialises claim, so concurrent claims of one directory create and lock the file only once.
std::mutex gStagingClaimMutex;
// Directory -> the held lock's descriptor; kept open (and locked) until the process ends.
std::map<std::string, int> gStagingClaims;

// rfind at position 0 only reports a match at the start.
bool stagingHasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

bool stagingHasSuffix(const std::string& s, const std::string& x) {
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

std::string stagingJoin(const std::string& dir, const std::string& name) {
    // Avoids a doubled slash when dir already ends in "/".
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A regular file of this user, not followed through a link.
bool stagingOwnRegular(int dirFd, const char* name, struct stat* st) {
    // AT_SYMLINK_NOFOLLOW makes a symlink report itself, so S_ISREG fails for any link.
    return fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode) &&
           st->st_uid == geteuid();
}

std::string stagingReadSmall(int dirFd, const std::string& name) {
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, n);
    close(fd);
    return text;
}

// Sweeps one dead owner's files in one directory; the owner's lock is held by the caller.
void sweepOwnerFiles(int dirFd, const std::string& dir, const std::string& ownerTag,
                     const std::vector<std::string>& names, const UploadRecordSettler& settle,
                     StagingSweepResult& result, bool& allSettled) {
    // The "-" after the tag keeps tag "12x3" from matching files of tag "12x34".
    const std::string partPrefix = std::string(StagingOwner::kPartPrefix) + ownerTag + "-";
    const std::string recordPrefix = std::string(StagingOwner::kStagePrefix) + ownerTag + "-";
    for (const auto& name : names) {
        struct stat st {};
        // The names were read before the loop; an entry that has since gone, or is no longer an
        // own regular file, is skipped here.
        if (!stagingOwnRegular(dirFd, name.c_str(), &st)) continue;
        const std::string path = stagingJoin(dir, name);
        if (stagingHasPrefix(name, partPrefix)) {
            if (unlinkat(dirFd, name.c_str(), 0) == 0) {
                KLOG(INFO) << "Removed staging part file " << path << " (" << st.st_size
                           << " bytes) of process " << ownerTag << ", which no longer runs";
                result.removedParts.push_back(path);
            }
        } else if (stagingHasPrefix(name, recordPrefix) &&
                   stagingHasSuffix(name, StagingOwner::kUploadSuffix)) {
            const std::string text = stagingReadSmall(dirFd, name);
            // Without a settler, or when it returns false, the record is kept and the owner's lock
            // file stays for a later sweep.
            if (settle && settle(path, text)) {
                unlinkat(dirFd, name.c_str(), 0);
                KLOG(INFO) << "Settled the open upload recorded in " << path << " of process "
                           << ownerTag;
                result.settledUploads.push_back(path);
            } else {
                KLOG(WARNING) << "Kept upload record " << path << " of process " << ownerTag
                              << ": its upload could not be aborted now";
                result.keptUploads.push_back(path);
                allSettled = false;
            }
        }
    }
}

void sweepDir(const std::string& dir, const UploadRecordSettler& settle,
              StagingSweepResult& result) {
    // A directory that cannot be opened is skipped without a log line.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    std::vector<std::string> names;
    // fdopendir is given a dup so that closedir leaves dirFd open for the openat and unlinkat
    // calls below.
    if (DIR* listing = fdopendir(dup(dirFd))) {
        while (dirent* e = readdir(listing)) names.emplace_back(e->d_name);
        closedir(listing);
    }
    const std::string lockPrefix = StagingOwner::kStagePrefix;
    const std::string lockSuffix = StagingOwner::kLockSuffix;
    for (const auto& name : names) {
        if (!stagingHasPrefix(name, lockPrefix) || !stagingHasSuffix(name, lockSuffix)) continue;
        const std::string ownerTag =
            name.substr(lockPrefix.size(), name.size() - lockPrefix.size() - lockSuffix.size());
        // This process's own tag is skipped, so its live lock is never taken by its own sweep.
        if (ownerTag.empty() || ownerTag == StagingOwner::tag() ||
            ownerTag.find('/') != std::string::npos) {
            continue;
        }
        struct stat st {};
        if (!stagingOwnRegular(dirFd, name.c_str(), &st)) continue;
        int lockFd = openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (lockFd < 0) continue;
        // LOCK_NB makes the attempt fail at once on a lock held by a running process instead of
        // waiting for it.
        if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            close(lockFd);  // its process still runs
            continue;
        }
        ++result.deadOwners;
        bool allSettled = true;
        sweepOwnerFiles(dirFd, dir, ownerTag, names, settle, result, allSettled);
        // The lock file goes only when every record was settled; close releases the flock either
        // way.
        if (allSettled) unlinkat(dirFd, name.c_str(), 0);
        close(lockFd);
    }
    close(dirFd);
}

}  // namespace

const std::string& StagingOwner::tag() {
    // Computed on the first call and reused afterwards, so the tag stays the same for the whole
    // process.
    static const std::string value = [] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        // For example, pid 4242 gives "4242x" followed by the millisecond count.
        return std::to_string(getpid()) + "x" + std::to_string(ms);
    }();
    return value;
}

bool StagingOwner::claim(const std::string& dir) {
    std::lock_guard<std::mutex> lock(gStagingClaimMutex);
    // A repeated claim of the same directory string succeeds without touching the file; "d" and
    // "d/" are separate keys.
    if (gStagingClaims.count(dir)) return true;
    const std::string path = stagingJoin(dir, std::string(kStagePrefix) + tag() + kLockSuffix);
    // A sweeper may take the fresh file before our flock and remove it as an ended process's
    // lock: the claim holds only when the name still leads to the locked file.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Without O_EXCL this reopens a leftover file of the same name instead of failing.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            KLOG(WARNING) << "Cannot create staging lock " << path << ": " << strerror(errno);
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            KLOG(WARNING) << "Cannot lock staging lock " << path << ": " << strerror(errno);
            close(fd);
            return false;
        }
        struct stat held {};
        struct stat named {};
        // Matching inode and device show the name still leads to the locked file; otherwise the
        // name was removed or replaced after open, and the loop retries, at most three times.
        if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            // The descriptor is never closed, so the flock holds until the process ends.
            gStagingClaims.emplace(dir, fd);
            return true;
        }
        close(fd);
    }
    KLOG(WARNING) << "Cannot keep staging lock " << path;
    return false;
}

StagingSweepResult sweepDeadStagingOwners(const std::vector<std::string>& dirs,
                                          const UploadRecordSettler& settle) {
    StagingSweepResult result;
    for (const auto& dir : dirs) {
        if (!dir.empty()) sweepDir(dir, settle, result);
    }
    // A summary is logged only when at least one ended owner was found.
    if (result.deadOwners > 0) {
        KLOG(INFO) << "Staging sweep: " << result.deadOwners << " ended process(es), "
                   << result.removedParts.size() << " part file(s) removed, "
                   << result.settledUploads.size() << " upload(s) aborted, "
                   << result.keptUploads.size() << " kept";
    }
    return result;
}

bool writeStagingRecord(const std::string& path, const std::string& text) {
    // O_EXCL makes the call fail when the path already exists, so an existing record is never
    // overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            // After a failed write the partial file is removed, so no half-written record remains.
            unlink(path.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // A failure reported by close also counts as failure.
    return close(fd) == 0;
}
