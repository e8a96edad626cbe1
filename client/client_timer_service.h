#pragma once

// ClientTimerService: the connect and heartbeat timer of one namespace connector.
//
// One thread ticks: at once after `start`, then every `connectedIntervalMs` (1 s) while the
// client is connected to the namespace service or the storage service, else every
// `disconnectedIntervalMs` (5 s), counted from the end of the tick's work. A tick connects to
// the namespace service when not connected (up to 3 failed calls), to the local storage service
// when the connector is local, "client.storage.connect.enable" is on and it is not connected,
// and, while connected to either, heartbeats: at once when the support outbox had messages,
// otherwise on every 5th idle tick; to the storage service when connected to it, else to the
// namespace service. Each call is awaited for a bounded time.
//
// Replies keep the connector's namespace table (through NamespaceManager::updateNamespace), the
// storage-node list (here and in the connector's cache connector) and the client record current.
// A heartbeat that fails marks its service as not connected; one that gets no answer in time
// changes nothing. The metric increments a heartbeat carried become the reporter's new baseline
// only when that heartbeat completed without error, so increments of a lost heartbeat are sent
// again with the next one.
//
// `stop` ends a pending connect or heartbeat with 24007 "process shutdown" and joins the thread.
// The timer holds its connector until it is released.

#include <cstdint>
#include <memory>

#include "client/kestrun_service.h"
#include "common/string_ptr.h"

class NamespaceConnector;

// Intervals and waits of the timer; tests shorten them.
struct TimerSettings {
    int64_t connectedIntervalMs = 1000;
    int64_t disconnectedIntervalMs = 5000;
    // How long a heartbeat or a storage connect is awaited.
    int64_t callWaitMs = 5000;
    // Slice of the namespace connect wait; the stop flag is checked between slices.
    int64_t connectWaitSliceMs = 1000;
    // Idle ticks per heartbeat.
    int32_t idleTicksPerHeartbeat = 5;
    // Failed namespace connect calls per tick.
    int32_t connectAttempts = 3;
};

class ClientTimerService : public KestrunService {
  public:
    ClientTimerService(std::shared_ptr<LibclientMain> main,
                       std::shared_ptr<NamespaceConnector> connector, TimerSettings settings = {});
    ~ClientTimerService() override;

    // Starts the thread; the first tick runs at once. Only the first call does anything.
    void start() override;
    // Ends a pending call with 24007, stops the ticks and joins the thread. Idempotent.
    void stop() override;

    // Connected to the namespace service: set by a decoded connect reply, cleared by a failed
    // namespace heartbeat.
    bool isConnected() const;
    bool isStsConnected() const;
    // The storage nodes last received; null before any, or when the node lock could not be had.
    StringPtrListPtr getCurrentNodes() const;
    // Heartbeats sent so far (both services).
    uint64_t heartbeatCount() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
