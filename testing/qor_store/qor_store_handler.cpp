/*
 * Answers one parsed object-store request with one reply, and journals and logs each request it
 * handles. Handle assigns a request id, resolves bucket and key through Address, and applies any
 * fault that QorStoreControls hands out before Dispatch runs. Dispatch checks the signature first,
 * then routes on method, on whether a bucket or key is present, and on query flags to the
 * operation methods, which call ObjectStore. Errors pass through Error, which builds the XML error
 * body. Handle then adds the request-id, timing and Date headers and records a JournalEntry.
 */
#include "testing/qor_store/qor_store_handler.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "testing/qor_store/qor_signature.h"
#include "testing/qor_store/store_log.h"

namespace kestrun::testing {
namespace {

// Reason phrase for the log line only; any status not listed logs as "Error".
const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 416:
            return "Requested Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// The length check comes first, so strncasecmp compares exactly a.size() bytes of both views and
// never reads past the shorter one.
bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Exact, case-sensitive match: "standard" or "ia" is rejected as InvalidStorageClass.
bool ValidStorageClass(const std::string& c) {
    return c == "Standard" || c == "IA" || c == "Archive" || c == "ColdArchive";
}

// Strips the port and lowercases, e.g. "Bucket.Example.com:9000" gives "bucket.example.com" and
// "[::1]:8080" gives "::1". An unbracketed host with more than one colon, such as a bare IPv6
// address, keeps all of its text.
std::string HostName(std::string host) {
    if (!host.empty() && host[0] == '[') {
        size_t end = host.find(']');
        // With no closing bracket the rest after '[' is kept.
        host = host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    } else {
        size_t colon = host.rfind(':');
        // Only a single colon is taken as a port separator.
        if (colon != std::string::npos && host.find(':') == colon) host.resize(colon);
    }
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host;
}

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The request target for a log line: the value of a security-token parameter is masked.
std::string MaskedTarget(std::string target) {
    // Walks each "name=value" item after '?', splitting on '&'.
    size_t q = target.find('?');
    while (q != std::string::npos) {
        size_t start = q + 1;
        size_t end = target.find('&', start);
        std::string_view item(target.data() + start,
                              (end == std::string::npos ? target.size() : end) - start);
        size_t eq = item.find('=');
        // The name is decoded before comparing, so an escaped spelling of security-token is masked
        // too, and the comparison ignores case.
        auto name = PercentDecode(item.substr(0, eq), true);
        if (eq != std::string_view::npos && name &&
            strcasecmp(name->c_str(), "security-token") == 0) {
            target.replace(start + eq + 1, item.size() - eq - 1, "***");
            // The replacement changes the string length, so the end of the item is searched again
            // from its start.
            end = target.find('&', start);
        }
        q = end;
    }
    return target;
}

// A single byte range "bytes=a-b", "bytes=a-" or "bytes=-n"; nullopt for anything else, which
// is served as the whole object.
struct ByteRange {
    // Byte offsets; -1 means not given. A suffix range sets only suffix.
    int64_t first = -1;
    int64_t last = -1;
    int64_t suffix = -1;
};
// Examples: "bytes=0-99" gives first 0, last 99; "bytes=500-" gives first 500, last -1;
// "bytes=-200" gives suffix 200. "bytes=9-3" and multi-range text with a comma return nullopt.
std::optional<ByteRange> ParseRange(const std::string& text) {
    constexpr std::string_view kUnit = "bytes=";
    // The unit must be the exact lowercase prefix; a text shorter than it simply fails the
    // compare.
    if (text.compare(0, kUnit.size(), kUnit) != 0) return std::nullopt;
    std::string byte_range = text.substr(kUnit.size());
    if (byte_range.find(',') != std::string::npos) return std::nullopt;
    size_t dash = byte_range.find('-');
    if (dash == std::string::npos) return std::nullopt;
    ByteRange r;
    std::string a = byte_range.substr(0, dash);
    std::string b = byte_range.substr(dash + 1);
    if (a.empty()) {
        auto n = ParseDecimal(b);
        if (!n) return std::nullopt;
        r.suffix = *n;
        return r;
    }
    auto first = ParseDecimal(a);
    if (!first) return std::nullopt;
    r.first = *first;
    if (!b.empty()) {
        auto last = ParseDecimal(b);
        // A reversed range is dropped, so the caller serves the whole object instead of 416.
        if (!last || *last < *first) return std::nullopt;
        r.last = *last;
    }
    return r;
}

}  // namespace

// Linear scan, first match wins when a header repeats.
const std::string* StoreRequest::FindHeader(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (IEquals(n, name)) return &v;
    }
    return nullptr;
}

