#pragma once

// QorCurlHttpClient: the HTTPS transport of the object-store SDK over libcurl. Easy handles come
// from the process-wide QorCurlPool (growing 2, 6, 16 as borrowers find it empty), so that open
// connections, DNS entries and TLS sessions are reused across requests.
//
// TLS peers are verified against the system CAs (or the pool's CA file) by default; turning
// verification off is a setting that logs a warning.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qor/qor_transport.h"

struct QorCurlSettings {
    int maxSize = 16;
    int timeoutMs = 30000;
    int connectTimeoutMs = 30000;
    int idleTimeoutMs = 30000;
    // Longest wait for a handle when all are lent; 0 waits for the request time-out.
    int borrowWaitMs = 0;
    std::string caFile;
    bool verifyPeer = true;
};

class QorCurlPool {
  public:
    QorCurlPool();
    ~QorCurlPool();
    // A handle, or null when none came within the wait bound.
    void* Acquire();
    void Release(void* handle);
    void setTimeouts(int timeoutMs, int connectTimeoutMs, int idleTimeoutMs);
    void setTls(const std::string& caFile, bool verifyPeer);
    void setMaxSizeForTesting(int n);
    int createdCount();
    // Applies the pool's options to a handle.
    void setOptions(void* handle);

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::mutex growMutex_;
    std::vector<void*> items_;
    int createdCount_ = 0;
    QorCurlSettings settings_;
    std::atomic<bool> shutdown_{false};
};

QorCurlPool& qorCurlPool();

class QorCurlHttpClient : public QorTransport {
  public:
    QorCurlHttpClient(int timeoutMs, int connectionTimeoutMs, int idleTimeoutMs);
    void updateAuth(const DezevCredentialInfoPtr& credential) override { takeKeys(credential); }
    void reset() override {}
    void sendQorRequest(const std::shared_ptr<QorAbstractHttpRequest>& request,
                        std::shared_ptr<QorAbstractHttpResponse>& response) override;
};
