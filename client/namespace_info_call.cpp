/*
 * Answers namespace-info requests by first getting the namespace manager's connectors connected
 * and then reading namespace data from the manager. Each request starts either the one connector
 * of a given address or all configured connectors, then polls the connection flag until it holds
 * or the configured namespace-info time-out passes. A failure becomes a namespace entry carrying
 * the error text, encoded like a real answer, so callers of both public calls receive an encoded
 * result in either case.
 */
#include "client/namespace_info_call.h"

#include <functional>
#include <thread>

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"

namespace pt = kestrun::protocol::type;

clGetNamespaceInfoCall::clGetNamespaceInfoCall(std::shared_ptr<LibclientMain> main,
                                               std::chrono::milliseconds pollInterval)
    : main(std::move(main)), pollInterval(pollInterval) {}

clGetNamespaceInfoCall::~clGetNamespaceInfoCall() = default;

// The error text travels in the entry's setAttrText7 field; nothing else is set.
pt::NamespaceInfoProtoPtr clGetNamespaceInfoCall::errorEntry(const std::string& text) {
    auto entry = std::make_shared<pt::NamespaceInfoProto>();
    entry->setAttrText7(std::make_shared<std::string>(text));
    return entry;
}

namespace {

// The common checks; the missing piece's name, or empty when all are there.
std::string missingPiece(const std::shared_ptr<LibclientMain>& main) {
    if (!main) {
        return "_main == nullptr";
    }
    if (!main->getLibclientOptions()) {
        return "_main->getLibclientOptions() == nullptr";
    }
    if (!main->getNamespaceManager()) {
        return "_main->getNamespaceManager() == nullptr";
    }
    return {};
}

// Polls `connected` until it holds or the time-out passed since `start`.
bool pollUntil(const std::function<bool()>& connected, int64_t start, int64_t timeoutMs,
               std::chrono::milliseconds interval) {
    // The condition is checked before the first sleep, so an already connected service returns at
    // once; with the strict comparison the last sleep can end up to one interval past the
    // time-out.
    for (;;) {
        if (connected()) {
            return true;
        }
        if (KestrunTime::currentTimeMillis() - start > timeoutMs) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace

pt::NamespaceInfoProtoPtr clGetNamespaceInfoCall::waitForRegistry(const StringPtr& nsAddress) {
    // The clock starts before the connector is started, so the time spent starting it counts
    // against the time-out.
    const int64_t start = KestrunTime::currentTimeMillis();
    const std::string missing = missingPiece(main);
    if (!missing.empty()) {
        KLOG(FATAL) << missing;
        return errorEntry(missing);
    }
    // The seconds are widened to 64 bits before multiplying, so large settings do not overflow.
    const int64_t timeoutMs =
        static_cast<int64_t>(main->getLibclientOptions()->getNsinfoTimeoutSecond()) * 1000;
    KVLOG(99) << "Get namespace info: starting namespace connector with provided ns address "
              << StrUtil::orNull(nsAddress) << ", and wait for connect";
    auto connector = main->getNamespaceManager()->startConnector(nsAddress);
    // A null result means connected; callers read an error only from a non-null entry.
    if (pollUntil([&] { return connector && connector->isConnected(); }, start, timeoutMs,
                  pollInterval)) {
        return nullptr;
    }
    const std::string text = "Timeout to get namespace infos from " + StrUtil::orNull(nsAddress);
    KLOG(WARNING) << text;
    return errorEntry(text);
}

pt::NamespaceInfoProtoPtr clGetNamespaceInfoCall::waitForRegistry() {
    const int64_t start = KestrunTime::currentTimeMillis();
    const std::string missing = missingPiece(main);
    if (!missing.empty()) {
        KLOG(FATAL) << missing;
        return errorEntry(missing);
    }
    auto options = main->getLibclientOptions();
    auto manager = main->getNamespaceManager();
    const int64_t timeoutMs = static_cast<int64_t>(options->getNsinfoTimeoutSecond()) * 1000;
    StringPtr confFile = options->getEffectiveConfFile();
    KVLOG(99) << "Get namespace info: starting namespace connectors and wait for connect";
    manager->startConnectors();
    if (pollUntil([&] { return manager->isConnected(); }, start, timeoutMs, pollInterval)) {
        return nullptr;
    }
    const std::string text =
        "Timeout to get namespace infos from with conf file " + StrUtil::orNull(confFile);
    KLOG(WARNING) << text;
    return errorEntry(text);
}

StringPtr clGetNamespaceInfoCall::getNamespaceInfo(const StringPtr& nsName,
                                                   const StringPtr& nsAddress) {
    // An empty address selects all configured connectors; any other address starts just that one.
    auto failure = StrUtil::isEmpty(nsAddress) ? waitForRegistry() : waitForRegistry(nsAddress);
    if (failure) {
        return failure->encode();
    }
    KVLOG(99) << "Get namespace info: connectors started, fetch namespace info for "
              << StrUtil::orNull(nsName) << ", ns address " << StrUtil::orNull(nsAddress);
    StringPtr confFile = main->getLibclientOptions()->getEffectiveConfFile();
    // A null result from the manager means the name was not found, which is reported as an encoded
    // error entry.
    StringPtr data = main->getNamespaceManager()->getNamespaceInfoData(nsName, nsAddress);
    if (data) {
        KLOG(INFO) << "Namespace " << StrUtil::orNull(nsName) << " successfully found";
        return data;
    }
    const std::string text = "Namespace " + StrUtil::orNull(nsName) + " does not exist in " +
                             StrUtil::orNull(nsAddress) + " with conf file " +
                             StrUtil::orNull(confFile);
    KLOG(WARNING) << text;
    return errorEntry(text)->encode();
}

StringPtr clGetNamespaceInfoCall::getNamespaceInfoList() {
    auto configuration = std::make_shared<pt::ConfigurationInfoProto>();
    auto list = std::make_shared<std::vector<pt::NamespaceInfoProtoPtr>>();
    // On failure the list holds only the error entry, so the reply keeps its usual shape.
    if (auto failure = waitForRegistry()) {
        list->push_back(failure);
    } else {
        auto known = main->getNamespaceManager()->getNamespaces();
        for (const auto& info : *known) {
            // Null entries from the manager are skipped.
            if (info) {
                list->push_back(info);
            }
        }
    }
    // The namespaces field is set only when the list has entries, so with no known namespaces the
    // configuration is encoded without it.
    if (!list->empty()) {
        configuration->setNamespaces(list);
    }
    return configuration->encode();
}