// Returns an empty string both for a missing header and for an empty one; use FindHeader to tell
// them apart.
std::string StoreRequest::Header(std::string_view name) const {
    const std::string* v = FindHeader(name);
    return v ? *v : std::string();
}

// Query names match exactly, with case, unlike header names.
bool StoreRequest::HasQuery(std::string_view name) const {
    return std::any_of(query.begin(), query.end(),
                       [&](const QueryParam& p) { return p.name == name; });
}

// Empty for a missing parameter as well as for a flag such as "?uploads" without a value, so
// routing uses HasQuery.
std::string StoreRequest::Query(std::string_view name) const {
    for (const auto& p : query) {
        if (p.name == name) return p.value;
    }
    return std::string();
}

// Only references are held; the options, store, credentials and controls must outlive the handler.
QorStoreHandler::QorStoreHandler(const QorStoreServerOptions& options, ObjectStore& store,
                                 CredentialStore& credentials, QorStoreControls& controls)
    : options_(options), store_(store), credentials_(credentials), controls_(controls) {}

// Prepends the XML declaration to every XML body and sets the Content-Type.
StoreReply QorStoreHandler::Xml(int status, const std::string& xml) {
    StoreReply r;
    r.status = status;
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + xml;
    r.Set("Content-Type", "application/xml");
    return r;
}

// Builds the error document. With a request it adds the request id, the Host header as HostId, and
// the bucket and key when set; extra_xml goes in just before the closing tag unescaped, so callers
// escape it themselves.
StoreReply QorStoreHandler::Error(const StoreError& err, const StoreRequest* req,
                                  const std::string& extra_xml) {
    std::string xml = "<Error><Code>" + XmlEscape(err.code) + "</Code><Message>" +
                      XmlEscape(err.message) + "</Message>";
    if (req) {
        // request_id is RandomHex output, so it is not escaped.
        xml += "<RequestId>" + req->request_id + "</RequestId><HostId>" +
               XmlEscape(req->Header("Host")) + "</HostId>";
        if (!req->bucket.empty()) xml += "<BucketName>" + XmlEscape(req->bucket) + "</BucketName>";
        if (!req->key.empty()) xml += "<Key>" + XmlEscape(req->key) + "</Key>";
    }
    xml += extra_xml + "</Error>";
    StoreReply r = Xml(err.status, xml);
    // error_code is kept apart from the body so Handle can log and journal it.
    r.error_code = err.code;
    return r;
}

// Used when no StoreRequest exists, so the body carries no RequestId, and the headers Handle would
// add are set here. The connection is closed because the stream position after unparseable input
// cannot be trusted.
StoreReply QorStoreHandler::BadRequest(const std::string& code, const std::string& message) {
    StoreReply r = Error(StoreError::Make(400, code, message), nullptr);
    r.close = true;
    r.Set("x-qor-request-id", RandomHex(12));
    // No request was timed, so server time is reported as zero.
    r.Set("x-qor-server-time", "0");
    r.Set("Date", HttpDate(store_.Now()));
    return r;
}

