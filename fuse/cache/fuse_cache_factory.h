#pragma once

// The handlers of the daemon's buckets and namespaces: cache-mode buckets and namespaces over the
// cache-mode mount client, block-mode namespaces over the block-mode one.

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
