#pragma once

// ClientMetricsSystem: sums the client's reads for the whole life of the process, by kind
// (local, remote, backend, slicelet) in bytes, microseconds and operations, in twelve adders
// exposed in the process-wide variable registry as "vornelfsx_node_client_<name>". The values
// are never reset; the metrics reporter computes increments from them.
//
// One instance per process, created before main runs. Adds are per-thread additions with no
// lock and count from the start; initMetrics makes them visible.

#include <cstdint>
#include <memory>

#include "common/string_ptr.h"
#include "rpc/var/adder.h"

class VornelMetricsSystem {
  public:
    virtual ~VornelMetricsSystem() = default;
    virtual bool initMetrics() = 0;
    virtual StringPtr reportMetrics() = 0;
};

class ClientMetricsSystem : public VornelMetricsSystem {
  public:
    using Adder = rpc::var::Adder<int64_t>;

    static constexpr const char* kPrefix = "vornelfsx_node_client";

    static std::shared_ptr<ClientMetricsSystem> getInstance();

    ClientMetricsSystem();
    ~ClientMetricsSystem() override = default;

    void addLocalRead(int64_t bytes, int64_t timeUs);
    void addRemoteRead(int64_t bytes, int64_t timeUs);
    void addBackendRead(int64_t bytes, int64_t timeUs);
    void addSliceletRead(int64_t bytes, int64_t timeUs);

    // Exposes the twelve adders under the prefix, again on a repeated call. An adder whose name
    // another variable holds stays unexposed. Always true.
    bool initMetrics() override;
    // Always null: this system reports only through the registry.
    StringPtr reportMetrics() override;

    Adder& getLocalReadBytes() { return localReadBytes; }
    Adder& getLocalReadTime() { return localReadTime; }
    Adder& getLocalReadOps() { return localReadOps; }
    Adder& getRemoteReadBytes() { return remoteReadBytes; }
    Adder& getRemoteReadTime() { return remoteReadTime; }
    Adder& getRemoteReadOps() { return remoteReadOps; }
    Adder& getBackendReadBytes() { return backendReadBytes; }
    Adder& getBackendReadTime() { return backendReadTime; }
    Adder& getBackendReadOps() { return backendReadOps; }
    Adder& getSliceletReadBytes() { return sliceletReadBytes; }
    Adder& getSliceletReadTime() { return sliceletReadTime; }
    Adder& getSliceletReadOps() { return sliceletReadOps; }

  private:
    static std::shared_ptr<ClientMetricsSystem> _clientMetricsSystem;

    StringPtr prefix;
    Adder localReadBytes;
    Adder localReadTime;
    Adder localReadOps;
    Adder remoteReadBytes;
    Adder remoteReadTime;
    Adder remoteReadOps;
    Adder backendReadBytes;
    Adder backendReadTime;
    Adder backendReadOps;
    Adder sliceletReadBytes;
    Adder sliceletReadTime;
    Adder sliceletReadOps;
};
