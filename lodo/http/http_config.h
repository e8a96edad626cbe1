// HttpConfig: the four settings of the table-service connection pool. A setter given a value
// out of range throws LODOClientException and keeps the old value.
#pragma once

#include <cstdint>

namespace torrimo::cellvane {

class HttpConfig {
  public:
    void SetMaxConnections(int32_t value);
    int32_t GetMaxConnections() const { return mMaxConnections; }
    void SetConnectTimeoutInMS(int32_t value);
    int32_t GetConnectTimeoutInMS() const { return mConnectTimeoutInMS; }
    void SetRequestTimeoutInMS(int32_t value);
    int32_t GetRequestTimeoutInMS() const { return mRequestTimeoutInMS; }
    void SetEnableKeepAlive(bool value) { mEnableKeepAlive = value; }
    bool GetEnableKeepAlive() const { return mEnableKeepAlive; }

  private:
    int32_t mMaxConnections = 5000;
    int32_t mConnectTimeoutInMS = 2000;
    int32_t mRequestTimeoutInMS = 10000;
    bool mEnableKeepAlive = true;
};

}  // namespace torrimo::cellvane