// Resolves bucket and key. With Host "photos.example.com" and endpoint "example.com", the bucket
// is "photos" and the key is the whole path after the first slash. With Host "example.com" and
// path "/photos/a/b.txt", the bucket is "photos" and the key "a/b.txt". Path "/" leaves both
// empty, a service-level request.
StoreError QorStoreHandler::Address(StoreRequest& req) {
    if (req.path.empty() || req.path[0] != '/') {
        return StoreError::Make(400, "InvalidURI", "The request path must start with a slash.");
    }
    std::string host = HostName(req.Header("Host"));
    bool path_style = true;
    std::string vbucket;
    bool matched = false;
    std::vector<std::string> endpoints = options_.endpoints;
    endpoints.insert(endpoints.end(), {options_.host, "localhost", "127.0.0.1"});
    for (const auto& ep_raw : endpoints) {
        std::string ep = HostName(ep_raw);
        if (host == ep) {
            matched = true;
            break;
        }
        // A suffix match needs a dot right before the endpoint and at least one character before
        // the dot, so "xexample.com" does not match "example.com".
        if (host.size() > ep.size() + 1 &&
            host.compare(host.size() - ep.size(), ep.size(), ep) == 0 &&
            host[host.size() - ep.size() - 1] == '.') {
            matched = true;
            path_style = false;
            vbucket = host.substr(0, host.size() - ep.size() - 1);
            break;
        }
    }
    // An unknown domain name falls back to virtual-host style with its first label as the bucket,
    // e.g. "b1.other.test" gives bucket "b1".
    if (!matched && !host.empty() && host != "localhost" && !IsIpLiteral(host)) {
        size_t dot = host.find('.');
        if (dot != std::string::npos && dot > 0) {
            path_style = false;
            vbucket = host.substr(0, dot);
        }
    }
    std::string raw_bucket;
    std::string raw_key;
    if (path_style) {
        std::string p = req.path.substr(1);
        size_t slash = p.find('/');
        raw_bucket = p.substr(0, slash);
        // "/bucket" without a second slash leaves the key empty, which Dispatch treats as a bucket
        // request.
        if (slash != std::string::npos) raw_key = p.substr(slash + 1);
    } else {
        raw_bucket = vbucket;
        raw_key = req.path.substr(1);
    }
    auto bucket = PercentDecode(raw_bucket, false);
    auto key = PercentDecode(raw_key, false);
    // Either part failing to decode rejects the whole request; req is left unchanged in that case.
    if (!bucket || !key) {
        return StoreError::Make(400, "InvalidURI", "The request path has a malformed escape.");
    }
    req.bucket = std::move(*bucket);
    req.key = std::move(*key);
    return {};
}

// Checks the Authorization header against the credential store. string_to_sign is filled only once
// the credential and token checks pass, and Dispatch echoes it on a signature mismatch.
StoreError QorStoreHandler::Authenticate(const StoreRequest& req, std::string* string_to_sign) {
    const std::string* auth = req.FindHeader("Authorization");
    if (!auth) return StoreError::Make(403, "AccessDenied", "The request is not signed.");
    std::string id;
    std::string signature;
    if (!ParseAuthorization(*auth, &id, &signature)) {
        return StoreError::Make(400, "InvalidArgument", "The Authorization header is malformed.");
    }
    auto cred = credentials_.Find(id);
    if (!cred) {
        return StoreError::Make(403, "InvalidAccessKeyId",
                                "The access key id does not exist in our records.");
    }
    const std::string* token = req.FindHeader("x-qor-security-token");
    // The token is checked whenever either side has one: a credential with a token needs a
    // matching header, and a header sent for a credential without a token is rejected.
    if (!cred->security_token.empty() || token) {
        // CRYPTO_memcmp runs in time independent of where the bytes differ; the lengths are
        // compared first because it needs equal sizes.
        if (!token || cred->security_token.empty() ||
            token->size() != cred->security_token.size() ||
            CRYPTO_memcmp(token->data(), cred->security_token.data(), token->size()) != 0) {
            return StoreError::Make(403, "InvalidSecurityToken",
                                    "The security token does not match the access key id.");
        }
        // expires_ms of 0 means no expiry; otherwise the credential is refused from that store
        // time on.
        if (cred->expires_ms != 0 && store_.Now() >= cred->expires_ms) {
            return StoreError::Make(403, "SecurityTokenExpired", "The security token has expired.");
        }
    }
    StringToSignParts parts;
    parts.method = req.method;
    parts.content_md5 = req.Header("Content-MD5");
    parts.content_type = req.Header("Content-Type");
    parts.date = req.Header("Date");
    for (const auto& [n, v] : req.headers) {
        // Only headers whose names start with lowercase "x-qor-" are signed; the prefix compare is
        // case-sensitive.
        if (n.compare(0, 6, "x-qor-") == 0) parts.qor_headers.emplace_back(n, v);
    }
    // A bucket request signs "/bucket/" with the empty key after the slash.
    parts.resource = req.bucket.empty() ? "/" : "/" + req.bucket + "/" + req.key;
    parts.sub_resources = CanonicalSubResources(req.query);
    *string_to_sign = BuildStringToSign(parts);
    std::string expected = HmacSha1Base64(cred->secret, *string_to_sign);
    // An empty HMAC result is refused outright, so an empty signature cannot match it.
    if (expected.empty() || expected.size() != signature.size() ||
        CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0) {
        // The token is a credential: it never goes back in the error text.
        if (token) {
            size_t pos = string_to_sign->find("x-qor-security-token:");
            if (pos != std::string::npos) {
                // 21 is the length of "x-qor-security-token:", so only the value after the colon
                // is replaced.
                size_t start = pos + 21;
                size_t end = string_to_sign->find('\n', start);
                string_to_sign->replace(start, end - start, "***");
            }
        }
        return StoreError::Make(403, "SignatureDoesNotMatch",
                                "The request signature we calculated does not match the "
                                "signature you provided.");
    }
    return {};
}

