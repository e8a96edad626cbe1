#pragma once

// The handlers of the daemon's buckets and namespaces, built over the cache-mode mount client.

#include "fuse/fuse_impl_factory.h"

class FuseDfs;

class CacheImplFactory : public FuseImplFactory {
  public:
    explicit CacheImplFactory(FuseDfs* dfs) : dfs_(dfs) {}

    void initClient() override;
    void sweepStagingLeftovers(const QorPasswdMap& buckets) override;
    std::string logDirectory() override;
    FuseImplPtr makeBucketImpl(const std::string& name, const QorPasswdPtr& entry) override;
    FuseImplPtr makeNamespaceImpl(const std::string& name) override;
    std::vector<std::string> namespaceNames() override;
    int validNamespaces(bool readOnly) override;

  private:
    FuseDfs* dfs_;
};

// True when requests to the endpoint must name the bucket in the path: an address, a host
// without a domain, or a name with a port.
bool endpointNeedsPathStyle(const std::string& endpoint);
