#pragma once

// FuseImplFactory: where the daemon gets the mount handlers of namespaces and buckets and the
// namespace list. The mount client supplies the real one; without it the daemon serves buckets
// and namespaces as absent.

#include <string>
#include <vector>

#include "fuse/fuse_impl.h"
#include "fuse/fuse_options.h"

class FuseImplFactory {
  public:
    virtual ~FuseImplFactory() = default;

    // Starts the client runtime; called once at start-up, before the stores are checked.
    virtual void initClient() {}
    // Removes what writers of ended processes left in the temporary data directories (part
    // files, open uploads, aborted with the keys of `buckets`); called once the stores passed
    // their check, before the mount.
    virtual void sweepStagingLeftovers(const QorPasswdMap& /*buckets*/) {}
    // Where the client library writes its log files ("" when it does not).
    virtual std::string logDirectory() { return ""; }
    // The handler of a bucket reached directly (entry may be null).
    virtual FuseImplPtr makeBucketImpl(const std::string& name, const QorPasswdPtr& entry) = 0;
    // The handler of a namespace of the namespace service. Null when there is no such namespace
    // (the caller then answers with an empty handler and asks again next time).
    virtual FuseImplPtr makeNamespaceImpl(const std::string& name) = 0;
    // Names of the namespaces, in the service's order.
    virtual std::vector<std::string> namespaceNames() = 0;
    // Tests every namespace; 0, or the first failure code after printing it on standard error.
    virtual int validNamespaces(bool readOnly) = 0;
};