// Runs the whole request life cycle. Every request, even one that fails addressing or gets an
// injected fault, is journaled and logged before the reply returns.
StoreReply QorStoreHandler::Handle(StoreRequest& req, StoreRequestBody& body) {
    auto start = std::chrono::steady_clock::now();
    req.request_id = RandomHex(12);
    JournalEntry entry;
    entry.method = req.method;
    entry.target = req.target;
    // Method, target and headers are copied before Address runs, so the journal keeps them even
    // when addressing fails.
    entry.headers = req.headers;
    StoreReply reply;
    StoreError addressed = Address(req);
    entry.bucket = req.bucket;
    entry.key = req.key;
    entry.query = req.query;
    if (!addressed.ok()) {
        reply = Error(addressed, &req);
    } else {
        // Faults are matched on the addressed bucket and key, so a request that fails addressing
        // never takes one.
        auto fault = controls_.Take(req.method, req.bucket, req.key, req.query);
        if (fault && fault->delay_ms > 0) {
            // The delay applies even when the fault has no status, so a test can slow a request
            // that then runs normally.
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
        }
        if (fault && fault->status != 0) {
            entry.injected = true;
            std::string code = fault->error_code.empty() ? "InjectedFault" : fault->error_code;
            reply = Error(StoreError::Make(fault->status, code, "Injected by the test."), &req);
            // A custom fault body replaces the XML but keeps the XML Content-Type that Error set.
            if (!fault->body.empty()) reply.body = fault->body;
        } else {
            reply = Dispatch(req, body, entry);
        }
    }
    // Unread body bytes would be parsed as the next request, so the connection is closed instead.
    if (req.has_body && !body.consumed()) reply.close = true;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    reply.Set("x-qor-request-id", req.request_id);
    // Measured after dispatch and any injected delay, in whole milliseconds.
    reply.Set("x-qor-server-time", std::to_string(elapsed));
    reply.Set("Date", HttpDate(store_.Now()));
    entry.status = reply.status;
    entry.error_code = reply.error_code;
    entry.request_id = req.request_id;
    entry.body_bytes = body.bytes_read();
    // The security-token value is masked before the target reaches the log.
    StoreLog(2, req.method + " " + MaskedTarget(req.target) + " " + std::to_string(reply.status) +
                    " " + Reason(reply.status) +
                    (reply.error_code.empty() ? "" : " " + reply.error_code));
    // The entry is moved, so it must not be used after this call.
    controls_.Record(std::move(entry));
    return reply;
}

