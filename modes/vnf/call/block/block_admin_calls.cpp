// The administrative HTTP calls of the block mode.

#include "modes/vnf/call/block/block_admin_calls.h"

#include <cstdio>
#include <iostream>

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/error_msg.h"
#include "common/generated/clt_decommission_reply_proto.h"
#include "common/generated/clt_decommission_request_proto.h"
#include "common/generated/clt_dump_metadata_reply_proto.h"
#include "common/generated/clt_dump_metadata_request_proto.h"
#include "common/generated/clt_meta_status_reply_proto.h"
#include "common/generated/clt_meta_status_request_proto.h"
#include "common/generated/clt_task_status_reply_proto.h"
#include "common/generated/clt_task_status_request_proto.h"
#include "common/generated/string_list_proto.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "qor/qor_utils.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/http_header.h"
#include "rpc/uri.h"

namespace kestrun::modes::vnf {

namespace pt = kestrun::protocol::type;
using namespace ErrorCode;

namespace {

// A body equal to this text marks a server that is not the active one; decommission and task
// status skip such a server.
constexpr const char* kNotActive = "Not Active";
// This is the error text adminHttpGet gives when setup fails. sendLogged compares against it to
// tell setup failures from failed requests.
constexpr const char* kInitFailed = "Fail to initialize channel";

StringPtr text(const std::string& s) { return std::make_shared<std::string>(s); }

// Trims the listed blanks at both ends, e.g. "  h1:8020 " gives "h1:8020"; a string of blanks only
// gives an empty string.
std::string stripSpaces(const std::string& s) {
    const char* blanks = " \t\n\r\v\f";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The request decoded as `Proto`, or null after ending the call with 23007.
template <typename Proto>
std::shared_ptr<Proto> decodeRequest(ClientCallBase& call) {
    // An absent or empty request is rejected before fromData. The error ends the call, so each
    // caller must return at once on null without replying.
    const StringPtr data = call.prepareRequest();
    auto request = data && !data->empty() ? Proto::fromData(data) : nullptr;
    if (!request) call.processError(kFlatbufferCorrupted, text("Flatbuffer argument empty or corrupted"));
    return request;
}

// The exchange of the decommission and dump calls: a failure is logged and its body goes to
// standard error.
StringPtr sendLogged(const StringPtr& url, const QueryParams& params) {
    KLOG(INFO) << "Send request " << rpc::StripUserInfo(*url);
    AdminAnswer answer = adminHttpGet(*url, params);
    // Only a successful exchange yields its body; both kinds of failure give null.
    if (answer.ok) return text(answer.body);
    // A setup failure only gets a warning, while a failed request prints its body to standard
    // error.
    if (answer.error == kInitFailed) {
        KLOG(WARNING) << kInitFailed;
    } else {
        std::cerr << "Failed\xEF\xBC\x9A " << answer.body << std::endl;
    }
    return nullptr;
}

}  // namespace

AdminAnswer adminHttpGet(const std::string& url, const QueryParams& params) {
    AdminAnswer answer;
    rpc::ChannelOptions options;
    options.protocol = "http";
    options.connect_timeout_ms = 200;
    options.timeout_ms = 500;
    options.max_retry = 3;
    rpc::Channel channel;
    std::string target = url.find("://") == std::string::npos ? "http://" + url : url;
    rpc::Controller cntl;
    // If either setup step fails, the function returns here with kInitFailed and sends no request.
    if (channel.Init(url.c_str(), &options) != 0 ||
        cntl.http_request().uri().SetHttpURL(target) != 0) {
        answer.error = kInitFailed;
        return answer;
    }
    std::string query;
    // Builds name=value pairs joined by &, in the order of params; only the values are
    // URL-encoded.
    for (const auto& [name, value] : params) {
        if (!query.empty()) query += '&';
        query += name + "=" + *QorUtils::urlEncode(text(value));
    }
    cntl.http_request().uri().set_query(query);
    channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    // The body is read before the failure check, so a failed request still hands its body to the
    // caller.
    answer.body = cntl.response_attachment().to_string();
    if (cntl.Failed()) {
        answer.error = cntl.ErrorText();
        return answer;
    }
    answer.ok = true;
    return answer;
}

std::vector<std::string> BlockAdminCall::servers() const {
    std::vector<std::string> out;
    auto options = getLibclientOptions();
    // Having no options and having no configured address both give an empty list.
    StringPtr list = options ? options->get(&LibclientSettings::namespaceRpcAddress) : nullptr;
    if (!list || list->empty()) return out;
    StringPtrList pieces;
    StrUtil::splitString(*list, ",", pieces);
    // Pieces are kept as they stand, so "a:1, b:2" gives "a:1" and " b:2". An empty piece, or one
    // of spaces only, is dropped; the two status calls trim each piece with stripSpaces.
    for (const auto& p : pieces) {
        // A piece of blanks alone names no server.
        if (p && p->find_first_not_of(' ') != std::string::npos) out.push_back(*p);
    }
    return out;
}

// Admin calls are built without an unwrap, so BlockCallBase::processReply hands encoded to the
// request unchanged.
void BlockAdminCall::reply(const StringPtr& encoded) { processReply(encoded); }

StringPtr clBlockDecommissionCall::sendRequest(const StringPtr& url, const QueryParams& params) {
    return sendLogged(url, params);
}

void clBlockDecommissionCall::execute() {
    auto request = decodeRequest<pt::CltDecommissionRequestProto>(*this);
    if (!request) return;
    _host = request->getHost();
    // The server list is checked before the host, so a request without a host on a client with no
    // servers gets the no-server error.
    const auto list = servers();
    if (list.empty()) {
        KLOG(WARNING) << "Failed to get endpoint";
        processError(kInvalidArguments, text("No namespace server address configured"));
        return;
    }
    if (!_host || _host->empty()) {
        KLOG(WARNING) << "Failed to get decommission host " << (_host ? *_host : "<null>");
        processError(kInvalidArguments, text("No decommission host in the request"));
        return;
    }
    const QueryParams params{{"hosts", *_host}};
    std::string result;
    int accepted = 0;
    // Every server is asked, even after one has accepted. Texts are appended in server order with
    // no separator, and a Not Active server adds nothing.
    for (const auto& address : list) {
        StringPtr body = sendRequest(text(address + "/q9_rest/DecommissionService"), params);
        if (!body) {
            KLOG(WARNING) << "Failed to get decommission " << *_host;
            result += "Failed to get decommission " + *_host;
            continue;
        }
        if (*body == kNotActive) continue;
        ++accepted;
        result += "Successfully decommission host " + *_host;
    }
    // E.g. two servers a and b that both answer Not Active leave result empty, which gives "No
    // active namespace server among a,b". If any server failed, its failure texts become the
    // message.
    if (accepted == 0) {
        // Every server failed or was a standby: the host was not decommissioned.
        std::string names;
        for (const auto& address : list) names += (names.empty() ? "" : ",") + address;
        processError(kInternalServerError,
                     text(result.empty() ? "No active namespace server among " + names : result));
        return;
    }
    auto replyProto = std::make_shared<pt::CltDecommissionReplyProto>();
    replyProto->setResult(text(result));
    // Reached only when at least one server accepted; the reply carries all texts, including
    // failure texts of other servers.
    reply(replyProto->encode());
}

StringPtr clBlockDumpMetadataCall::sendRequest(const StringPtr& url, const QueryParams& params) {
    return sendLogged(url, params);
}

void clBlockDumpMetadataCall::execute() {
    auto request = decodeRequest<pt::CltDumpMetadataRequestProto>(*this);
    if (!request) return;
    const StringPtr& ns = request->getNsName();
    if (!ns || ns->empty()) {
        processError(kInvalidArguments, text("No nsName in the request"));
        return;
    }
    const QueryParams params{{"nsName", *ns}};
    std::string output;
    // The first server without an answer ends the call with an error, and earlier output is
    // discarded. A Not Active body is kept like any other, and an empty server list replies with
    // empty output.
    for (const auto& address : servers()) {
        StringPtr answer = sendRequest(text(address + "/q9_rest/FileletDumpService"), params);
        if (!answer) {
            KLOG(WARNING) << "Failed to dump meta info";
            processError(kInternalServerError, text("Failed to dump meta info from " + address));
            return;
        }
        output += *answer + "\n";
    }
    auto replyProto = std::make_shared<pt::CltDumpMetadataReplyProto>();
    replyProto->setResult(text(output));
    reply(replyProto->encode());
}

void clBlockQueryMetaStatusCall::execute() {
    auto request = decodeRequest<pt::CltMetaStatusRequestProto>(*this);
    if (!request) return;
    // detailed is sent as the literal text true or false.
    const QueryParams params{{"detailed", request->getDetailed() ? "true" : "false"}};
    std::string output;
    // No server failure stops this call. Each server gets a header line followed by its body or
    // error text, e.g. "==== h1:8020 ====" and then the answer on the next line.
    for (const auto& piece : servers()) {
        const std::string address = stripSpaces(piece);
        output += "==== " + address + " ====\n";
        AdminAnswer answer = adminHttpGet(address + "/q9_rest/NamespaceStatusService", params);
        output += (answer.ok ? answer.body : answer.error) + "\n";
    }
    auto replyProto = std::make_shared<pt::CltMetaStatusReplyProto>();
    replyProto->setResult(text(output));
    reply(replyProto->encode());
}

void clBlockQueryTaskStatusCall::execute() {
    auto request = decodeRequest<pt::CltTaskStatusRequestProto>(*this);
    if (!request) return;
    const StringPtr& ns = request->getNsName();
    if (!ns || ns->empty()) {
        processError(kInvalidArguments, text("No nsName in the request"));
        return;
    }
    const QueryParams params{{"nsName", *ns}};
    std::string output;
    for (const auto& piece : servers()) {
        const std::string address = stripSpaces(piece);
        AdminAnswer answer = adminHttpGet(address + "/q9_rest/TaskService", params);
        // A failed request contributes its error text, which is then decoded as a task list just
        // like a body.
        const std::string& body = answer.ok ? answer.body : answer.error;
        // The check runs after choosing body or error text, so an error text equal to Not Active
        // is skipped too.
        if (body == kNotActive) continue;
        // An empty body, or one that does not decode as a string list, ends the call with an error
        // naming the server.
        auto list = body.empty() ? nullptr : pt::StringListProto::fromData(text(body));
        if (!list) {
            KLOG(WARNING) << "Failed to decode task info";
            processError(kInternalServerError, text("Failed to decode task info from " + address));
            return;
        }
        if (const auto& strings = list->getStrings()) {
            // Writes one line per string; a null string gives an empty line.
            for (const auto& s : *strings) output += (s ? *s : std::string()) + "\n";
        }
    }
    auto replyProto = std::make_shared<pt::CltTaskStatusReplyProto>();
    replyProto->setResult(text(output));
    reply(replyProto->encode());
}

}  // namespace kestrun::modes::vnf
