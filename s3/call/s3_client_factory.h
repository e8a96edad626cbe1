#pragma once

// S3ClientFactory: the process-wide cache of S3 HTTP clients, one per credential (the options'
// cache key) and TLS setting. The first options for a key fix that client's attempt count,
// timeouts and signature type for the whole run. Clients are kept until exit.
//
// The mutex is held for the lookup and for the construction of a new client (which only sets
// fields and writes one log record), so two threads asking for one new key get one client.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class S3HttpClient;
class S3RequestOptions;

class S3ClientFactory {
  public:
    S3ClientFactory() = default;

    static std::shared_ptr<S3ClientFactory> getInstance() { return _s3ClientFactory; }
    static void Destroy(S3ClientFactory* factory);

    // Never null.
    std::shared_ptr<S3HttpClient> getHttpClient(std::shared_ptr<S3RequestOptions> options);

  private:
    static std::shared_ptr<S3ClientFactory> _s3ClientFactory;

    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<S3HttpClient>> clients_;
};