// Authentication runs before the bucket and key are validated, so an unsigned request gets 403
// even with a bad bucket name.
StoreReply QorStoreHandler::Dispatch(StoreRequest& req, StoreRequestBody& body,
                                     JournalEntry& entry) {
    std::string string_to_sign;
    if (auto err = Authenticate(req, &string_to_sign); !err.ok()) {
        std::string extra;
        if (err.code == "SignatureDoesNotMatch") {
            // The computed string to sign is returned so a client can compare it with its own;
            // Authenticate has already masked the token in it.
            extra = "<StringToSign>" + XmlEscape(string_to_sign) + "</StringToSign>";
        }
        return Error(err, &req, extra);
    }
    if (req.bucket.empty()) {
        // Only GET is served at the service level, as a bucket listing.
        if (req.method == "GET") return ListBuckets();
        return Error(StoreError::Make(405, "MethodNotAllowed", "Not allowed on the service."),
                     &req);
    }
    if (!ObjectStore::ValidBucketName(req.bucket)) {
        return Error(StoreError::Make(400, "InvalidBucketName", "The bucket name is not valid."),
                     &req);
    }
    const std::string& m = req.method;
    if (req.key.empty()) {
        // Query flags are checked before the plain GET and POST forms, so "?uploads" and
        // "?versions" select their listings first.
        if (m == "GET" && req.HasQuery("uploads")) return ListUploads(req);
        if (m == "GET") return ListObjects(req, req.HasQuery("versions"));
        if (m == "POST" && req.HasQuery("delete")) return DeleteMultiple(req, body, entry);
        if (m == "POST" && req.HasQuery("copy")) return BatchCopy(req, body, entry);
        if (m == "PUT" || m == "HEAD") {
            StoreError err =
                m == "PUT" ? store_.CreateBucket(req.bucket) : store_.CheckBucket(req.bucket);
            if (!err.ok()) {
                StoreReply e = Error(err, &req);
                // A HEAD reply has no body, but the error length is still announced as its
                // Content-Length.
                if (m == "HEAD") {
                    e.head_length = static_cast<int64_t>(e.body.size());
                    e.body.clear();
                }
                return e;
            }
            // A default StoreReply is 200 with no body.
            return StoreReply();
        }
        return Error(StoreError::Make(405, "MethodNotAllowed", "Not allowed on a bucket."), &req);
    }
    if (!ObjectStore::ValidKey(req.key)) {
        return Error(StoreError::Make(400, "InvalidObjectName",
                                      "Keys must be 1 to 1024 bytes without NUL bytes or \"..\"."),
                     &req);
    }
    if (m == "GET") return GetObject(req, false);
    if (m == "HEAD") return GetObject(req, true);
    if (m == "PUT") {
        if (req.HasQuery("uploadId") || req.HasQuery("partNumber")) {
            // A part request with x-qor-copy-source copies a range from another object; otherwise
            // the part comes from the body.
            return req.FindHeader("x-qor-copy-source") ? CopyPart(req) : UploadPart(req, body);
        }
        // "?symlink" is checked before copy, so a PUT carrying both creates a link.
        if (req.HasQuery("symlink")) return SymlinkObject(req);
        if (req.FindHeader("x-qor-copy-source")) return CopyObject(req);
        return PutObject(req, body);
    }
    if (m == "POST") {
        if (req.HasQuery("uploads")) return InitiateUpload(req);
        if (req.HasQuery("uploadId")) return CompleteUpload(req, body, entry);
        if (req.HasQuery("restore")) return RestoreObject(req);
        return Error(StoreError::Make(501, "NotImplemented", "This POST is not implemented."),
                     &req);
    }
    if (m == "DELETE") {
        if (req.HasQuery("uploadId")) return AbortUpload(req);
        return DeleteObject(req);
    }
    return Error(StoreError::Make(405, "MethodNotAllowed", "The method is not allowed."), &req);
}

// Appends the object's headers. Set appends rather than replaces, so each header here must be set
// only once per reply.
void QorStoreHandler::AddObjectHeaders(const ObjectMeta& meta, StoreReply* r) {
    r->Set("ETag", Quoted(meta.etag));
    r->Set("Last-Modified", HttpDate(meta.mtime_ms));
    r->Set("x-qor-storage-class", meta.storage_class);
    r->Set("x-qor-hash-crc64ecma", std::to_string(meta.crc64));
    // A '-' in the ETag marks an object assembled by multipart upload.
    r->Set("x-qor-object-type", meta.etag.find('-') != std::string::npos ? "Multipart" : "Normal");
    for (const auto& [n, v] : meta.user_meta) r->Set(n, v);
    int restore = store_.RestoreState(meta);
    if (restore == 1) r->Set("x-qor-restore", "ongoing-request=\"true\"");
    // A finished restore reports its expiry one day (86400000 ms) after restore_ready_ms.
    if (restore == 2) {
        r->Set("x-qor-restore", "ongoing-request=\"false\", expiry-date=\"" +
                                    HttpDate(meta.restore_ready_ms + 86400000) + "\"");
    }
}

