#include "rpc/channel_options.h"

#include <strings.h>

namespace rpc {

const char* AdaptiveProtocolType::ProtocolName(ProtocolType t) {
    switch (t) {
        case PROTOCOL_VAVIZ_STD:
            return "vaviz_std";
        case PROTOCOL_HTTP:
            return "http";
        case PROTOCOL_Q9_HADOOP_RPC:
            return "q9_hadoop_rpc";
        default:
            return "unknown";
    }
}

AdaptiveProtocolType& AdaptiveProtocolType::operator=(std::string_view name) {
    name_.assign(name);
    if (name == "vaviz_std") {
        type_ = PROTOCOL_VAVIZ_STD;
    } else if (name == "http" || name == "https") {
        type_ = PROTOCOL_HTTP;
    } else if (name == "q9_hadoop_rpc") {
        type_ = PROTOCOL_Q9_HADOOP_RPC;
    } else {
        type_ = PROTOCOL_UNKNOWN;
    }
    return *this;
}

AdaptiveProtocolType& AdaptiveProtocolType::operator=(ProtocolType t) {
    type_ = t;
    name_ = ProtocolName(t);
    return *this;
}

AdaptiveConnectionType& AdaptiveConnectionType::operator=(std::string_view name) {
    invalid_ = false;
    if (name.empty()) {
        type_ = CONNECTION_TYPE_UNKNOWN;
    } else if (name == "single") {
        type_ = CONNECTION_TYPE_SINGLE;
    } else if (name == "pooled") {
        type_ = CONNECTION_TYPE_POOLED;
    } else if (name == "short") {
        type_ = CONNECTION_TYPE_SHORT;
    } else {
        type_ = CONNECTION_TYPE_UNKNOWN;
        invalid_ = true;
    }
    return *this;
}

}  // namespace rpc
