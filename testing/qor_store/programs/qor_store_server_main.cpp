// qor-store-server: serves a directory as a Qor object store.
//
//   qor-store-server --root DIR --port N --credentials FILE [--host ADDR] [--endpoint NAME]...
//                    [--tls-cert PEM --tls-key PEM] [--bucket NAME]... [--restore-delay-ms N]
//                    [--no-auto-create-buckets] [--fsync] [--verbose N]
//
// The credentials file holds lines "ACCESS_KEY_ID SECRET [SECURITY_TOKEN [EXPIRES_MS]]". A key
// may also come from QOR_STORE_ACCESS_KEY_ID and QOR_STORE_ACCESS_KEY_SECRET in the environment;
// secrets are never taken from the command line, where other users could read them.
// Prints "listening on HOST:PORT" once ready and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_server.h"
#include "testing/qor_store/store_log.h"
#include "testing/qor_store/store_util.h"

using kestrun::testing::QorStoreServer;
using kestrun::testing::QorStoreServerOptions;

namespace {

int Usage(const char* msg) {
    if (msg) std::cerr << "qor-store-server: " << msg << "\n";
    std::cerr
        << "usage: qor-store-server --root DIR --port N --credentials FILE [--host ADDR]\n"
           "         [--endpoint NAME]... [--tls-cert PEM --tls-key PEM] [--bucket NAME]...\n"
           "         [--restore-delay-ms N] [--no-auto-create-buckets] [--fsync] [--verbose N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QorStoreServerOptions opts;
    std::string credentials_file;
    std::vector<std::string> buckets;
    bool port_set = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") return Usage(nullptr);
        if (a == "--no-auto-create-buckets") {
            opts.auto_create_buckets = false;
        } else if (a == "--fsync") {
            opts.fsync = true;
        } else if (!value(&v)) {
            return Usage(("missing value or unknown option " + a).c_str());
        } else if (a == "--root") {
            opts.root = v;
        } else if (a == "--port") {
            auto p = kestrun::testing::ParseDecimal(v);
            if (!p || *p > 65535) return Usage("bad port");
            opts.port = static_cast<uint16_t>(*p);
            port_set = true;
        } else if (a == "--host") {
            opts.host = v;
        } else if (a == "--credentials") {
            credentials_file = v;
        } else if (a == "--endpoint") {
            opts.endpoints.push_back(v);
        } else if (a == "--tls-cert") {
            opts.tls_cert_file = v;
        } else if (a == "--tls-key") {
            opts.tls_key_file = v;
        } else if (a == "--bucket") {
            buckets.push_back(v);
        } else if (a == "--restore-delay-ms") {
            auto d = kestrun::testing::ParseDecimal(v);
            if (!d) return Usage("bad restore delay");
            opts.restore_delay_ms = *d;
        } else if (a == "--verbose") {
            auto d = kestrun::testing::ParseDecimal(v);
            if (!d) return Usage("bad verbosity");
            kestrun::testing::g_store_log_level = static_cast<int>(*d);
        } else {
            return Usage(("unknown option " + a).c_str());
        }
    }
    if (opts.root.empty()) return Usage("--root is required");
    if (!port_set) return Usage("--port is required (0 picks a free port)");

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    QorStoreServer server(opts);
    // Nobody reads the journal of a server run from the command line.
    server.controls().SetJournalLimit(0);
    if (!credentials_file.empty()) {
        std::string error;
        if (!server.credentials().LoadFile(credentials_file, &error)) {
            std::cerr << "qor-store-server: " << error << "\n";
            return 1;
        }
    }
    const char* env_id = std::getenv("QOR_STORE_ACCESS_KEY_ID");
    const char* env_secret = std::getenv("QOR_STORE_ACCESS_KEY_SECRET");
    if (env_id && env_secret && *env_id) server.credentials().Put({env_id, env_secret, "", 0});
    if (server.credentials().Size() == 0) {
        std::cerr << "qor-store-server: warning: no access key configured; every request will be "
                     "refused\n";
    }
    std::string error;
    if (!server.Start(&error)) {
        std::cerr << "qor-store-server: " << error << "\n";
        return 1;
    }
    for (const auto& b : buckets) {
        auto err = server.store().CreateBucket(b);
        if (!err.ok()) {
            std::cerr << "qor-store-server: cannot create bucket " << b << ": " << err.message
                      << "\n";
            return 1;
        }
    }
    std::cout << "listening on " << server.address() << (server.tls() ? " (TLS)" : "") << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.Stop();
    return 0;
}
