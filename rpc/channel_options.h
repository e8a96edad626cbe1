// ChannelOptions: how a Channel reaches its server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

class RetryPolicy;

enum ProtocolType {
    PROTOCOL_UNKNOWN = 0,
    PROTOCOL_VAVIZ_STD = 1,
    PROTOCOL_HTTP = 2,
    // Hadoop IPC; served by rpc::Server once rpc/hadoop registers it, never spoken by a channel.
    PROTOCOL_Q9_HADOOP_RPC = 27,
};

enum ConnectionType {
    CONNECTION_TYPE_UNKNOWN = 0,  // the protocol's default
    CONNECTION_TYPE_SINGLE = 1,   // one connection per server shared by all calls
    CONNECTION_TYPE_POOLED = 2,   // a pool of connections, one call at a time on each
    CONNECTION_TYPE_SHORT = 3,    // a new connection per call
};

// Protocol given by enum or by name ("vaviz_std", "http", "https").
class AdaptiveProtocolType {
  public:
    AdaptiveProtocolType() = default;
    AdaptiveProtocolType(ProtocolType t) : type_(t), name_(ProtocolName(t)) {}         // NOLINT
    AdaptiveProtocolType(const char* name) { *this = std::string_view(name); }         // NOLINT
    AdaptiveProtocolType(const std::string& name) { *this = std::string_view(name); }  // NOLINT
    AdaptiveProtocolType& operator=(std::string_view name);
    AdaptiveProtocolType& operator=(const char* name) { return *this = std::string_view(name); }
    AdaptiveProtocolType& operator=(const std::string& name) {
        return *this = std::string_view(name);
    }
    AdaptiveProtocolType& operator=(ProtocolType t);
    ProtocolType type() const { return type_; }
    const std::string& name() const { return name_; }
    static const char* ProtocolName(ProtocolType t);

  private:
    ProtocolType type_ = PROTOCOL_VAVIZ_STD;
    std::string name_ = "vaviz_std";
};

// Connection type given by enum or by name ("", "single", "pooled", "short").
class AdaptiveConnectionType {
  public:
    AdaptiveConnectionType() = default;
    AdaptiveConnectionType(ConnectionType t) : type_(t) {}                               // NOLINT
    AdaptiveConnectionType(const char* name) { *this = std::string_view(name); }         // NOLINT
    AdaptiveConnectionType(const std::string& name) { *this = std::string_view(name); }  // NOLINT
    AdaptiveConnectionType& operator=(std::string_view name);
    AdaptiveConnectionType& operator=(const char* name) { return *this = std::string_view(name); }
    AdaptiveConnectionType& operator=(const std::string& name) {
        return *this = std::string_view(name);
    }
    AdaptiveConnectionType& operator=(ConnectionType t) {
        type_ = t;
        return *this;
    }
    ConnectionType type() const { return type_; }
    // True when the name given was not one of the known names.
    bool invalid() const { return invalid_; }

  private:
    ConnectionType type_ = CONNECTION_TYPE_UNKNOWN;
    bool invalid_ = false;
};

struct ChannelOptions {
    AdaptiveProtocolType protocol;
    AdaptiveConnectionType connection_type;
    // Time allowed to set up a connection; -1 waits as long as the call's time-out allows.
    int32_t connect_timeout_ms = 200;
    // Time-out of a whole call, retries included; -1 means no time-out.
    int32_t timeout_ms = 500;
    // Attempts after the first one while the retry policy agrees.
    int max_retry = 3;
    // Not owned; must outlive the channel and its calls. Null picks DefaultRetryPolicy().
    const RetryPolicy* retry_policy = nullptr;
};

}  // namespace rpc
