#include "client/client_metrics_system.h"

std::shared_ptr<ClientMetricsSystem> ClientMetricsSystem::_clientMetricsSystem =
    std::make_shared<ClientMetricsSystem>();

std::shared_ptr<ClientMetricsSystem> ClientMetricsSystem::getInstance() {
    return _clientMetricsSystem;
}

ClientMetricsSystem::ClientMetricsSystem() : prefix(std::make_shared<std::string>(kPrefix)) {}

void ClientMetricsSystem::addLocalRead(int64_t bytes, int64_t timeUs) {
    localReadBytes << bytes;
    localReadTime << timeUs;
    localReadOps << 1;
}

void ClientMetricsSystem::addRemoteRead(int64_t bytes, int64_t timeUs) {
    remoteReadBytes << bytes;
    remoteReadTime << timeUs;
    remoteReadOps << 1;
}

void ClientMetricsSystem::addBackendRead(int64_t bytes, int64_t timeUs) {
    backendReadBytes << bytes;
    backendReadTime << timeUs;
    backendReadOps << 1;
}

void ClientMetricsSystem::addSliceletRead(int64_t bytes, int64_t timeUs) {
    sliceletReadBytes << bytes;
    sliceletReadTime << timeUs;
    sliceletReadOps << 1;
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
        entry.adder->expose_as(*prefix, entry.name, rpc::var::DISPLAY_ON_ALL);
    }
    return true;
}

StringPtr ClientMetricsSystem::reportMetrics() { return nullptr; }
