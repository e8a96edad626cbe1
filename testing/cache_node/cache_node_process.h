#pragma once

// The cache-node-server program as a child process of a test: started with its data directory,
// its port read from the "listening on" line, stopped with SIGTERM or killed with SIGKILL, and
// always reaped (the destructor kills and reaps a process still running).

#include <sys/types.h>

#include <string>

namespace kestrun::testing {

struct CacheNodeProcessOptions {
    std::string program;   // path of cache-node-server (the tests take it from test_paths.h)
    std::string dataDir;
    int port = 0;
    std::string partitionType = "11";
    int downloadDelayMs = 0;
    std::string stderrFile;  // empty: /dev/null
};

class CacheNodeProcess {
  public:
    explicit CacheNodeProcess(CacheNodeProcessOptions options);
    ~CacheNodeProcess();
    CacheNodeProcess(const CacheNodeProcess&) = delete;
    CacheNodeProcess& operator=(const CacheNodeProcess&) = delete;

    // Starts the program and waits up to `timeoutMs` for its port. False (and nothing left
    // running) when it did not come up.
    bool start(int timeoutMs = 30000);
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }

    // SIGTERM and wait up to `timeoutMs` for the exit; the exit status, or -1 when it had to be
    // killed. SIGKILL and reap. Both do nothing when no process runs.
    int terminate(int timeoutMs = 30000);
    void kill();

  private:
    void reap();

    CacheNodeProcessOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
    int out_ = -1;
};

}  // namespace kestrun::testing
