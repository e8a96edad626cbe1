/*
 * Builds three administrative calls. Each constructor fixes the method code, each request wraps a
 * generated request proto in SimpleRequest, and execute sends it through the base class. The
 * report-summary call also changes the reply on its way back: it decodes the namespace service's
 * summary, fills two fields from the client options, encodes it again and passes the bytes to the
 * base class's processReply.
 */
#include "client/service_admin_calls.h"

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/generated/nss_report_summary_reply_proto.h"
#include "common/generated/nss_report_summary_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_add_blacklist_path_request_proto.h"
#include "common/generated/sts_flush_local_replica_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

namespace pt = kestrun::protocol::type;

namespace {

constexpr int32_t kStsFlushLocalReplica = 2006;  // stsFlushLocalReplicaRequestId
constexpr int32_t kStsAddBlacklistPath = 2012;   // stsAddBlacklistPathRequestId
constexpr int32_t kNssReportSummary = 1010;      // nssReportSummaryRequestId

std::shared_ptr<ClientRequestBase> blacklistRequest(
    const StringPtr& filePath, const ClientCallBase::RequestHeaderPtr& header) {
    // A null header throws std::invalid_argument, which also propagates out of the
    // clAddBlacklistCall constructor.
    if (!header) {
        throw std::invalid_argument("request header is missing");
    }
    // The path sent is KestrunUtil::getParent applied twice to the file path. A null file path, or
    // a null result at either step, sends an empty path.
    StringPtr parent = filePath ? KestrunUtil::getParent(filePath) : nullptr;
    StringPtr directory = parent ? KestrunUtil::getParent(parent) : nullptr;
    auto request = std::make_shared<pt::StsAddBlacklistPathRequestProto>();
    request->setRequestHeaderData(header->encode());
    request->setPath(directory ? directory : std::make_shared<std::string>());
    return std::make_shared<SimpleRequest>(request);
}

}  // namespace

clFlushLocalReplicaCall::clFlushLocalReplicaCall(std::shared_ptr<LibclientMain> main,
                                                 std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {
    _methodId = kStsFlushLocalReplica;
}

clFlushLocalReplicaCall::~clFlushLocalReplicaCall() = default;

std::shared_ptr<clFlushLocalReplicaCall> clFlushLocalReplicaCall::makeCall(
    std::shared_ptr<LibclientMain> main, const StringPtr& nsName, const StringPtr& first,
    const StringPtr& second, int32_t number) {
    auto request = std::make_shared<pt::StsFlushLocalReplicaRequestProto>();
    // The header is built for kSuperUser under nsName; the two texts and the number go into the
    // request unchanged.
    request->setRequestHeaderData(make_request_header_data(kSuperUser, nsName));
    request->setAttrText1(first);
    request->setAttrText2(second);
    request->setAttrInt3(number);
    return std::make_shared<clFlushLocalReplicaCall>(std::move(main),
                                                     std::make_shared<SimpleRequest>(request));
}

clAddBlacklistCall::clAddBlacklistCall(std::shared_ptr<LibclientMain> main,
                                       const StringPtr& filePath, const RequestHeaderPtr& header)
    : ClientCallBase(std::move(main), header) {
    _methodId = kStsAddBlacklistPath;
    // The base class got only the header; the request is built afterwards and replaces
    // _clientRequest.
    _clientRequest = blacklistRequest(filePath, header);
}

clAddBlacklistCall::~clAddBlacklistCall() = default;

clReportSummaryCall::clReportSummaryCall(std::shared_ptr<LibclientMain> main,
                                         std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {
    _methodId = kNssReportSummary;
}

clReportSummaryCall::~clReportSummaryCall() = default;

void clReportSummaryCall::execute() {
    StringPtr bytes = prepareRequest();
    // The encoded request is decoded once as a check. A failure only logs a warning and the call
    // is still sent; a null buffer skips the check.
    if (bytes && !pt::NssReportSummaryRequestProto::fromData(bytes)) {
        KLOG(WARNING) << "Decoding and verifying NssReportSummaryRequest buffer failed";
    }
    rpcCall2Nss();
}

void clReportSummaryCall::processReply(StringPtr reply) {
    pt::NssReportSummaryReplyProtoPtr summary;
    if (reply && !reply->empty()) {
        summary = pt::NssReportSummaryReplyProto::fromData(reply);
        if (!summary) {
            KLOG(WARNING) << "Decoding and verifying NssReportSummaryReply buffer failed";
        }
    }
    auto options = getLibclientOptions();
    // A null or empty reply, a reply that does not decode, and missing client options all end as
    // kBadReply instead of a reply.
    if (!summary || !options) {
        processError(kBadReply,
                     std::make_shared<std::string>("Failed to parse report summary reply"));
        return;
    }
    StringPtr address = options->get(&LibclientSettings::namespaceRpcAddress);
    // A missing namespace address is stored as an empty text.
    summary->setNamespaceAddress(address ? address : std::make_shared<std::string>());
    const bool cache = options->get(&LibclientSettings::dataCacheEnable) &&
                       options->get(&LibclientSettings::ramCacheEnable) != 0;
    summary->setDataMode(std::make_shared<std::string>(cache ? "CACHE" : "BLOCK"));
    // The encoded summary is copied into a new text that the base class receives as the reply.
    ClientCallBase::processReply(std::make_shared<std::string>(*summary->encode()));
}
