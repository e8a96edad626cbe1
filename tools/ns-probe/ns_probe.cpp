// ns-probe: connects to a namespace service the way the client library does (connect, then
// heartbeats), prints the namespace table it announces whenever its version changes, and a line
// per heartbeat, until interrupted (SIGINT, SIGTERM) or until --heartbeats heartbeats were sent.
//
//   ns-probe --address host:port[,host:port...] [--interval-ms N] [--heartbeats N] [--verbose]
//
// The client library's own log lines are shown only with --verbose.
// Exit status: 0 after an interrupt or the asked heartbeats, 2 for bad arguments, 3 when the
// service was not reached within --connect-timeout-s (default 30).

#include <signal.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "client/client_timer_service.h"
#include "client/libclient_main.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_configuration.h"

namespace {

std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted.store(true); }

struct ProbeArgs {
    std::string address;
    int64_t intervalMs = 1000;
    int64_t heartbeats = -1;
    int64_t connectTimeoutS = 30;
    bool verbose = false;
};

void usage() {
    std::cerr << "usage: ns-probe --address host:port[,host:port...] [--interval-ms N] "
                 "[--heartbeats N] [--connect-timeout-s N] [--verbose]\n";
}

bool parseNumber(const char* text, int64_t& out) {
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < 0) {
        return false;
    }
    out = value;
    return true;
}

bool parse(int argc, char** argv, ProbeArgs& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--verbose") {
            args.verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (flag == "--address") {
            args.address = value;
        } else if (flag == "--interval-ms") {
            if (!parseNumber(value, args.intervalMs) || args.intervalMs == 0) {
                return false;
            }
        } else if (flag == "--heartbeats") {
            if (!parseNumber(value, args.heartbeats)) {
                return false;
            }
        } else if (flag == "--connect-timeout-s") {
            if (!parseNumber(value, args.connectTimeoutS)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return !args.address.empty();
}

const char* modeName(int mode) {
    switch (mode) {
        case 0:
            return "CACHE_MODE";
        case 1:
            return "BLOCK_MODE";
        case 3:
            return "STREAM_CACHE_MODE";
        default:
            return "Unknown";
    }
}

void printTable(const KestrunConfiguration& table) {
    auto list = table.getNamespaces();
    std::cout << "namespace table version " << table.getVersion() << ", " << list->size()
              << " namespaces" << std::endl;
    for (const auto& info : *list) {
        const auto& name = info->getName();
        const auto& uri = info->getUri();
        std::cout << "  " << (name ? *name : "<null>") << "  "
                  << modeName(static_cast<int>(info->getMode())) << "  " << (uri ? *uri : "<null>")
                  << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ProbeArgs args;
    if (!parse(argc, argv, args)) {
        usage();
        return 2;
    }
    if (!args.verbose) {
        spdlog::set_level(spdlog::level::off);
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // A runtime that is assembled, not run: no configuration file, no log files.
    auto owner = std::make_shared<LibclientMain>(nullptr);
    auto main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    TimerSettings timer;
    timer.connectedIntervalMs = args.intervalMs;
    timer.disconnectedIntervalMs = args.intervalMs * 5;
    auto manager = std::make_shared<NamespaceManager>(main, timer);
    main->setNamespaceManager(manager);

    auto connector = manager->startConnector(std::make_shared<std::string>(args.address));
    std::cout << "connecting to " << *connector->getNsRpcAddress() << std::endl;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(args.connectTimeoutS);
    while (!connector->isConnected() && !gInterrupted.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::cout << "not connected after " << args.connectTimeoutS << " s" << std::endl;
            manager->stop();
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (connector->isConnected()) {
        std::cout << "connected" << std::endl;
    }
    int32_t shownVersion = -2;
    uint64_t shownHeartbeats = 0;
    bool wasConnected = true;
    while (!gInterrupted.load()) {
        auto table = connector->getConfiguration();
        if (table->getVersion() != shownVersion) {
            shownVersion = table->getVersion();
            printTable(*table);
        }
        auto timerService = connector->getTimerService();
        const uint64_t sent = timerService ? timerService->heartbeatCount() : 0;
        if (sent != shownHeartbeats) {
            shownHeartbeats = sent;
            std::cout << "heartbeat " << sent << std::endl;
        }
        const bool connected = connector->isConnected();
        if (connected != wasConnected) {
            std::cout << (connected ? "connected" : "disconnected") << std::endl;
            wasConnected = connected;
        }
        if (args.heartbeats >= 0 && static_cast<int64_t>(sent) >= args.heartbeats) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cout << "stopping" << std::endl;
    manager->stop();
    return 0;
}
