// cache-node-server: one fake cache node (storage and transfer services over a local partition)
// as a program, for tests that need a node in another process (killed, restarted).
//
//   cache-node-server --data-dir D [--port 0] [--partition-type 11] [--download-delay-ms N]
//
// Prints "listening on 127.0.0.1:PORT" once ready and serves until SIGINT or SIGTERM.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "testing/cache_node/fake_cache_node.h"

namespace {

int usage() {
    std::cerr << "usage: cache-node-server --data-dir DIR [--port N] [--partition-type T] "
                 "[--download-delay-ms N]\n";
    return 2;
}

bool number(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using kestrun::testing::FakeCacheNode;
    kestrun::testing::FakeCacheNodeOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const char* value = argv[++i];
        long n = 0;
        if (arg == "--data-dir") {
            options.dataDir = value;
        } else if (arg == "--port" && number(value, 0, 65535, &n)) {
            options.port = static_cast<int>(n);
        } else if (arg == "--partition-type" && (std::string(value) == "10" ||
                                                 std::string(value) == "11")) {
            options.partitionType = value;
        } else if (arg == "--download-delay-ms" && number(value, 0, 600000, &n)) {
            options.downloadDelayMs = static_cast<int>(n);
        } else {
            return usage();
        }
    }
    if (options.dataDir.empty()) {
        return usage();
    }

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Downloads build replies of megabytes; keep such buffers in the heap instead of fresh
    // mappings, whose page faults would cost more than reading the data.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    // The logs go to stderr; stdout carries the one ready line, so that a parent reading it
    // never blocks the program once it stops reading.
    std::fflush(stdout);
    const int ready = ::dup(1);
    ::dup2(2, 1);

    std::unique_ptr<FakeCacheNode> node;
    try {
        node = std::make_unique<FakeCacheNode>(options);
    } catch (const std::exception& e) {
        std::cerr << "cache-node-server: " << e.what() << "\n";
        return 1;
    }
    // Nobody reads the call journal of a program run.
    node->setJournalLimit(0);
    const std::string line = "listening on " + node->address() + "\n";
    if (ready < 0 || ::write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return 1;
    }
    ::close(ready);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    node.reset();
    return 0;
}
