#pragma once

// QorClientFactory: the process-wide cache of HTTP clients, one per options cache key (the
// credential and the retry and time-out numbers). Clients are never evicted.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class QorHttpClient;
class QorRequestOptions;

class QorClientFactory {
  public:
    static std::shared_ptr<QorClientFactory> getInstance();
    static void Destroy(QorClientFactory* factory) { delete factory; }

    // The client for the options' cache key, built on first use.
    std::shared_ptr<QorHttpClient> getHttpClient(const std::shared_ptr<QorRequestOptions>& options);
    size_t size();

  private:
    std::shared_ptr<QorHttpClient> initHttpClient(const std::shared_ptr<QorRequestOptions>& options,
                                                  const std::string& key);

    std::mutex initLock_;
    std::mutex lookupLock_;
    std::unordered_map<std::string, std::shared_ptr<QorHttpClient>> clients_;
};
