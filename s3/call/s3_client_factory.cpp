/*
 * Keeps one S3HttpClient per credential key and TLS setting in a single process-wide instance.
 * getHttpClient builds the key, looks it up under the mutex, and on a miss creates and stores a
 * new client. Destroy empties the cache before deleting the instance.
 */
#include "s3/call/s3_client_factory.h"

#include "s3/call/s3_request_options.h"
#include "s3/common/s3_http_client.h"

std::shared_ptr<S3ClientFactory> S3ClientFactory::_s3ClientFactory(new S3ClientFactory(),
                                                                   S3ClientFactory::Destroy);

void S3ClientFactory::Destroy(S3ClientFactory* factory) {
    if (factory == nullptr) return;
    factory->clients_.clear();
    delete factory;
}

std::shared_ptr<S3HttpClient> S3ClientFactory::getHttpClient(
    std::shared_ptr<S3RequestOptions> options) {
    // Clients of one credential with other TLS settings must not share a transport.
    const S3TlsOptions& tls = options->getTlsOptions();
    // With cache key "K", verifyPeer true and caFile "/ca.pem", the key is "K|tls:1:/ca.pem".
    const std::string key =
        *options->getCacheKey() + "|tls:" + (tls.verifyPeer ? "1" : "0") + ":" + tls.caFile;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(key);
    if (it != clients_.end()) return it->second;
    auto client = std::make_shared<S3HttpClient>(options);
    clients_.emplace(key, client);
    return client;
}
