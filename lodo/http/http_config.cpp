/*
 * Range checks run before assignment: MaxConnections must be at least 1, while both time-outs must
 * be at least 0, so zero is accepted for them.
 */
#include "lodo/http/http_config.h"

#include "lodo/coreimpl/lodo_exception.h"

namespace torrimo::cellvane {

void HttpConfig::SetMaxConnections(int32_t value) {
    if (value <= 0) throw LODOClientException("MaxConnections should be larger than 0.");
    mMaxConnections = value;
}

void HttpConfig::SetConnectTimeoutInMS(int32_t value) {
    if (value < 0) throw LODOClientException("ConnectTimeoutInMS cannot be less than 0.");
    mConnectTimeoutInMS = value;
}

void HttpConfig::SetRequestTimeoutInMS(int32_t value) {
    if (value < 0) throw LODOClientException("RequestTimeoutInMS cannot be less than 0.");
    mRequestTimeoutInMS = value;
}

}  // namespace torrimo::cellvane
