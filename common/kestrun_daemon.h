#pragma once

#include <memory>
#include <string>

#include "common/string_ptr.h"

class KestrunMainBase;

// What the caller tells the daemon control.
struct DaemonOptions {
    // The program's name, used in the error texts written to standard error.
    StringPtr program;
    // The pid file; when null, the monitor pid file under /var/run is used.
    StringPtr pidFile;
    // Receives the daemon's standard output and standard error.
    std::string outputFile = "/tmp/halvex-daemon.out";
};

// Runs a main object as a detached daemon process under a locked pid file, and offers the
// commands start, stop, check status and restart. Each command leaves its result in
// `getExitCode`.
class KestrunDaemon {
  public:
    KestrunDaemon(std::shared_ptr<DaemonOptions> options, std::shared_ptr<KestrunMainBase> program);
    virtual ~KestrunDaemon();

    // Does not return in the launching process, which ends with status 0 once the daemon is
    // forked off; returns in the daemon process once the program has ended.
    void start();
    // Stops the daemon named by the pid file, but only a process that still holds the file's lock.
    void stop();
    void checkStatus();
    void restart();

    int getExitCode() const;
    std::shared_ptr<DaemonOptions> getOptions() const;
    StringPtr getProgram() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};

int kestrun_daemon_start(std::shared_ptr<KestrunDaemon> daemon);
int kestrun_daemon_stop(std::shared_ptr<KestrunDaemon> daemon);
int kestrun_daemon_check_status(std::shared_ptr<KestrunDaemon> daemon);
int kestrun_daemon_restart(std::shared_ptr<KestrunDaemon> daemon);
