/*
 * LODOClient is a thin front that forwards every call to LODOClientImpl, which checks the
 * endpoint, credentials and retry settings once at construction and then runs each operation
 * through HandleRequest. HandleRequest borrows a pooled connection, builds the protobuf request
 * once, and loops. PreProcessInternal serializes and checksums the body when needed and signs
 * fresh headers, ProcessInternal sends the request and classifies the reply into ResponseInfo, and
 * the retry strategy decides whether to go again after a pause. FinishProcessInternal then fills
 * the result or throws. All per-call state lives in a RequestContext on the caller's stack.
 */
#include "lodo/coreimpl/lodo_client.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "common/kestrun_log_message.h"
#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/lodo_helper.h"
#include "lodo/coreimpl/lodo_protocol_builder.h"
#include "lodo/coreimpl/row_range_iterator.h"
#include "lodo/http/http_client.h"
#include "lodo/http/http_connection.h"

namespace torrimo::cellvane {

namespace {

constexpr char kAPIVersion[] = "2015-12-31";
constexpr char kLODOContentMD5[] = "x-lodo-contentmd5";
constexpr char kLODODate[] = "x-lodo-date";
constexpr char kLODOAPIVersion[] = "x-lodo-apiversion";
constexpr char kLODOAccessKeyId[] = "x-lodo-accesskeyid";
constexpr char kLODOStsToken[] = "x-lodo-ststoken";
constexpr char kLODOInstanceName[] = "x-lodo-instancename";
constexpr char kLODOSignature[] = "x-lodo-signature";
constexpr char kLODOTraceId[] = "x-lodo-sdk-traceid";
// Only headers with this prefix take part in the signed canonical string.
constexpr char kLODOHeaderPrefix[] = "x-lodo-";
constexpr char kUserAgent[] = "UserAgent";
constexpr char kSDKUserAgent[] = "Pyx VornelFS";
constexpr char kLODORequestId[] = "x-lodo-requestid";
constexpr char kLODOTraceInfo[] = "x-lodo-traceinfo";
constexpr char kErrorCode_CorruptedResponse[] = "LODOCorruptedResponse";
constexpr char kProfPreProcess[] = "PRE_PROCESS";
constexpr char kProfSendRequest[] = "SEND_REQUEST";
constexpr char kProfPostProcess[] = "POST_PROCESS";
constexpr char kProfFinishProcess[] = "FINISH_PROCESS";

using MessagePtr = LODOProtocolBuilder::MessagePtr;

// Outcome of the latest attempt. Status 200 with an empty errorCode is the only success, and
// traceId is set once per call and reused on retries.
struct ResponseInfo {
    int32_t httpStatus = 0;
    std::string errorCode;
    std::string errorMessage;
    std::string requestId;
    std::string traceId;
    std::string traceInfo;
};

// State of one operation call; lives on the caller's stack.
template <typename RequestPtr, typename ResultPtr>
struct RequestContext {
    HttpConnection* httpConnection = nullptr;
    std::string actionName;
    std::string url;
    ResponseInfo responseInfo;
    Profiling profiling;
    int32_t retryCount = 0;
    std::string requestBody;
    std::string contentMd5;
    std::string signature;
    MessagePtr protoRequest;
    MessagePtr protoResponse;
    RequestPtr request;
    ResultPtr result;
    // Used only by batch operations: MergeBatchResponse folds each attempt's reply into these
    // fields, and the BatchWriteRow result is parsed against firstBatchRequest.
    MessagePtr firstBatchRequest;
    MessagePtr mergedBatchResponse;
    // When true, the serialized body and its MD5 header from an earlier attempt are reused. A
    // batch merge clears it so the next attempt serializes protoRequest again.
    bool bodyReady = false;
};

// Strips spaces, tabs, CR and LF at both ends only. A value padded with spaces and a trailing
// newline comes back bare, and an all-blank string becomes empty.
std::string TrimBlanks(const std::string& s) {
    const char* ws = " \t\n\r";
    const size_t first = s.find_first_not_of(ws);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

const std::string* FindHeader(const HttpConnection::HeaderMap& headers, const std::string& name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

template <typename Context>
void ParseResult(Context& context) {
    LODOProtocolBuilder::ParseProtobufResult(context.protoResponse, &context.result);
}

// BatchWriteRow needs the first batch request alongside the response to build its result.
template <>
void ParseResult(RequestContext<std::shared_ptr<BatchWriteRowRequest>,
                                std::shared_ptr<BatchWriteRowResult>>& context) {
    LODOProtocolBuilder::ParseProtobufResult(context.firstBatchRequest, context.protoResponse,
                                             &context.result);
}

template <typename Context>
void BuildRequest(Context& context) {
    LODOProtocolBuilder::BuildProtobufRequest(context.request, &context.protoRequest);
}

}  // namespace

LODOClientImpl::LODOClientImpl(const std::string& endpoint, const std::string& instanceName,
                               const Credential& credential,
                               const ClientConfiguration& configuration)
    : mEndpoint(endpoint),
      mAccessKeyId(credential.accessKeyId),
      mAccessKeySecret(credential.accessKeySecret),
      mSecurityToken(credential.securityToken),
      mInstanceName(instanceName),
      mConfiguration(configuration) {
    Initialize();
}

LODOClientImpl::~LODOClientImpl() = default;

void LODOClientImpl::Initialize() {
    std::vector<std::string> parts;
    LODOHelper::ParseEndpoint(mEndpoint, &parts);
    if (parts.size() != 3) throw LODOClientException("Invalid LodoEndpoint.");
    mScheme = parts[0];
    mHost = parts[1];
    mPort = parts[2];
    mEndpoint = mScheme + "://" + mHost + ":" + mPort;

    // Trimming happens before the checks, so an id of only blanks is rejected as empty. Values
    // with inner line breaks are refused because they are sent as header values, and the token may
    // be empty.
    mAccessKeyId = TrimBlanks(mAccessKeyId);
    mAccessKeySecret = TrimBlanks(mAccessKeySecret);
    mSecurityToken = TrimBlanks(mSecurityToken);
    if (mAccessKeyId.empty() || HasLineBreak(mAccessKeyId)) {
        throw LODOClientException("Invalid AccessKeyId.");
    }
    if (mAccessKeySecret.empty() || HasLineBreak(mAccessKeySecret)) {
        throw LODOClientException("Invalid AccessKeySecret.");
    }
    if (HasLineBreak(mSecurityToken)) throw LODOClientException("Invalid STS Token.");
    // The instance name goes into a request header as it is.
    if (mInstanceName.empty() || HasLineBreak(mInstanceName)) {
        throw LODOClientException("Invalid InstanceName.");
    }
    if (mConfiguration.RetryMaxTimes < 0) {
        throw LODOClientException("RetryMaxTimes cannot be less than 0.");
    }
    if (mConfiguration.RetryIntervalInMS < 0) {
        throw LODOClientException("RetryInternvalInMS cannot be less than 0.");
    }
    // A default strategy is built from RetryMaxTimes and RetryIntervalInMS only when the caller
    // supplied none. With a supplied strategy, those two fields are only validated here.
    if (!mConfiguration.RetryStrategy) {
        mConfiguration.RetryStrategy = std::make_shared<KestrunRetryStrategy>(
            mConfiguration.RetryMaxTimes, mConfiguration.RetryIntervalInMS);
    }
    HttpConfig config;
    config.SetMaxConnections(mConfiguration.MaxConnections);
    config.SetConnectTimeoutInMS(mConfiguration.ConnectTimeoutInMS);
    config.SetRequestTimeoutInMS(mConfiguration.RequestTimeoutInMS);
    config.SetEnableKeepAlive(mConfiguration.EnableKeepAlive);
    mHttpClient = std::make_shared<HttpClient>(config);
    KVLOG(99) << "[DEBUG] LODOClient is ready.";
}

// Zero or negative delays return at once. A configured Sleep hook replaces the real thread sleep,
// so tests can record pauses.
void LODOClientImpl::Sleep(int64_t milliseconds) const {
    if (milliseconds <= 0) return;
    if (mConfiguration.Sleep) {
        mConfiguration.Sleep(milliseconds);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

bool LODOClientImpl::IsBatchOperation(const std::string& actionName) {
    return actionName == kAPIBatchGetRow || actionName == kAPIBatchWriteRow;
}

// Builds the signed text: a slash and the action, a newline, the method, two newlines, then one
// name:value line per x-lodo- header except the signature, in the map's name order. For ListTable
// it begins with /ListTable, a newline, POST and a blank line. Headers outside the prefix, such as
// UserAgent, are not covered.
std::string LODOClientImpl::CanonicalString(const std::string& actionName,
                                            const std::string& method,
                                            const std::map<std::string, std::string>& headers) {
    std::string text = "/" + actionName + "\n" + method + "\n\n";
    for (const auto& [name, value] : headers) {
        if (!LODOHelper::StartsWith(name, kLODOHeaderPrefix) || name == kLODOSignature) continue;
        text += name + ":" + value + "\n";
    }
    return text;
}

// Uses HMAC-SHA1 keyed by the access key secret over the canonical string, then base64. The output
// is cleared first so no earlier signature remains in it.
void LODOClientImpl::CreateSignature(const std::string& actionName, const std::string& method,
                                     const std::map<std::string, std::string>& headers,
                                     std::string* signature) const {
    std::string digest;
    LODOHelper::HmacSha1(mAccessKeySecret, CanonicalString(actionName, method, headers), &digest);
    signature->clear();
    LODOHelper::Base64Encode(digest, signature);
}

template <typename Context>
void LODOClientImpl::PreProcessInternal(Context& context) {
    HttpConnection& conn = *context.httpConnection;
    // Serialization runs only when no ready body exists, so a plain retry resends the same bytes
    // and MD5.
    if (!context.bodyReady) {
        context.requestBody.clear();
        // A failed serialization is reported as missing required fields and aborts the whole call.
        if (!context.protoRequest->SerializeToString(&context.requestBody)) {
            throw LODOClientException("Required fields are missing.");
        }
        conn.SetRequestBody(context.requestBody);
        context.bodyReady = true;
        std::string md5;
        LODOHelper::MD5String(context.requestBody, &md5);
        context.contentMd5.clear();
        LODOHelper::Base64Encode(md5, &context.contentMd5);
        conn.AddRequestHeader(kLODOContentMD5, context.contentMd5);
    }
    // Date and signature are redone on every attempt. Because CanonicalString skips the signature
    // header, the previous attempt's signature does not feed into the new one.
    conn.AddRequestHeader(kLODODate, LODOHelper::ISO8601TimeString());
    conn.AddRequestHeader(kLODOAPIVersion, kAPIVersion);
    conn.AddRequestHeader(kLODOAccessKeyId, mAccessKeyId);
    if (!mSecurityToken.empty()) conn.AddRequestHeader(kLODOStsToken, mSecurityToken);
    conn.AddRequestHeader(kLODOInstanceName, mInstanceName);
    // The trace id is generated on the first attempt and kept, so all retries of one call share
    // it.
    if (context.responseInfo.traceId.empty()) {
        context.responseInfo.traceId = LODOHelper::UUIDString();
    }
    conn.AddRequestHeader(kLODOTraceId, context.responseInfo.traceId);
    conn.AddRequestHeader(kUserAgent, kSDKUserAgent);
    CreateSignature(context.actionName, "POST", conn.GetRequestHeaders(), &context.signature);
    conn.AddRequestHeader(kLODOSignature, context.signature);
    // The debug line picks header values by name and leaves out the secret and the STS token.
    if (FLAGS_v >= 99) {
        const auto& h = conn.GetRequestHeaders();
        auto value = [&h](const char* name) {
            auto it = h.find(name);
            return it == h.end() ? std::string() : it->second;
        };
        KLOG(INFO) << "[DEBUG] Request Info ## [Action]: " << context.actionName
                   << " [Headers]: " << kLODOAccessKeyId << ":" << value(kLODOAccessKeyId) << " "
                   << kLODOInstanceName << ":" << value(kLODOInstanceName) << " " << kLODOAPIVersion
                   << ":" << value(kLODOAPIVersion) << " " << kLODODate << ":" << value(kLODODate)
                   << " " << kLODOContentMD5 << ":" << value(kLODOContentMD5) << " "
                   << kLODOSignature << ":" << value(kLODOSignature) << " " << kLODOTraceId << ":"
                   << value(kLODOTraceId);
    }
    context.profiling.KeepTimeWithState(kProfPreProcess);
}

template <typename Context>
void LODOClientImpl::ProcessInternal(Context& context) {
    HttpConnection& conn = *context.httpConnection;
    ResponseInfo& info = context.responseInfo;
    // Error fields are reset per attempt, but requestId and traceInfo keep earlier values when a
    // reply lacks those headers.
    info.errorCode.clear();
    info.errorMessage.clear();
    info.httpStatus = conn.SendRequest();
    context.profiling.KeepTimeWithState(kProfSendRequest);
    const auto& headers = conn.GetResponseHeaders();
    const std::string& body = conn.GetResponseBody();
    KVLOG(99) << "[DEBUG] Response Info ## [Action]: " << context.actionName
              << " [Status]: " << info.httpStatus << " [RetryCount]: " << context.retryCount;

    const std::string* requestId = FindHeader(headers, kLODORequestId);
    if (requestId != nullptr) info.requestId = *requestId;
    // Returns true when MD5 checking is off. Otherwise the header must be present and equal the
    // base64 MD5 of the body.
    auto digestCheck = [&](std::string* message) {
        if (!mConfiguration.EnableCheckResponseMD5) return true;
        const std::string* md5 = FindHeader(headers, kLODOContentMD5);
        if (md5 == nullptr) {
            *message = "No x-lodo-contentmd5 in response header.";
            return false;
        }
        std::string raw;
        std::string expect;
        LODOHelper::MD5String(body, &raw);
        LODOHelper::Base64Encode(raw, &expect);
        if (expect != *md5) {
            KLOG(WARNING) << "Response content MD5 mismatch. [ExpectDigest]: " << expect
                          << " [ActualDigest]: " << *md5;
            *message = "Response content MD5 mismatch.";
            return false;
        }
        return true;
    };

    // A 2xx reply counts only with a request id and a matching digest. Otherwise it is marked
    // LODOCorruptedResponse and its body is not parsed.
    if (info.httpStatus >= 200 && info.httpStatus <= 299) {
        std::string message;
        bool ok = true;
        if (requestId == nullptr) {
            message = "No x-lodo-requestid in response header.";
            ok = false;
        } else if (!digestCheck(&message)) {
            ok = false;
        }
        if (!ok) {
            KLOG(WARNING) << "[Action]: " << context.actionName << " [Status]: " << info.httpStatus
                          << " [RetryCount]: " << context.retryCount
                          << " [RequestId]: " << info.requestId << " [TraceId]: " << info.traceId
                          << " [Message]: " << message;
            info.errorCode = kErrorCode_CorruptedResponse;
            info.errorMessage = message;
        } else {
            const std::string* traceInfo = FindHeader(headers, kLODOTraceInfo);
            if (traceInfo != nullptr) {
                info.traceInfo = *traceInfo;
                KLOG(INFO) << "[Action]: " << context.actionName << " [TraceInfo]: " << *traceInfo;
            }
            LODOProtocolBuilder::ParseProtobufResponse(body, &context.result,
                                                       &context.protoResponse);
        }
    } else if (requestId == nullptr) {
        // A non-2xx reply without a request id keeps only the curl message, and errorCode stays
        // empty.
        info.errorMessage = conn.GetCurlMessage();
        KLOG(WARNING) << "[Action]: " << context.actionName << " [Status]: " << info.httpStatus
                      << " [RetryCount]: " << context.retryCount << " [TraceId]: " << info.traceId
                      << " [Message]: " << info.errorMessage;
    } else {
        std::string message;
        // For a non-2xx reply with a request id: under MD5 checking, a missing header falls back
        // to the curl message and a mismatch is reported as corrupted. Otherwise the error body is
        // parsed for the code and message.
        const bool hasMd5 = FindHeader(headers, kLODOContentMD5) != nullptr;
        if (mConfiguration.EnableCheckResponseMD5 && !hasMd5) {
            info.errorMessage = conn.GetCurlMessage();
        } else if (mConfiguration.EnableCheckResponseMD5 && !digestCheck(&message)) {
            info.errorCode = kErrorCode_CorruptedResponse;
            info.errorMessage = message;
        } else {
            const std::string* traceInfo = FindHeader(headers, kLODOTraceInfo);
            if (traceInfo != nullptr) info.traceInfo = *traceInfo;
            Error error;
            LODOProtocolBuilder::ParseErrorResponse(body, &error, &context.protoResponse);
            info.errorCode = error.GetCode();
            info.errorMessage = error.GetMessage();
            KLOG(WARNING) << "[Action]: " << context.actionName << " [Status]: " << info.httpStatus
                          << " [RetryCount]: " << context.retryCount
                          << " [RequestId]: " << info.requestId << " [TraceId]: " << info.traceId
                          << " [ErrorCode]: " << info.errorCode
                          << " [ErrorMessage]: " << info.errorMessage;
        }
    }
    context.profiling.KeepTimeWithState(kProfPostProcess);
}

template <typename Context>
void LODOClientImpl::FinishProcessInternal(Context& context) {
    ResponseInfo& info = context.responseInfo;
    // The result is parsed only for exactly 200 with no error code, so other 2xx replies leave it
    // unset.
    if (info.httpStatus == 200 && info.errorCode.empty()) {
        ParseResult(context);
        if (context.result) {
            context.result->SetRequestId(info.requestId);
            context.result->SetTraceId(info.traceId);
        }
    }
    context.profiling.KeepTimeWithState(kProfFinishProcess);
    // The threshold is converted from milliseconds to microseconds before the comparison, and a
    // threshold of 0 logs every call.
    const int64_t thresholdInUsec =
        static_cast<int64_t>(mConfiguration.ClientTracerThresholdInMS) * 1000;
    if (context.profiling.GetTotalTime() >= thresholdInUsec) {
        KLOG(INFO) << "Profiling Info ## [Action]: " << context.actionName
                   << " [Status]: " << info.httpStatus << " [RequestId]: " << info.requestId
                   << " [Profiling]: " << context.profiling.GetProfilingInfo();
    }
    // A status above 200, or exactly 200 with an error code, throws LODOException, so a 204 with
    // no code throws with an empty code. Any status below 200, for instance 0, throws
    // LODOClientException with the saved message.
    if (info.httpStatus > 200 || (info.httpStatus == 200 && !info.errorCode.empty())) {
        throw LODOException(info.errorCode, info.errorMessage, info.requestId, info.traceId,
                            info.httpStatus);
    }
    if (info.httpStatus == 200) return;
    throw LODOClientException(info.errorMessage, info.traceId);
}

template <typename Context>
void LODOClientImpl::HandleRequest(Context& context) {
    // The lease keeps the pool alive and gives the connection back on every way out.
    auto pool = mHttpClient;
    // Borrowing retries with pauses of 2, 4, 8 ms and so on until a connection is free, 30 tries
    // pass, or the summed pauses reach the connect timeout. With a 10 ms timeout the budget is
    // 10000 us: the 2 and 4 ms pauses are taken, and the third pause of 8 ms would bring the total
    // to 14000, so the loop stops after three borrows without sleeping.
    const int64_t budgetUs = static_cast<int64_t>(mConfiguration.ConnectTimeoutInMS) * 1000;
    HttpClient::Lease lease;
    int64_t waitedUs = 0;
    for (int attempt = 0; attempt < 30; ++attempt) {
        lease = pool->Borrow();
        if (lease) break;
        const int64_t pauseUs = (int64_t{1} << attempt) * 2000;
        waitedUs += pauseUs;
        if (waitedUs >= budgetUs) break;
        Sleep(pauseUs / 1000);
    }
    if (!lease) throw LODOClientException("No available connection.");
    // The connection belongs to the lease, which outlives the whole retry loop below.
    context.httpConnection = lease.get();
    context.url = mEndpoint + "/" + context.actionName;
    context.httpConnection->SetURL(context.url);
    // The protobuf request is built once, and retries reuse it except where a batch merge changes
    // it.
    BuildRequest(context);

    for (;;) {
        PreProcessInternal(context);
        ProcessInternal(context);
        if (mConfiguration.AttemptObserver) {
            mConfiguration.AttemptObserver(context.actionName, context.responseInfo.httpStatus);
        }
        std::vector<Error> errors;
        const ResponseInfo& info = context.responseInfo;
        // A successful batch reply is merged, its row errors drive the retry decision, and the
        // body is rebuilt for the next attempt. Any other outcome gives a single error taken from
        // the reply.
        if (info.httpStatus == 200 && info.errorCode.empty() &&
            IsBatchOperation(context.actionName)) {
            LODOProtocolBuilder::MergeBatchResponse(
                context.actionName, context.firstBatchRequest, context.mergedBatchResponse,
                context.protoRequest, context.protoResponse, &errors);
            context.bodyReady = false;
        } else {
            errors.emplace_back(info.errorCode, info.errorMessage);
        }
        // The count is raised before the strategy is asked, so the first decision sees 1 and every
        // call makes at least one attempt.
        ++context.retryCount;
        const auto& strategy = mConfiguration.RetryStrategy;
        if (!strategy->ShouldRetry(context.actionName, errors, info.httpStatus,
                                   context.retryCount)) {
            break;
        }
        Sleep(strategy->GetPauseDelay(context.actionName, errors, info.httpStatus,
                                      context.retryCount));
    }
    FinishProcessInternal(context);
}

// Each operation in the two lists gets an impl method that runs HandleRequest on a fresh context,
// plus a public method that forwards to it.
#define KESTRUN_LODO_DEFINE(Op, Req, Res, Action)                                  \
    std::shared_ptr<Res> LODOClientImpl::Op(const std::shared_ptr<Req>& request) { \
        RequestContext<std::shared_ptr<Req>, std::shared_ptr<Res>> context;        \
        context.actionName = Action;                                               \
        context.request = request;                                                 \
        HandleRequest(context);                                                    \
        return context.result;                                                     \
    }                                                                              \
    std::shared_ptr<Res> LODOClient::Op(const std::shared_ptr<Req>& request) {     \
        return mImpl->Op(request);                                                 \
    }
KESTRUN_LODO_OPERATIONS(KESTRUN_LODO_DEFINE)
KESTRUN_LODO_EXTRA_OPERATIONS(KESTRUN_LODO_DEFINE)
#undef KESTRUN_LODO_DEFINE

std::shared_ptr<ListTableResult> LODOClientImpl::ListTable() {
    // ListTable takes no request, so context.request stays null and only the action name is set.
    RequestContext<std::shared_ptr<ListTableRequest>, std::shared_ptr<ListTableResult>> context;
    context.actionName = kAPIListTable;
    HandleRequest(context);
    return context.result;
}

std::shared_ptr<RowRangeIterator> LODOClientImpl::GetRangeIterator(
    const std::shared_ptr<GetRangeRequest>& request) {
    // The request is dereferenced, so it must not be null.
    return std::make_shared<RowRangeIterator>(*this, *request);
}

LODOClient::LODOClient(const std::string& endpoint, const std::string& instanceName,
                       const Credential& credential, const ClientConfiguration& configuration)
    : mImpl(std::make_unique<LODOClientImpl>(endpoint, instanceName, credential, configuration)) {}

// The convenience forms use an empty security token, and this one also uses a default
// configuration. Each of them throws when Initialize rejects the inputs.
LODOClient::LODOClient(const std::string& endpoint, const std::string& accessKeyId,
                       const std::string& accessKeySecret, const std::string& instanceName)
    : LODOClient(endpoint, instanceName, Credential{accessKeyId, accessKeySecret, ""},
                 ClientConfiguration()) {}

LODOClient::LODOClient(const std::string& endpoint, const std::string& accessKeyId,
                       const std::string& accessKeySecret, const std::string& instanceName,
                       const ClientConfiguration& configuration)
    : LODOClient(endpoint, instanceName, Credential{accessKeyId, accessKeySecret, ""},
                 configuration) {}

LODOClient::~LODOClient() = default;

std::shared_ptr<ListTableResult> LODOClient::ListTable() { return mImpl->ListTable(); }

std::shared_ptr<RowRangeIterator> LODOClient::GetRangeIterator(
    const std::shared_ptr<GetRangeRequest>& request) {
    return mImpl->GetRangeIterator(request);
}

}  // namespace torrimo::cellvane
