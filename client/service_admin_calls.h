#pragma once

// Small administrative calls of the call framework, each built, executed and awaited like any
// other call (the request holds the outcome):
//   clFlushLocalReplicaCall  storage service 2006: flush a local replica (texts and number passed
//                            through to the service);
//   clAddBlacklistCall       storage service 2012: blacklist the directory two levels above a
//                            file;
//   clReportSummaryCall      namespace service 1010: the service's summary report, completed with
//                            the client's namespace-service address and data-cache mode and
//                            re-encoded for the caller.

#include <memory>

#include "client/client_call_base.h"

class clFlushLocalReplicaCall : public ClientCallBase {
  public:
    clFlushLocalReplicaCall(std::shared_ptr<LibclientMain> main,
                            std::shared_ptr<ClientRequestBase> request);
    ~clFlushLocalReplicaCall() override;

    // The request speaks as the super user for `nsName` (which must not be empty; it also
    // chooses the connector).
    static std::shared_ptr<clFlushLocalReplicaCall> makeCall(std::shared_ptr<LibclientMain> main,
                                                             const StringPtr& nsName,
                                                             const StringPtr& first,
                                                             const StringPtr& second,
                                                             int32_t number);
    void execute() override { rpcCall2Sts(); }
};

class clAddBlacklistCall : public ClientCallBase {
  public:
    clAddBlacklistCall(std::shared_ptr<LibclientMain> main, const StringPtr& filePath,
                       const RequestHeaderPtr& header);
    ~clAddBlacklistCall() override;

    void execute() override { rpcCall2Sts(); }
};

class clReportSummaryCall : public ClientCallBase {
  public:
    // Code and text of a reply that is empty or does not decode.
    static constexpr int32_t kBadReply = 23001;

    clReportSummaryCall(std::shared_ptr<LibclientMain> main,
                        std::shared_ptr<ClientRequestBase> request);
    ~clReportSummaryCall() override;

    void execute() override;
    void processReply(StringPtr reply) override;
};
