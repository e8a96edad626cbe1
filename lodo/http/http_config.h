// HttpConfig: the four settings of the table-service connection pool. A setter given a value
// out of range throws LODOClientException and keeps the old value.
#pragma once

#include <cstdint>
#include <string>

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
    // File of trusted CA certificates for https; empty uses the system's store.
    void SetCaFile(const std::string& path) { mCaFile = path; }
    const std::string& GetCaFile() const { return mCaFile; }
    // Peer and host-name checks of https; off only on purpose (a warning is logged).
    void SetVerifyPeer(bool value) { mVerifyPeer = value; }
    bool GetVerifyPeer() const { return mVerifyPeer; }

  private:
    int32_t mMaxConnections = 5000;
    int32_t mConnectTimeoutInMS = 2000;
    int32_t mRequestTimeoutInMS = 10000;
    bool mEnableKeepAlive = true;
    std::string mCaFile;
    bool mVerifyPeer = true;
};

}  // namespace torrimo::cellvane