StoreReply QorStoreHandler::GetObject(const StoreRequest& req, bool head) {
    ObjectMeta meta;
    StoreReply r;
    // HEAD uses Head, which opens no file; the size goes out as head_length.
    if (head) {
        if (auto err = store_.Head(req.bucket, req.key, &meta); !err.ok()) {
            StoreReply e = Error(err, &req);
            e.head_length = static_cast<int64_t>(e.body.size());
            e.body.clear();
            return e;
        }
        // "?objectMeta" returns just the ETag, the modification date and the storage class, and no
        // Content-Type.
        if (req.HasQuery("objectMeta")) {
            r.Set("ETag", Quoted(meta.etag));
            r.Set("Last-Modified", HttpDate(meta.mtime_ms));
            r.Set("x-qor-storage-class", meta.storage_class);
        } else {
            AddObjectHeaders(meta, &r);
            r.Set("Content-Type",
                  meta.content_type.empty() ? "application/octet-stream" : meta.content_type);
        }
        r.head_length = meta.size;
        return r;
    }
    // Open fills meta and hands the file descriptor to the reply, which streams from it.
    if (auto err = store_.Open(req.bucket, req.key, &meta, &r.file); !err.ok()) {
        return Error(err, &req);
    }
    AddObjectHeaders(meta, &r);
    r.Set("Accept-Ranges", "bytes");
    std::string content_type =
        meta.content_type.empty() ? "application/octet-stream" : meta.content_type;
    static const std::pair<const char*, const char*> kOverrides[] = {
        {"response-content-type", "Content-Type"},
        {"response-content-language", "Content-Language"},
        {"response-expires", "Expires"},
        {"response-cache-control", "Cache-Control"},
        {"response-content-disposition", "Content-Disposition"},
        {"response-content-encoding", "Content-Encoding"},
    };
    for (const auto& [param, header] : kOverrides) {
        if (!req.HasQuery(param)) continue;
        // Content-Type is held back and set once after the loop, since a second Set would add a
        // duplicate header.
        if (std::string_view(header) == "Content-Type") {
            content_type = req.Query(param);
        } else {
            r.Set(header, req.Query(param));
        }
    }
    r.Set("Content-Type", content_type);
    r.file_offset = 0;
    r.file_length = meta.size;
    const std::string* range_text = req.FindHeader("Range");
    // Without a Range header, or with one ParseRange rejects, the whole object is sent with status
    // 200.
    if (!range_text) return r;
    auto range = ParseRange(*range_text);
    if (!range) return r;
    int64_t first = range->first;
    // Example for a 1000-byte object: "bytes=100-5000" clamps last to 999; "bytes=100-" also ends
    // at 999.
    int64_t last = range->last < 0 ? meta.size - 1 : std::min(range->last, meta.size - 1);
    if (range->suffix >= 0) {
        // "bytes=-200" on 1000 bytes gives 800-999; a suffix larger than the object starts at 0.
        first = std::max<int64_t>(0, meta.size - range->suffix);
        last = meta.size - 1;
        // A zero suffix selects no bytes, so first is pushed to the size to force 416.
        if (range->suffix == 0) first = meta.size;
    }
    // Also catches any range on an empty object, since first is at least 0 and the size is 0.
    if (first >= meta.size) {
        StoreReply e = Error(
            StoreError::Make(416, "InvalidRange", "The requested range is not satisfiable."), &req);
        e.Set("Content-Range", "bytes */" + std::to_string(meta.size));
        return e;
    }
    r.status = 206;
    r.file_offset = first;
    // Example: first 100, last 999 gives a length of 900 and "bytes 100-999/1000".
    r.file_length = last - first + 1;
    r.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                               std::to_string(meta.size));
    return r;
}

// User metadata names match "x-qor-meta-" without case and are stored lowercase; the size check
// needs at least one character after the prefix.
WriteAttributes QorStoreHandler::AttributesOf(const StoreRequest& req) {
    WriteAttributes a;
    a.content_type = req.Header("Content-Type");
    a.storage_class = req.Header("x-qor-storage-class");
    for (const auto& [n, v] : req.headers) {
        if (n.size() > 11 && strncasecmp(n.c_str(), "x-qor-meta-", 11) == 0) {
            std::string lower = n;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            a.user_meta.emplace_back(lower, v);
        }
    }
    return a;
}

