/*
 * Runs one background thread per connector. The thread connects the client to the namespace
 * service and, for a non-external connector with storage connect enabled, to the storage service,
 * then sends heartbeats while either service is connected. Each tick does its connects, then a
 * heartbeat, then state logging, and then sleeps on a condition variable that stop wakes. Decoded
 * replies go through applyTable into the namespace manager, the cache connector and the node list
 * that getCurrentNodes reads under a timed lock. The connected flags, heartbeat count and node
 * list are shared between the timer thread and callers. The public class forwards every call to
 * Impl, and its destructor stops the thread.
 */
#include "client/client_timer_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/cache_connector.h"
#include "client/client_support.h"
#include "client/connect_calls.h"
#include "client/heartbeat_calls.h"
#include "client/kestrun_client.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "client/timed_shared_lock.h"
#include "client/vornel_metrics_reporter.h"
#include "common/generated/clt_connect_reply_proto.h"
#include "common/generated/clt_heartbeat_reply_proto.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/nodelet_info_proto.h"
#include "common/generated/sts_connect_reply_proto.h"
#include "common/generated/sts_heartbeat_reply_proto.h"
#include "common/kestrun_log_message.h"

namespace pt = kestrun::protocol::type;

namespace {

// Turns a possibly null string pointer into printable text, for log lines only.
const char* orNull(const StringPtr& s) { return s ? s->c_str() : "<null>"; }

// The connection states last logged, shared by every timer of the process.
std::atomic<bool> gLoggedNss{false};
// Each timer exchanges its own state into these, so with several timers a line is written whenever
// the ticking timer's state differs from the last state any timer stored.
std::atomic<bool> gLoggedSts{false};

// The node list of a reply as the client keeps it (null stays null).
StringPtrListPtr nodesOf(const StringPtrListPtr& list) {
    if (!list) {
        return nullptr;
    }
    // Copies the element pointers into a new list, so the stored list does not share the reply's
    // container.
    return std::make_shared<StringPtrList>(list->begin(), list->end());
}

}  // namespace

class ClientTimerService::Impl : public KestrunService {
  public:
    // The client record comes from main. When main is null or yields none, a fresh KestrunClient
    // is made, so later code can use client without checking it.
    Impl(std::shared_ptr<LibclientMain> main, std::shared_ptr<NamespaceConnector> connector,
         TimerSettings settings)
        : KestrunService(main),
          connector(std::move(connector)),
          client(main ? main->getClient() : nullptr),
          settings(settings),
          nodeLock(std::make_shared<TimedSharedLock>()) {
        if (!client) {
            client = std::make_shared<KestrunClient>();
        }
    }

    // Holds threadMutex. A running thread or an earlier stop makes the call do nothing, so a
    // stopped timer cannot be started again.
    void start() override {
        std::lock_guard<std::mutex> lock(threadMutex);
        if (thread.joinable() || stopping.load()) {
            return;
        }
        KVLOG(99) << "Start timer service to namespace service "
                  << orNull(connector ? connector->getNsRpcAddress() : nullptr);
        // The thread captures this, so stop must join it before Impl is destroyed; the outer
        // destructor does that.
        thread = std::thread([this] { run(); });
    }

