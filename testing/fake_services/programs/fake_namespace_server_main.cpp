// fake-namespace-server: the fake block-mode namespace service as a program, for daemon tests,
// benchmarks and the demo. Memory only: everything it holds is gone when it stops.
//
//   fake-namespace-server --port N [--namespace NAME=URI[,mode=cache]]... [--credentials FILE]
//                         [--first-id N] [--id-batch N]
//
// The credentials file holds lines "ACCESS_KEY_ID SECRET" (the local Qor store's format; '#'
// starts a comment); the first key becomes every namespace's access key. The file must not be
// accessible to group or others, and the secret never appears on the command line or in output.
// Prints "listening on 127.0.0.1:PORT" once ready and serves until SIGINT or SIGTERM.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_services/fake_block_namespace.h"
#include "testing/fake_services/fake_namespace_admin.h"

using kestrun::testing::FakeBlockNamespace;
using kestrun::testing::FakeBlockNamespaceOptions;
using kestrun::testing::FakeNamespaceAdmin;
using kestrun::testing::FakeNamespaceConfig;
using kestrun::testing::FakeNamespaceService;

namespace {

int usage(const std::string& msg) {
    if (!msg.empty()) {
        std::cerr << "fake-namespace-server: " << msg << "\n";
    }
    std::cerr << "usage: fake-namespace-server --port N [--namespace NAME=URI[,mode=cache]]...\n"
                 "         [--credentials FILE] [--first-id N] [--id-batch N]\n";
    return 2;
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *out = std::stoull(text);
    return *out <= max;
}

// "NAME=URI[,mode=cache|block]".
bool parseNamespace(const std::string& arg, FakeNamespaceConfig* out) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    out->name = arg.substr(0, eq);
    if (out->name.find_first_of("/\\ \t\n") != std::string::npos) {
        return false;
    }
    std::string rest = arg.substr(eq + 1);
    const size_t comma = rest.find(",mode=");
    out->mode = kestrun::protocol::type::NamespaceMode::BLOCK_MODE;
    if (comma != std::string::npos) {
        const std::string mode = rest.substr(comma + 6);
        rest.resize(comma);
        if (mode == "cache") {
            out->mode = kestrun::protocol::type::NamespaceMode::CACHE_MODE;
        } else if (mode != "block") {
            return false;
        }
    }
    out->uri = rest;
    return !out->uri.empty();
}

// Reads the first "KEY SECRET" line. The file must be a regular file that only its owner may
// read; errors never quote the file's content.
bool loadCredentials(const std::string& file, std::string* key, std::string* secret,
                     std::string* error) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open credentials file " + file + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = "credentials file " + file + " is not a regular file";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        close(fd);
        *error = "credentials file " + file + " is accessible to group or others; chmod 600 it";
        return false;
    }
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && content.size() < (1u << 20)) {
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string k;
        std::string s;
        if (!(words >> k) || k[0] == '#') {
            continue;
        }
        if (!(words >> s)) {
            *error = "credentials file " + file + ": a line without secret";
            return false;
        }
        *key = k;
        *secret = s;
        return true;
    }
    *error = "credentials file " + file + " holds no key";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    FakeBlockNamespaceOptions options;
    std::vector<FakeNamespaceConfig> namespaces;
    std::string credentialsFile;
    uint64_t port = 0;
    bool portSet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            return usage("");
        }
        if (i + 1 >= argc) {
            return usage("missing value or unknown option " + a);
        }
        const std::string v = argv[++i];
        uint64_t number = 0;
        if (a == "--port") {
            if (!parseNumber(v, 65535, &port)) {
                return usage("bad port");
            }
            portSet = true;
        } else if (a == "--namespace") {
            FakeNamespaceConfig ns;
            if (!parseNamespace(v, &ns)) {
                return usage("bad namespace (NAME=URI[,mode=cache])");
            }
            namespaces.push_back(ns);
        } else if (a == "--credentials") {
            credentialsFile = v;
        } else if (a == "--first-id") {
            if (!parseNumber(v, UINT64_MAX, &number) || number == 0) {
                return usage("bad first id");
            }
            options.firstId = number;
        } else if (a == "--id-batch") {
            if (!parseNumber(v, 1000000, &number)) {
                return usage("bad id batch size");
            }
            options.idBatchSize = static_cast<int32_t>(number);
        } else {
            return usage("unknown option " + a);
        }
    }
    if (!portSet) {
        return usage("--port is required (0 picks a free port)");
    }
    if (!credentialsFile.empty()) {
        std::string key;
        std::string secret;
        std::string error;
        if (!loadCredentials(credentialsFile, &key, &secret, &error)) {
            std::cerr << "fake-namespace-server: " << error << "\n";
            return 1;
        }
        for (auto& ns : namespaces) {
            ns.accessKey = key;
            ns.accessSecret = secret;
        }
    }

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Large listings build replies of megabytes; keep such buffers in the heap instead of fresh
    // mappings, whose page faults would cost more than building the reply.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    FakeBlockNamespace model(options);
    for (const auto& ns : namespaces) {
        model.addNamespace(ns);
    }
    std::unique_ptr<FakeNamespaceService> service;
    try {
        service = std::make_unique<FakeNamespaceService>(
            std::make_unique<FakeNamespaceAdmin>(model), static_cast<int>(port));
    } catch (const std::exception& e) {
        std::cerr << "fake-namespace-server: " << e.what() << " on port " << port << "\n";
        return 1;
    }
    model.install(*service);
    // Nobody reads the call journal of a program run.
    service->setJournalLimit(0);
    std::cout << "listening on " << service->address() << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    service->stop();
    return 0;
}