StoreError QorStoreHandler::StreamBody(const StoreRequest& req, StoreRequestBody& body,
                                       ObjectWriter& writer) {
    // A request without a body still runs the digest check below, against the empty writer.
    if (req.has_body) {
        const int64_t limit = options_.max_object_bytes;
        StoreError err = body.Read([&](const char* data, size_t n) {
            // Checked before each chunk is written, so a chunked upload, whose size is unknown up
            // front, is stopped once it passes the limit.
            if (writer.size() + static_cast<int64_t>(n) > limit) {
                return StoreError::Make(400, "EntityTooLarge", "The body exceeds the size limit.");
            }
            return writer.Write(data, n);
        });
        if (!err.ok()) return err;
    }
    if (const std::string* content_md5 = req.FindHeader("Content-MD5")) {
        const std::string& raw = writer.Digest();
        // Content-MD5 must equal the Base64 of the writer's raw digest byte for byte; the
        // comparison is case-sensitive.
        if (Base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) !=
            *content_md5) {
            return StoreError::Make(400, "BadDigest",
                                    "The Content-MD5 you specified did not match what we "
                                    "received.");
        }
    }
    return {};
}

StoreReply QorStoreHandler::PutObject(const StoreRequest& req, StoreRequestBody& body) {
    // Catches an announced oversize body before anything is read; content_length is -1 for chunked
    // bodies, which StreamBody limits instead.
    if (req.content_length > options_.max_object_bytes) {
        return Error(StoreError::Make(400, "EntityTooLarge", "The body exceeds the size limit."),
                     &req);
    }
    WriteAttributes attrs = AttributesOf(req);
    if (!attrs.storage_class.empty() && !ValidStorageClass(attrs.storage_class)) {
        return Error(StoreError::Make(400, "InvalidStorageClass", "Unknown storage class."), &req);
    }
    bool forbid = IEquals(req.Header("x-qor-forbid-overwrite"), "true");
    // Checked before the body is read so a refused overwrite costs no upload; forbid is also
    // passed on to CommitWrite.
    if (forbid) {
        ObjectMeta existing;
        if (store_.Head(req.bucket, req.key, &existing).ok()) {
            return Error(StoreError::Make(409, "FileAlreadyExists", "The object already exists."),
                         &req);
        }
    }
    std::unique_ptr<ObjectWriter> writer;
    if (auto err = store_.BeginWrite(req.bucket, &writer); !err.ok()) return Error(err, &req);
    if (auto err = StreamBody(req, body, *writer); !err.ok()) return Error(err, &req);
    ObjectMeta meta;
    // The object becomes visible only on commit; an earlier error returns before CommitWrite runs.
    if (auto e = store_.CommitWrite(req.bucket, req.key, *writer, attrs, forbid, &meta); !e.ok()) {
        return Error(e, &req);
    }
    StoreReply r;
    r.Set("ETag", Quoted(meta.etag));
    r.Set("x-qor-hash-crc64ecma", std::to_string(meta.crc64));
    return r;
}

// Parses "/bucket/key" or "bucket/key", with an optional "?versionId=..." after it. Only "null" or
// no version is accepted, and only when versionId is the first query item. Example: "/src/a%2Fb"
// gives bucket "src" and key "a/b".
StoreError QorStoreHandler::ParseCopySource(const StoreRequest& req, std::string* bucket,
                                            std::string* key) {
    std::string src = req.Header("x-qor-copy-source");
    size_t q = src.find('?');
    std::string version;
    if (q != std::string::npos) {
        std::string rest = src.substr(q + 1);
        src.resize(q);
        if (rest.compare(0, 10, "versionId=") == 0) version = rest.substr(10);
    }
    if (!version.empty() && version != "null") {
        return StoreError::Make(404, "NoSuchVersion", "The specified version does not exist.");
    }
    if (!src.empty() && src[0] == '/') src.erase(0, 1);
    size_t slash = src.find('/');
    if (slash == std::string::npos) {
        return StoreError::Make(400, "InvalidArgument", "The copy source is malformed.");
    }
    auto b = PercentDecode(src.substr(0, slash), false);
    auto k = PercentDecode(src.substr(slash + 1), false);
    // The source bucket and key pass the same name rules as a request's own bucket and key.
    if (!b || !k || !ObjectStore::ValidBucketName(*b)) {
        return StoreError::Make(400, "InvalidArgument", "The copy source is malformed.");
    }
    if (!ObjectStore::ValidKey(*k)) {
        return StoreError::Make(400, "InvalidObjectName", "The copy source key is not valid.");
    }
    *bucket = std::move(*b);
    *key = std::move(*k);
    return {};
}

