#pragma once

// A client runtime for tests of the live namespace machinery: options set before the namespace
// manager is built, timers with short intervals, a polling helper and namespace tables for the
// fake services.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client_timer_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_manager.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

inline TimerSettings fastTimer() {
    TimerSettings t;
    t.connectedIntervalMs = 20;
    t.disconnectedIntervalMs = 60;
    t.callWaitMs = 3000;
    t.connectWaitSliceMs = 50;
    return t;
}

// A runtime whose options can be set before the manager is built.
struct LiveRuntime {
    LiveRuntime()
        : owner(std::make_shared<LibclientMain>(nullptr)),
          main(std::static_pointer_cast<LibclientMain>(owner->shared_from_this())),
          options(main->getLibclientOptions()) {}
    ~LiveRuntime() {
        if (manager) {
            manager->stop();
        }
    }
    void build(TimerSettings timer = fastTimer()) {
        manager = std::make_shared<NamespaceManager>(main, timer);
        main->setNamespaceManager(manager);
    }

    std::shared_ptr<LibclientMain> owner;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<LibclientOptions> options;
    std::shared_ptr<NamespaceManager> manager;
};

inline FakeClusterView tableView(int32_t version,
                                 std::vector<std::pair<std::string, std::string>> ns,
                                 std::vector<std::string> nodes = {}) {
    FakeClusterView view;
    view.configuration = FakeNamespaceService::makeConfiguration(version, ns);
    view.storageNodes = std::move(nodes);
    return view;
}

}  // namespace kestrun::testing
