#pragma once

#include <memory>

class KestrunOptions;
class KestrunTmpfileCleanerImpl;

// Removes stale temporary write files: about once a second, a worker thread looks one level
// deep into the options' temporary data directories and removes every regular file owned by
// this process's user whose name begins with "qor-write-" and whose last change lies more whole
// hours back than the configured minimum. Symbolic links are never followed nor removed.
class KestrunTmpfileCleaner {
  public:
    // `tickMillis` is the length of one of the ten sleeps of a cycle.
    explicit KestrunTmpfileCleaner(std::shared_ptr<KestrunOptions> options, int tickMillis = 100);
    // Stops the worker first when it still runs.
    ~KestrunTmpfileCleaner();

    // Starts the worker thread; a second call does nothing.
    void start();
    // Asks the worker to end (it runs one last pass when enabled) and waits for it.
    void stop();

  private:
    std::unique_ptr<KestrunTmpfileCleanerImpl> impl;
};