StoreReply QorStoreHandler::CopyObject(const StoreRequest& req) {
    std::string src_bucket;
    std::string src_key;
    if (auto err = ParseCopySource(req, &src_bucket, &src_key); !err.ok()) return Error(err, &req);
    // A versionId on the destination request is held to the same rule as the source version.
    std::string version = req.Query("versionId");
    if (!version.empty() && version != "null") {
        return Error(
            StoreError::Make(404, "NoSuchVersion", "The specified version does not exist."), &req);
    }
    std::string storage_class = req.Header("x-qor-storage-class");
    if (!storage_class.empty() && !ValidStorageClass(storage_class)) {
        return Error(StoreError::Make(400, "InvalidStorageClass", "Unknown storage class."), &req);
    }
    bool forbid = IEquals(req.Header("x-qor-forbid-overwrite"), "true");
    ObjectMeta meta;
    if (auto err =
            store_.Copy(src_bucket, src_key, req.bucket, req.key, storage_class, forbid, &meta);
        !err.ok()) {
        return Error(err, &req);
    }
    StoreReply r = Xml(200, "<CopyObjectResult><ETag>" + XmlEscape(Quoted(meta.etag)) +
                                "</ETag><LastModified>" + IsoDate(meta.mtime_ms) +
                                "</LastModified></CopyObjectResult>");
    r.Set("ETag", Quoted(meta.etag));
    r.Set("Last-Modified", HttpDate(meta.mtime_ms));
    r.Set("x-qor-hash-crc64ecma", std::to_string(meta.crc64));
    // Of the user metadata, only the CRC32 entry is echoed as a header.
    for (const auto& [n, v] : meta.user_meta) {
        if (n == "x-qor-meta-hash-crc32ecma") r.Set(n, v);
    }
    return r;
}

StoreReply QorStoreHandler::DeleteObject(const StoreRequest& req) {
    std::string version = req.Query("versionId");
    if (!version.empty() && version != "null") {
        return Error(
            StoreError::Make(404, "NoSuchVersion", "The specified version does not exist."), &req);
    }
    if (auto err = store_.Delete(req.bucket, req.key); !err.ok()) return Error(err, &req);
    StoreReply r;
    // A successful delete replies 204 with no body.
    r.status = 204;
    return r;
}

StoreReply QorStoreHandler::RestoreObject(const StoreRequest& req) {
    bool started = false;
    if (auto err = store_.Restore(req.bucket, req.key, &started); !err.ok()) {
        return Error(err, &req);
    }
    StoreReply r;
    // 202 when this call started a restore, 200 otherwise.
    r.status = started ? 202 : 200;
    return r;
}

StoreReply QorStoreHandler::SymlinkObject(const StoreRequest& req) {
    const std::string* target = req.FindHeader("x-qor-symlink-target");
    if (!target || target->empty()) {
        return Error(StoreError::Make(400, "InvalidArgument", "The link target is missing."), &req);
    }
    // The target header is percent-decoded before the store sees it; an empty or missing header is
    // refused first.
    auto decoded = PercentDecode(*target, false);
    if (!decoded) {
        return Error(StoreError::Make(400, "InvalidArgument", "The link target is malformed."),
                     &req);
    }
    ObjectMeta meta;
    if (auto err = store_.Symlink(req.bucket, req.key, *decoded, &meta); !err.ok()) {
        return Error(err, &req);
    }
    StoreReply r;
    r.Set("ETag", Quoted(meta.etag));
    return r;
}

}  // namespace kestrun::testing
