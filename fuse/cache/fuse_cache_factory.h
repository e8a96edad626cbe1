#pragma once

// The handlers of the daemon's buckets and namespaces, built over the cache-mode mount client.

#include "common/endpoint_style.h"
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
