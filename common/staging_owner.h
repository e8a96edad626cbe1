#pragma once

// Ownership of the object-store writers' local staging files in the temporary data directories.
//
// A process that stages part files first claims each directory: it creates
// "qor-stage-<tag>.lock" (0600, O_NOFOLLOW) and holds an exclusive flock on it for the rest of its
// life; its part files are named "qor-write-<tag>-..." and the multipart uploads its writers
// started are recorded beside them as "qor-stage-<tag>-<name>.upload". The tag is the pid and the
// process's start time, so a reused pid never names an older process's files.
//
// A lock whose flock can be taken belongs to a process that no longer runs (the kernel drops the
// lock with the process, also after kill -9). sweepDeadStagingOwners removes such a process's
// part files, hands each upload record to the caller to settle (abort the upload), removes the
// records settled and, once none is left, the lock file. It touches only regular files of this
// user and never follows a link. The hourly temporary-file cleaner (KestrunTmpfileCleaner) keeps
// its own rule for "qor-write-" files by age; "qor-stage-" files are left to this sweep.
//
// Thread-safe; claims are once per directory per process.

#include <functional>
#include <string>
#include <vector>

class StagingOwner {
  public:
    static constexpr const char* kPartPrefix = "qor-write-";
    static constexpr const char* kStagePrefix = "qor-stage-";
    static constexpr const char* kLockSuffix = ".lock";
    static constexpr const char* kUploadSuffix = ".upload";

    // "<pid>x<start ms>" of this process.
    static const std::string& tag();
    // Claims `dir` for this process (lock file created and flock held). False when the lock file
    // cannot be made; staging goes on then, only a successor will not find the files by owner.
    static bool claim(const std::string& dir);
};

// What a sweep did, for its log line and for tests.
struct StagingSweepResult {
    std::vector<std::string> removedParts;
    std::vector<std::string> settledUploads;
    std::vector<std::string> keptUploads;
    int deadOwners = 0;
};

// Settles one upload record (given by path and its text); true when the record may go.
using UploadRecordSettler =
    std::function<bool(const std::string& recordPath, const std::string& recordText)>;

// Sweeps every directory for owners that no longer run (see above). This process's own tag is
// never swept. Each removal is logged.
StagingSweepResult sweepDeadStagingOwners(const std::vector<std::string>& dirs,
                                          const UploadRecordSettler& settle);

// Writes `text` to a new file `path` (0600, O_EXCL, O_NOFOLLOW); false when it cannot.
bool writeStagingRecord(const std::string& path, const std::string& text);
