/*
 * Keeps process-lifetime read totals for four read kinds in twelve registry adders. Each add call
 * feeds one bytes adder, one time adder and one operations adder, and initMetrics publishes all
 * twelve under the shared prefix.
 */
#include "client/client_metrics_system.h"

// Built during static initialization, so every later getInstance call returns this same instance.
std::shared_ptr<ClientMetricsSystem> ClientMetricsSystem::_clientMetricsSystem =
    std::make_shared<ClientMetricsSystem>();

std::shared_ptr<ClientMetricsSystem> ClientMetricsSystem::getInstance() {
    return _clientMetricsSystem;
}

ClientMetricsSystem::ClientMetricsSystem() : prefix(std::make_shared<std::string>(kPrefix)) {}

namespace {
// Adds the read's bytes and microseconds and counts one operation; for example, a 4096-byte read
// taking 150 us adds 4096, 150 and 1.
void addRead(ClientMetricsSystem::Adder& bytesAdder, ClientMetricsSystem::Adder& timeAdder,
             ClientMetricsSystem::Adder& ops, int64_t bytes, int64_t timeUs) {
    bytesAdder << bytes;
    timeAdder << timeUs;
    ops << 1;
}
}  // namespace

void ClientMetricsSystem::addLocalRead(int64_t bytes, int64_t timeUs) {
    addRead(localReadBytes, localReadTime, localReadOps, bytes, timeUs);
}

void ClientMetricsSystem::addRemoteRead(int64_t bytes, int64_t timeUs) {
    addRead(remoteReadBytes, remoteReadTime, remoteReadOps, bytes, timeUs);
}

void ClientMetricsSystem::addBackendRead(int64_t bytes, int64_t timeUs) {
    addRead(backendReadBytes, backendReadTime, backendReadOps, bytes, timeUs);
}

void ClientMetricsSystem::addSliceletRead(int64_t bytes, int64_t timeUs) {
    addRead(sliceletReadBytes, sliceletReadTime, sliceletReadOps, bytes, timeUs);
}

bool ClientMetricsSystem::initMetrics() {
    const struct {
        Adder* adder;
        const char* name;
    } adders[] = {
        {&localReadBytes, "local_read_bytes"},     {&localReadTime, "local_read_time"},
        {&localReadOps, "local_read_op_num"},      {&remoteReadBytes, "remote_read_bytes"},
        {&remoteReadTime, "remote_read_time"},     {&remoteReadOps, "remote_read_op_num"},
        {&backendReadBytes, "backend_read_bytes"}, {&backendReadTime, "backend_read_time"},
        {&backendReadOps, "backend_read_op_num"},  {&sliceletReadBytes, "slicelet_read_bytes"},
        {&sliceletReadTime, "slicelet_read_time"}, {&sliceletReadOps, "slicelet_read_op_num"},
    };
    for (const auto& entry : adders) {
        // Publishes each adder under the prefix and its name, shown on all outputs. The result of
        // expose_as is not checked, so initMetrics returns true either way.
        entry.adder->expose_as(*prefix, entry.name, rpc::var::DISPLAY_ON_ALL);
    }
    return true;
}

StringPtr ClientMetricsSystem::reportMetrics() { return nullptr; }
