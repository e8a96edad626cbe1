/*
 * Keeps one record per started multipart upload as newline-separated name=value lines, and reads
 * such records back. A starting process sweeps the staging directories and aborts each upload
 * recorded by a process that has ended. Each record is settled by rebuilding an op context from
 * its endpoint, addressing flags and key id, with the secret supplied by the caller, and then
 * asking the backend to abort the upload. The directory walk and the question of which owners have
 * ended belong to sweepDeadStagingOwners.
 */
#include "modes/qor/staging_leftovers.h"

#include <initializer_list>
#include <sstream>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "common/dezev_credential_info.h"
#include "common/kestrun_log_message.h"
#include "common/string_ptr.h"
#include "qor/torrimo_dezev_auth.h"

namespace {

// The URL without "user:secret@" in its authority.
std::string urlWithoutUserInfo(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t start = scheme + 3;
    size_t end = url.find('/', start);
    size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    // An '@' found only before the authority, or none at all, leaves the URL unchanged.
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

// Each value sits on its own line, so a CR or LF inside one would split it or add a field.
bool recordLineIsClean(const std::string& value) {
    return value.find('\n') == std::string::npos && value.find('\r') == std::string::npos;
}

}  // namespace

std::string uploadRecordText(const std::string& url, const std::string& uploadId,
                             const QorOpContext& context) {
    // Left empty when there is no credential or its token has no key id. The record then carries
    // "key=", and the sweep cannot abort that upload.
    std::string keyId;
    if (const auto& credential = context.getQorCredential()) {
        if (auto token = credential->loadToken(); token && token->accessKeyId) {
            keyId = *token->accessKeyId;
        }
    }
    const std::string endpoint = context.getEndpoint() ? *context.getEndpoint() : "";
    const std::string shownUrl = urlWithoutUserInfo(url);
    for (const std::string* v :
         std::initializer_list<const std::string*>{&shownUrl, &endpoint, &keyId, &uploadId}) {
        // If any value would break a line, the whole record is given up and the empty string is
        // returned.
        if (!recordLineIsClean(*v)) return "";
    }
    std::ostringstream out;
    out << "url=" << shownUrl << "\nendpoint=" << endpoint
        << "\nsld=" << (context.getUseSLD() ? 1 : 0)
        << "\nhttps=" << (context.getEnableHttps() ? 1 : 0) << "\nkey=" << keyId
        << "\nupload=" << uploadId << "\n";
    return out.str();
}

// Lines without '=' and unknown names are skipped. A value is everything after the first '=', and
// a repeated name keeps its last value. Fields are written as they are met, even when the result
// is false.
bool parseUploadRecord(const std::string& text, UploadRecord* record) {
    std::istringstream in(text);
    std::string line;
    bool haveUrl = false, haveUpload = false;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "url") {
            record->url = value;
            haveUrl = !value.empty();
        } else if (name == "endpoint") {
            record->endpoint = value;
        } else if (name == "sld") {
            // Only "1" counts as true; any other value, and a missing line, count as false.
            record->useSLD = value == "1";
        } else if (name == "https") {
            record->https = value == "1";
        } else if (name == "key") {
            record->keyId = value;
        } else if (name == "upload") {
            record->uploadId = value;
            haveUpload = !value.empty();
        }
    }
    // The endpoint, flags and key may be absent; only the URL and the upload id must be non-empty.
    return haveUrl && haveUpload;
}

StagingSweepResult sweepStagingLeftovers(const std::vector<std::string>& dirs,
                                         const std::shared_ptr<FsBackend>& backend,
                                         const StagingSecretLookup& lookup) {
    // Returning true tells the sweep that the record is settled.
    auto settle = [&](const std::string& path, const std::string& text) {
        UploadRecord record;
        if (!parseUploadRecord(text, &record)) {
            // Nothing can be done with it later either.
            KLOG(WARNING) << "Dropping unreadable upload record " << path;
            // Such a record counts as settled, so it is dropped instead of kept.
            return true;
        }
        std::string secret;
        // A missing backend, key id, lookup or secret leaves the record unsettled, and no request
        // is sent.
        if (!backend || record.keyId.empty() || !lookup || !lookup(record.keyId, &secret)) {
            KLOG(WARNING) << "No key to abort upload " << record.uploadId << " of " << record.url
                          << " recorded in " << path;
            return false;
        }
        // The secret is used only to build this credential; it is never logged or written to a
        // record.
        auto credential =
            TorrimoDezevAuth::getInstance()->getQorCredential(S(record.keyId), S(secret), nullptr);
        auto context = std::make_shared<QorOpContext>(credential);
        // An empty endpoint keeps the context's default.
        if (!record.endpoint.empty()) context->setEndpoint(S(record.endpoint));
        context->setUseSLD(record.useSLD);
        context->setEnableHttps(record.https);
        auto request = std::make_shared<BeAbortUploadRequest>();
        request->path = S(record.url);
        request->uploadId = S(record.uploadId);
        request->context = context;
        HandleCtxPtr result = backend->abortUpload(request);
        // Success, a 404 or a NoSuchUpload message all mean the store no longer holds the upload.
        // A null result counts as not gone.
        const bool gone =
            result &&
            (result->code == 0 || result->code == 404 ||
             (result->message && result->message->find("NoSuchUpload") != std::string::npos));
        if (gone) {
            KLOG(INFO) << "Aborted upload " << record.uploadId << " of " << record.url
                       << " left by an ended process";
        } else {
            KLOG(WARNING) << "Failed to abort upload " << record.uploadId << " of " << record.url
                          << ": " << (result && result->message ? *result->message : "no result");
        }
        return gone;
    };
    // The directory walk and the choice of ended owners are done by sweepDeadStagingOwners, which
    // calls settle on each record it finds.
    return sweepDeadStagingOwners(dirs, settle);
}