    void stop() override {
        // Only the first stop goes on. Later or concurrent calls return at once, possibly before
        // the first one has joined the thread.
        if (stopping.exchange(true)) {
            return;
        }
        { std::lock_guard<std::mutex> lock(wakeMutex); }
        wake.notify_all();
        std::shared_ptr<ClientCallBase> pending;
        {
            std::lock_guard<std::mutex> lock(callMutex);
            // The pending call is copied out under callMutex and ended outside it, so processError
            // does not run with the lock held.
            pending = currentCall;
        }
        if (pending) {
            pending->processError(kProcessShutdown,
                                  std::make_shared<std::string>(kProcessShutdownText));
        }
        std::lock_guard<std::mutex> lock(threadMutex);
        if (thread.joinable()) {
            // When stop runs on the timer thread itself, joining would throw std::system_error, so
            // the thread is detached instead.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

    bool nssConnected() const { return nss.load(); }
    bool stsConnected() const { return sts.load(); }
    uint64_t heartbeats() const { return heartbeatsSent.load(); }

    // Returns the shared list pointer, not a copy. Null means either that no list has arrived yet
    // or that the read lock timed out.
    StringPtrListPtr currentNodes() const {
        TimedReadTryLockGuard guard(nodeLock);
        if (!guard.isLocked()) {
            KLOG(ERROR) << "Failed to get lock for access nodes info, perhaps dead lock";
            return nullptr;
        }
        return nodes;
    }

  private:
    void run() {
        while (!stopping.load()) {
            tick();
            // The interval is chosen after the tick, so a tick that just connected already sleeps
            // the shorter interval. The wait counts from the end of the tick's work.
            const int64_t interval = (nss.load() || sts.load()) ? settings.connectedIntervalMs
                                                                : settings.disconnectedIntervalMs;
            std::unique_lock<std::mutex> lock(wakeMutex);
            // The predicate makes a stop that came before the wait return at once, and a spurious
            // wakeup only re-checks it.
            wake.wait_for(lock, std::chrono::milliseconds(interval),
                          [this] { return stopping.load(); });
        }
    }

    void tick() {
        // Connecting comes before the heartbeat so that a tick that connects can heartbeat in the
        // same pass.
        if (!nss.load()) {
            KLOG(INFO) << "Sending connect2Nss..";
            connect2Nss();
        }
        if (connector && !connector->isExternal() && storageConnectEnabled() && !sts.load()) {
            KLOG(INFO) << "Sending connect2Sts..";
            connect2Sts();
        }
        if (nss.load() || sts.load()) {
            heartbeat();
        }
        // Runs last, so it logs the state left by this tick's connects and heartbeat.
        checkAndLogging();
    }

    bool storageConnectEnabled() const {
        auto options = main ? main->getLibclientOptions() : nullptr;
        // False when main or its options are missing.
        return options && options->get(&LibclientSettings::storageConnectEnable);
    }

    void remember(const std::shared_ptr<ClientCallBase>& call) {
        std::lock_guard<std::mutex> lock(callMutex);
        // The previous call is released here. This call stays referenced after it completes, until
        // the next one replaces it.
        currentCall = call;
    }

    // Executes the call and waits up to `waitMs`; true when it completed in time and the timer
    // is not stopping (only then may the request be read).
    bool sendAndWait(const std::shared_ptr<ClientCallBase>& call, int64_t waitMs) {
        // The call is registered before the stop check. A stop that runs after this point finds
        // and ends it, and a stop that already ran makes the function return before executing.
        remember(call);
        if (stopping.load()) {
            return false;
        }
        call->execute();
        // wait_for returns true on timeout.
        const bool timedOut = call->_waiter.wait_for(std::chrono::milliseconds(waitMs));
        // A call ended by stop's shutdown error counts as not completed, because stopping is
        // already set by then.
        return !timedOut && !stopping.load();
    }

    bool connect2Nss() {
        // An attempt is used only after a call has finished. With connectAttempts = 3 and every
        // reply failing, three calls are made and false is returned.
        for (int attemptsLeft = settings.connectAttempts; attemptsLeft > 0;) {
            if (stopping.load()) {
                return false;
            }
            auto call = std::make_shared<clConnect2NssCall>(main, connector, client);
            remember(call);
            call->execute();
            bool done = false;
            // Waits in slices of connectWaitSliceMs with no overall limit, checking stop between
            // slices. Only completion or a stop leaves this loop.
            while (!done) {
                if (stopping.load()) {
                    return false;
                }
                done =
                    !call->_waiter.wait_for(std::chrono::milliseconds(settings.connectWaitSliceMs));
            }
            if (stopping.load()) {
                return false;
            }
            auto request = call->getClientRequest();
            // Every failed call uses up an attempt, also an empty or undecodable reply, so a
            // service that answers nonsense is not asked again in a tight loop.
            --attemptsLeft;
            if (!request || request->_errorCode != 0 || !request->_data) {
                continue;
            }
            auto reply = pt::CltConnectReplyProto::fromData(request->_data);
            if (!reply) {
                continue;
            }
            // A reply without a configuration still counts as connected; it only produces the
            // warning.
            if (!reply->getConfiguration()) {
                KLOG(WARNING) << "Connect reply namespace is empty";
            }
            applyTable(*reply);
            // A client id of -1 is replaced here. A later storage connect overwrites the id with
            // the one from its own reply.
            if (client->getClientId() == -1) {
                client->setClientId(2147483647);
            }
            nss.store(true);
            client->setNssConnected(true);
            client->updateLastContactTime();
            return true;
        }
        return false;
    }

    // One attempt per tick, with the bounded wait. Any failure leaves sts false, so the next tick
    // tries again.
    bool connect2Sts() {
        if (stopping.load()) {
            return false;
        }
        auto call = std::make_shared<clConnect2StsCall>(main, connector, client);
        if (!sendAndWait(call, settings.callWaitMs)) {
            return false;
        }
        auto request = call->getClientRequest();
        if (!request || request->_errorCode != 0 || !request->_data) {
            return false;
        }
        auto reply = pt::StsConnectReplyProto::fromData(request->_data);
        if (!reply) {
            return false;
        }
        auto nodelet = reply->getNodeletInfo();
        StringPtr storageId = nodelet ? nodelet->getStorageId() : nullptr;
        StringPtr transfer = nodelet ? nodelet->getTransferAddress() : nullptr;
        KLOG(INFO) << "Connected to storage id " << orNull(storageId) << ", transfer address "
                   << orNull(transfer) << ", client id = " << reply->getClientId();
        client->setClientId(reply->getClientId());
        client->setStorageId(storageId);
        client->setStorageTransferAddress(transfer);
        client->setStsStartTime(reply->getStartTime());
        client->setStsConnected(true);
        sts.store(true);
        // Unlike applyTable, this passes null when the reply has no node list, which clears the
        // timer's list.
        applyNodes(nodesOf(reply->getStorageNodes()));
        return true;
    }

    void heartbeat() {
        if (stopping.load()) {
            return;
        }
        auto messages = std::make_shared<ClientSupport::MessageList>();
        if (auto support = main ? main->getSupportService() : nullptr) {
            support->getNewMessages(messages);
        }
        // With no new messages, a heartbeat is sent only on every idleTicksPerHeartbeat-th tick.
        // With 5, ticks 1 to 4 return after counting and tick 5 sends. A tick with messages sends
        // at once and resets the count.
        if (messages->empty()) {
            if (++idleTicks < settings.idleTicksPerHeartbeat) {
                return;
            }
        }
        idleTicks = 0;

        auto reporter = main ? main->getMetricsReporter() : nullptr;
        // Held from report to commit, so that another timer's report cannot fall in between and
        // send the same increments twice.
        std::unique_lock<std::mutex> reportLock;
        StringPtr report;
        if (reporter) {
            reportLock = reporter->lockForHeartbeat();
            report = reporter->reportJsonIncrementMetricsDuringHeartBeatCall();
        }
        // Read once so that the call type, the log line and the result processing all agree. The
        // storage service is preferred while connected to it.
        const bool toSts = sts.load();
        std::shared_ptr<ClientCallBase> call;
        if (toSts) {
            if (report) {
                KVLOG(99) << "report client metrics to sts with " << *report;
            }
            call = std::make_shared<clHeartbeat2StsCall>(main, connector, report);
        } else {
            if (report) {
                KVLOG(99) << "report client metrics to ns with " << *report;
            }
            call = std::make_shared<clHeartbeat2NssCall>(main, connector, report);
        }
        // Counted before sending, so the count includes heartbeats that time out or are ended by
        // stop.
        heartbeatsSent.fetch_add(1);
        const bool completed = sendAndWait(call, settings.callWaitMs);
        KVLOG(99) << "time out " << (completed ? 0 : 1);
        // On timeout or stop the metric baseline stays as it was, reportLock's destructor releases
        // the lock, and both connected flags stay unchanged.
        if (!completed) {
            return;
        }
        auto request = call->getClientRequest();
        const bool succeeded = request && request->_errorCode == 0;
        if (succeeded && reporter) {
            KVLOG(99) << "update client metrics for next report after " << (toSts ? "sts" : "ns")
                      << " heartbeat reply";
            reporter->updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation();
        }
        // Released before the reply is applied, so the namespace and node updates do not run under
        // the reporter's lock.
        if (reportLock.owns_lock()) {
            reportLock.unlock();
        }
        if (toSts) {
            processStsResult(request);
        } else {
            processNssResult(request);
        }
    }

    void processNssResult(const std::shared_ptr<ClientRequestBase>& request) {
        if (auto reply = heartbeatReply<pt::CltHeartbeatReplyProto>(request, false)) {
            applyTable(*reply);
        }
    }

    void processStsResult(const std::shared_ptr<ClientRequestBase>& request) {
        if (auto reply = heartbeatReply<pt::StsHeartbeatReplyProto>(request, true)) {
            client->setStsStartTime(reply->getStartTime());
            applyTable(*reply);
        }
    }

    // The decoded reply of a heartbeat that succeeded; null otherwise. A failed heartbeat marks
    // its service as not connected.
    template <typename ReplyProto>
    std::shared_ptr<ReplyProto> heartbeatReply(const std::shared_ptr<ClientRequestBase>& request,
                                               bool storage) {
        // A missing request or an error code marks only the service that was heartbeated as
        // disconnected, in both the flag and the client record.
        if (!request || request->_errorCode != 0) {
            (storage ? sts : nss).store(false);
            storage ? client->setStsConnected(false) : client->setNssConnected(false);
            return nullptr;
        }
        // Any error-free response counts as contact, even an empty one. Empty data yields no
        // reply, so nothing is applied.
        client->updateLastContactTime();
        if (!request->_data || request->_data->empty()) {
            return nullptr;
        }
        return ReplyProto::fromData(request->_data);
    }

    // The namespace table and the node list a heartbeat reply carries, when it carries them.
    template <typename ReplyProto>
    void applyTable(ReplyProto& reply) {
        // Also used for connect replies. A part the reply lacks leaves the current table or list
        // as it was.
        if (auto configuration = reply.getConfiguration()) {
            applyConfiguration(configuration);
        }
        if (auto list = reply.getStorageNodes()) {
            applyNodes(nodesOf(list));
        }
    }

    void applyConfiguration(const pt::ConfigurationInfoProtoPtr& configuration) {
        auto manager = main ? main->getNamespaceManager() : nullptr;
        if (manager) {
            manager->updateNamespace(configuration, connector);
        }
    }

    // To the cache connector (when there is one), then to the timer's own list. A null list
    // (a storage connect reply without one) leaves the timer with no list.
    void applyNodes(const StringPtrListPtr& list) {
        // Only a non-null list reaches the cache connector, but the timer's own list is set even
        // when the list is null.
        if (list) {
            if (auto cache = connector ? connector->getCacheConnector() : nullptr) {
                cache->updateNodes(list);
            }
        }
        // If the timed write lock fails, the update is dropped with a warning, and the cache
        // connector keeps the list it was already given.
        TimedWriteTryLockGuard guard(nodeLock);
        if (!guard.isLocked()) {
            KLOG(WARNING) << "Failed to get lock for updating nodes, perhaps dead lock";
            return;
        }
        nodes = list;
    }

    void checkAndLogging() {
        const bool n = nss.load();
        if (gLoggedNss.exchange(n) != n) {
            KLOG(INFO) << (n ? "Nss is connected" : "Nss is not connected");
        }
        const bool s = sts.load();
        if (gLoggedSts.exchange(s) != s) {
            KLOG(INFO) << (s ? "Sts is connected" : "Sts is not connected");
        }
    }

    std::shared_ptr<NamespaceConnector> connector;
    std::shared_ptr<KestrunClient> client;
    TimerSettings settings;

    std::mutex threadMutex;
    std::thread thread;
    std::mutex wakeMutex;
    std::condition_variable wake;

    std::mutex callMutex;
    // The last call sent, read by stop so that it can end a call still pending.
    std::shared_ptr<ClientCallBase> currentCall;

    // Only the timer thread touches this, so it is not atomic.
    int32_t idleTicks = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> nss{false};
    std::atomic<bool> sts{false};
    std::atomic<uint64_t> heartbeatsSent{0};

    std::shared_ptr<TimedSharedLock> nodeLock;
    StringPtrListPtr nodes;
};

// main is copied into KestrunService first, because the base is initialized before impl takes the
// moved pointer.
ClientTimerService::ClientTimerService(std::shared_ptr<LibclientMain> main,
                                       std::shared_ptr<NamespaceConnector> connector,
                                       TimerSettings settings)
    : KestrunService(main),
      impl(std::make_shared<Impl>(std::move(main), std::move(connector), settings)) {}

// Stops and joins before impl is released, since the thread uses Impl through a raw this pointer.
ClientTimerService::~ClientTimerService() { impl->stop(); }

void ClientTimerService::start() { impl->start(); }

void ClientTimerService::stop() { impl->stop(); }

// Reports only the namespace connection; isStsConnected reports the storage one.
bool ClientTimerService::isConnected() const { return impl->nssConnected(); }

bool ClientTimerService::isStsConnected() const { return impl->stsConnected(); }

StringPtrListPtr ClientTimerService::getCurrentNodes() const { return impl->currentNodes(); }

uint64_t ClientTimerService::heartbeatCount() const { return impl->heartbeats(); }
