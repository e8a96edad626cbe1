#pragma once

// Keeps a log directory from growing without bound: a background thread, about once a second,
// removes the program's log files that are 73 hours old or older and, of the younger ones, keeps
// the newest while at most 30 are already kept and the kept total is at most 3000 MiB.
// Only regular files whose name begins with the log name are touched; symbolic links are never
// followed, and the live log file is never touched.

#include <cstdint>
#include <memory>
#include <string>

class KestrunLogCleanerImpl;

class KestrunLogCleaner {
  public:
    static constexpr int64_t kMaxAgeNanos = 262800LL * 1000000000LL;  // 73 hours
    static constexpr int kMaxKeptFiles = 30;
    static constexpr uint64_t kMaxKeptBytes = 3145728000ULL;  // 3000 MiB

    // liveLogFile: the name (or path) of the file the process is writing; never touched.
    KestrunLogCleaner(const std::string& logDir, const std::string& logName,
                      const std::string& liveLogFile = "");
    ~KestrunLogCleaner();
    KestrunLogCleaner(const KestrunLogCleaner&) = delete;
    KestrunLogCleaner& operator=(const KestrunLogCleaner&) = delete;

    void start();
    // Wakes the worker, lets it run one last pass and joins it.
    void stop();
    // One pass as of nowNanos (system clock); false when the directory is not valid, in which
    // case the worker ends.
    bool runPass(int64_t nowNanos);

  private:
    std::unique_ptr<KestrunLogCleanerImpl> impl_;
};
