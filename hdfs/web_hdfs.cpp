/*
 * Talks WebHDFS over libcurl. perform runs one HTTP exchange on a pooled curl handle; askNameNode
 * sends a request to the configured name nodes in turn, starting at the last one that answered;
 * redirectTarget and callRedirected follow a name node's redirect to a data node by hand. Remote
 * errors arrive as JSON RemoteException bodies, and ThrowRemote turns them into typed exceptions.
 * A streamed upload runs perform on a background thread whose read callback drains a bounded queue
 * of blocks filled by Upload::write; finish ends the body and waits for the answer. Only GET
 * requests are ever sent a second time.
 */
#include "hdfs/web_hdfs.h"

#include <curl/curl.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "hdfs/config.h"
#include "hdfs/exception.h"
#include "hdfs/log.h"

namespace Hdfs {
namespace {

// call_once makes curl_global_init run a single time, even when several threads make their first
// handle at once; it has to run before curl_easy_init.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-exchange state the curl callbacks work on.
struct Transfer {
    // Receives the reply body when there is no sink or the reply is an error, so error JSON stays
    // available to ThrowRemote.
    std::string* out = nullptr;
    const WebHdfs::Sink* sink = nullptr;
    bool error = false;  // error replies always go to `out`
    // The whole request body and how many of its bytes curl has taken so far; unused when stream
    // is set.
    const std::string* body = nullptr;
    size_t sent = 0;
    // When set, OnRead asks it for each piece of a body whose length is not known in advance.
    const std::function<size_t(char*, size_t)>* stream = nullptr;
    // The Location header of the latest reply, cleared at each new status line.
    std::string location;
};

// Returning the full size tells curl every byte was taken. A set sink sees only bodies of replies
// below 300, so a data node's error body always lands in out.
size_t OnWrite(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    if (t->sink && *t->sink && !t->error) {
        (*t->sink)(data, size * n);
    } else {
        t->out->append(data, size * n);
    }
    return size * n;
}

// Copies the next part of the whole body and returns 0 once sent reaches its size, which ends the
// upload. Example: a 10-byte body with 16 bytes of room gives 10, then 0.
size_t OnRead(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    if (t->stream) return (*t->stream)(data, size * n);
    size_t left = t->body->size() - t->sent;
    size_t take = std::min(left, size * n);
    std::memcpy(data, t->body->data() + t->sent, take);
    t->sent += take;
    return take;
}

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    std::string_view line(data, size * n);
    // curl passes the headers of every reply in an exchange, one line per call; each status line
    // starts a new reply, so state from an earlier reply is dropped.
    if (line.starts_with("HTTP/")) {
        t->location.clear();
        long code = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos)
            code = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        t->error = code >= 300;
    }
    constexpr std::string_view kLoc = "location:";
    if (line.size() > kLoc.size()) {
        std::string head(line.substr(0, kLoc.size()));
        // Header names are case-insensitive, so the name part is lower-cased before the
        // comparison.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == kLoc) {
            std::string_view v = line.substr(kLoc.size());
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
                v.remove_suffix(1);
            t->location = std::string(v);
        }
    }
    return size * n;
}

// What went wrong with an exchange with a name node, in words: whether it could not be reached,
// stayed silent, or answered with something unusable, and what was wrong with the answer.
std::string NameNodeFailure(const std::string& nameNode, CURLcode code, const std::string& error) {
    const std::string nn = "name node " + nameNode;
    // Each case says what the curl code shows about the exchange; codes not listed get the general
    // wording.
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return "cannot reach " + nn + ": " + error;
        case CURLE_OPERATION_TIMEDOUT:
            return nn + " did not answer in time: " + error;
        case CURLE_GOT_NOTHING:
            return nn + " closed the connection without a reply: " + error;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_HTTP2:
            return nn + " answered with something that is not a valid HTTP reply: " + error;
        case CURLE_PARTIAL_FILE:
            return nn + " sent a reply body shorter than the length it declared: " + error;
        case CURLE_BAD_CONTENT_ENCODING:
            return nn + " sent a reply body in a broken encoding: " + error;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FILESIZE_EXCEEDED:
            // curl reports a header above its limit as "out of memory".
            return nn +
                   " sent a reply too large to accept (an oversized header or length): " + error;
        case CURLE_RECV_ERROR:
            return nn +
                   " sent a reply that could not be read to its end (a broken chunk or a "
                   "dropped connection): " +
                   error;
        case CURLE_SEND_ERROR:
            return "the request could not be sent to " + nn + ": " + error;
        default:
            return "the exchange with " + nn + " failed: " + error;
    }
}

// Failures after which the request cannot have reached the server.
bool NothingSent(CURLcode code, CURL* h) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        // A TLS handshake failure happens before any request bytes go out.
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            // A connect time of 0 means the connection never completed, so the time-out struck
            // before the request could be written.
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
            return connected == 0;
        }
        default:
            return false;
    }
}

}  // namespace

struct WebHdfs::Request {
    const char* method = "GET";
    std::string url;
    const std::string* body = nullptr;            // a whole body (PUT, POST)
    std::function<size_t(char*, size_t)> stream;  // a body written while it runs
    // When set, success bodies go to this callback instead of Result::body.
    const Sink* sink = nullptr;
};

struct WebHdfs::Result {
    CURLcode code = CURLE_OK;
    bool sent = true;  // false: the failure came before anything reached the server
    std::string error;
    // Filled only when code is CURLE_OK; a failed exchange leaves 0.
    long status = 0;
    std::string body;
    std::string location;
};

// Idle curl handles of one connection. A handle keeps its open connections across
// curl_easy_reset, so taking one from here reuses them.
class WebHdfs::HandlePool {
  public:
    // Only idle handles are cleaned up here; a handle becomes idle again only through give.
    ~HandlePool() {
        for (CURL* h : idle_) curl_easy_cleanup(h);
    }
    // The lock covers the list alone. A new handle is made outside it and may be null, which
    // perform turns into CURLE_FAILED_INIT.
    CURL* take() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        GlobalInit();
        return curl_easy_init();
    }
    void give(CURL* h) {
        // Reset clears every option, including pointers into the finished exchange's locals, but
        // keeps the handle's connections; it runs before the lock is taken.
        curl_easy_reset(h);
        std::lock_guard<std::mutex> lock(mu_);
        // At most 16 handles wait idle; any more are closed along with their connections.
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }

  private:
    static constexpr size_t kMaxIdle = 16;
    std::mutex mu_;
    std::vector<CURL*> idle_;
};

WebHdfs::Result WebHdfs::perform(const Request& req) const {
    Result r;
    // A pooled handle may carry an open connection from an earlier exchange.
    CURL* h = handles_->take();
    if (!h) {
        r.code = CURLE_FAILED_INIT;
        r.sent = false;
        r.error = "cannot create a curl handle";
        return r;
    }
    // The lease gives the handle back to the pool on every return path.
    std::unique_ptr<CURL, std::function<void(CURL*)>> lease(h,
                                                            [this](CURL* c) { handles_->give(c); });
    Transfer t;
    t.out = &r.body;
    t.sink = req.sink;
    // curl writes its detailed message here; if the buffer stays empty, the code's generic text is
    // used below.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // The connect phase waits at most 10 s, even with a larger time-out: 60000 ms gives 10000, and
    // 300 ms gives 300.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs_, 10000L));
    if (req.stream) {
        // A streamed body may run for as long as the writer keeps it fed: no limit on the
        // whole exchange, but a stalled one (no progress for the time-out) fails.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Counted in whole seconds, at least 1: a 60000 ms time-out aborts after 60 s below 1 byte
        // per second, and 400 ms rounds up to 1 s.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeoutMs_ / 1000));
    } else {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs_);
    }
    // curl does not follow redirects, so redirectTarget checks the Location and callRedirected can
    // refuse its host before anything goes to the data node.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Only http and https URLs are accepted, including a redirect target taken from a reply.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (kerberos_) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_NEGOTIATE);
        // Negotiate with an empty user and password makes curl use the Kerberos credentials the
        // process already holds, in place of user.name.
        curl_easy_setopt(h, CURLOPT_USERPWD, ":");
    }
    std::string m(req.method);
    // Only a GET may go over a kept connection: curl silently sends a request again when a
    // reused connection turns out to be closed, which must not happen to a change.
    if (m != "GET") curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    auto addHeader = [&](const char* line) {
        // curl_slist_append returns the new head of the list, which the holder takes over.
        headers.reset(curl_slist_append(headers.release(), line));
    };
    if (m == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "PUT" || m == "POST") {
        // Static, so the pointer stays valid for the whole exchange when no body is given.
        static const std::string kEmpty;
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        if (req.stream) {
            t.stream = &req.stream;
            // curl asks the read callback for up to 512 KiB at a time.
            curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
            // A streamed body's length is not known, so it is sent in chunks.
            addHeader("Transfer-Encoding: chunked");
        } else {
            t.body = req.body ? req.body : &kEmpty;
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
        }
        // CURLOPT_UPLOAD alone sends a PUT, so POST is set as a custom method on top of it.
        if (m == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
        addHeader("Content-Type: application/octet-stream");
        // An empty Expect header keeps curl from waiting for a 100 Continue before it sends the
        // body.
        addHeader("Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    } else {
        // Other methods, such as DELETE, go without a body.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method);
    }
    r.code = curl_easy_perform(h);
    if (r.code != CURLE_OK) {
        // sent stays true unless the failure surely came before the request was written; that
        // decides whether a change may go to another node.
        r.sent = !NothingSent(r.code, h);
        r.error = errbuf[0] ? errbuf : curl_easy_strerror(r.code);
        return r;
    }
    // Status and Location come only from a finished exchange, and because OnHeader clears location
    // at each status line, it holds the final reply's header.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.location = std::move(t.location);
    return r;
}

namespace {

// The RemoteException's exception name, or "" when the body is not one.
bool ParseRemote(const std::string& body, std::string* name, std::string* message) {
    // True only when the body parses to a JSON object holding a RemoteException object. exception
    // and message are copied only when they are strings, so callers start them empty.
    rapidjson::Document doc;
    doc.Parse(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    auto it = doc.FindMember("RemoteException");
    if (it == doc.MemberEnd() || !it->value.IsObject()) return false;
    const auto& re = it->value;
    if (re.HasMember("exception") && re["exception"].IsString())
        *name = re["exception"].GetString();
    if (re.HasMember("message") && re["message"].IsString()) *message = re["message"].GetString();
    return true;
}

// A standby answer is an error status whose RemoteException names StandbyException; any other
// reply counts as a real answer from that node.
bool IsStandby(long status, const std::string& body) {
    if (status < 400) return false;
    std::string name, message;
    return ParseRemote(body, &name, &message) && name == "StandbyException";
}

}  // namespace

void ThrowRemote(long status, const std::string& body) {
    std::string name, message;
    // A body that is not a RemoteException leaves only the HTTP status to report.
    if (!ParseRemote(body, &name, &message)) {
        throw HdfsIOException("WebHDFS request failed with HTTP status " + std::to_string(status));
    }
    if (name == "FileNotFoundException") throw FileNotFoundException(message);
    if (name == "AccessControlException") throw AccessControlException(message);
    if (name == "FileAlreadyExistsException") throw FileAlreadyExistsException(message);
    if (name == "AlreadyBeingCreatedException") throw AlreadyBeingCreatedException(message);
    if (name == "StandbyException") throw NameNodeStandbyException(message);
    if (name == "UnsupportedOperationException") throw UnsupportedOperationException(message);
    // Other names, such as SafeModeException, become HdfsIOException with the remote message, or
    // with the exception name when the message is empty.
    throw HdfsIOException(message.empty() ? name : message);
}

// The time-out defaults to 60000 ms and drives the connect, whole-exchange, stall and idle limits
// below.
WebHdfs::WebHdfs(const Config& conf, std::string authority, std::string user, std::string token)
    : nameNodes_(conf.nameNodes(authority)),
      user_(std::move(user)),
      token_(std::move(token)),
      timeoutMs_(static_cast<long>(conf.getInt64("dfs.webhdfs.timeout.ms", 60000))),
      kerberos_(conf.getString("hadoop.security.authentication") == "kerberos"),
      handles_(std::make_unique<HandlePool>()) {
    // Kerberos support is checked at construction, so a libcurl without SPNEGO and GSS-API fails
    // here rather than on each request.
    if (kerberos_) {
        curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        if (!(v->features & CURL_VERSION_SPNEGO) || !(v->features & CURL_VERSION_GSSAPI)) {
            throw HdfsIOException(
                "Kerberos authentication needs libcurl with GSS-API (SPNEGO) support, which the "
                "installed libcurl lacks");
        }
    }
}

WebHdfs::~WebHdfs() = default;

// Keeps letters, digits and - _ . ~ and writes every other byte as %XX in upper-case hex, so '/'
// becomes %2F, a space %20 and '%' itself %25.
std::string WebHdfs::encode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Each segment between slashes is encoded on its own, so the slashes stay separators: "/we ird/a"
// becomes "/we%20ird/a", "/" stays "/" and a trailing slash is kept. A relative or empty path, or
// any ".." segment, raises InvalidParameter.
std::string WebHdfs::encodePath(const std::string& path) {
    if (path.empty() || path[0] != '/') throw InvalidParameter("Invalid path: " + path);
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i + 1);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i + 1, j - i - 1);
        if (part == "..") throw InvalidParameter("Invalid path: " + path);
        out += '/';
        out += encode(part);
        i = j;
    }
    return out;
}

std::string WebHdfs::url(const std::string& nameNode, const std::string& path,
                         const std::string& op, const Params& params) const {
    // A delegation token replaces user.name; without a token the user goes as user.name unless
    // Kerberos names the caller.
    std::string u = "http://" + nameNode + "/webhdfs/v1" + encodePath(path) + "?op=" + op;
    if (!token_.empty()) {
        u += "&delegation=" + encode(token_);
    } else if (!user_.empty() && !kerberos_) {
        u += "&user.name=" + encode(user_);
    }
    // Keys and values are encoded, so a value cannot add parameters of its own.
    for (const auto& [k, v] : params) u += "&" + encode(k) + "=" + encode(v);
    return u;
}

WebHdfs::Reply WebHdfs::askNameNode(const char* method, const std::string& path,
                                    const std::string& op, const Params& params,
                                    std::string* location) const {
    // The result is discarded: this call only raises on a bad path before any node is asked.
    encodePath(path);  // refuse a bad path before anything is sent
    // Only GET is treated as repeatable; any other method is a change that a broken exchange may
    // already have applied.
    const bool idempotent = std::string_view(method) == "GET";
    // Starts at the node that last gave a real answer: with three nodes and active_ at 2, the
    // order is 2, 0, 1.
    size_t start = active_.load();
    bool standby = false;
    std::string lastError;
    for (size_t k = 0; k < nameNodes_.size(); ++k) {
        size_t idx = (start + k) % nameNodes_.size();
        HDFS_VLOG(1) << method << " " << op << " " << path << " on " << nameNodes_[idx];
        Request req;
        req.method = method;
        req.url = url(nameNodes_[idx], path, op, params);
        Result r = perform(req);
        if (r.code != CURLE_OK) {
            lastError = NameNodeFailure(nameNodes_[idx], r.code, r.error);
            HDFS_LOG(WARNING) << lastError;
            if (!idempotent && r.sent) {
                // The name node may have applied the change before the exchange broke: asking
                // the next one could apply it twice.
                throw HdfsNetworkException(op + " of " + path + " failed on name node " +
                                           nameNodes_[idx] + " (" + r.error +
                                           "); not retried, it may have been applied");
            }
            // A failure with nothing sent, or any failure of a GET, moves on to the next node.
            continue;
        }
        // A standby node did not act on the request, so even a change may go to the next node.
        if (IsStandby(r.status, r.body)) {
            standby = true;
            lastError = "name node " + nameNodes_[idx] + " is in standby state";
            continue;
        }
        // Any node that answers other than standby becomes the first one asked next time, even
        // when its answer is an error.
        active_.store(idx);
        // An error status raises the typed remote exception and is never retried.
        if (r.status >= 400) ThrowRemote(r.status, r.body);
        if (location) *location = std::move(r.location);
        return Reply{r.status, std::move(r.body)};
    }
    // If any node was standby and none answered, the standby type is raised with the last error
    // text. Otherwise the network type is raised, or "no name node configured" for an empty list.
    if (standby) throw NameNodeStandbyException(lastError);
    throw HdfsNetworkException(lastError.empty() ? "no name node configured" : lastError);
}

WebHdfs::Reply WebHdfs::call(const char* method, const std::string& path, const std::string& op,
                             const Params& params) const {
    return askNameNode(method, path, op, params, nullptr);
}

int64_t WebHdfs::fileLength(const std::string& path) const {
    // The length comes from the name node's status reply; a reply without FileStatus.length as a
    // 64-bit integer raises instead of reading as 0.
    Reply r = call("GET", path, "GETFILESTATUS", {});
    rapidjson::Document doc;
    doc.Parse(r.body.data(), r.body.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("FileStatus") ||
        !doc["FileStatus"].IsObject() || !doc["FileStatus"].HasMember("length") ||
        !doc["FileStatus"]["length"].IsInt64()) {
        throw HdfsIOException("malformed WebHDFS reply to GETFILESTATUS of " + path);
    }
    return doc["FileStatus"]["length"].GetInt64();
}

std::string WebHdfs::redirectTarget(const char* method, const std::string& path,
                                    const std::string& op, const Params& params) const {
    std::string location;
    Reply r = askNameNode(method, path, op, params, &location);
    // Only 302, 303 and 307 count as a redirect; a 200 or any other status raises here.
    if (r.status != 307 && r.status != 302 && r.status != 303) {
        throw HdfsIOException(op + " of " + path + ": the name node answered HTTP " +
                              std::to_string(r.status) + " instead of a redirect");
    }
    // A Location that is not an absolute http or https URL raises before anything is sent to it.
    if (!(location.starts_with("http://") || location.starts_with("https://"))) {
        throw HdfsIOException(op + " of " + path + ": bad data-node redirect");
    }
    return location;
}

namespace {

// The data node's answer, or the exception of its failure. A data-node request is never sent
// again: it may have been applied.
WebHdfs::Reply DataNodeReply(CURLcode code, const std::string& error, long status, std::string body,
                             const std::string& what) {
    // Any transfer failure raises without a retry, whether or not the request got through.
    if (code != CURLE_OK) {
        throw HdfsNetworkException(what + " failed at the data node: " + error);
    }
    if (status >= 400) ThrowRemote(status, body);
    return WebHdfs::Reply{status, std::move(body)};
}

}  // namespace

WebHdfs::Reply WebHdfs::callRedirected(const char* method, const std::string& path,
                                       const std::string& op, const Params& params,
                                       const std::string* body, const Sink& sink,
                                       const std::string& scope) const {
    Request req;
    req.method = method;
    req.url = redirectTarget(method, path, op, params);
    if (!scope.empty()) {
        size_t from = req.url.find("://") + 3;
        size_t end = req.url.find_first_of(":/?", from);
        std::string host = req.url.substr(from, end == std::string::npos ? end : end - from);
        if (host != scope) {
            // A test matches the wording of this INFO line exactly.
            HDFS_LOG(INFO) << "Could not find a node to read block, scoped to " << scope
                           << ", 1 nodes , " << host;
            throw HdfsIOException(op + " of " + path + ": no data node on host " + scope);
        }
    }
    // body is null for a read; a set sink takes the data node's success body in pieces.
    req.body = body;
    req.sink = sink ? &sink : nullptr;
    Result d = perform(req);
    return DataNodeReply(d.code, d.error, d.status, std::move(d.body), op + " of " + path);
}

// ---- streamed uploads ----------------------------------------------------------------------

struct WebHdfs::Upload::State {
    // The writer blocks once 4 MiB wait unsent, so memory stays bounded however much is written.
    static constexpr size_t kCapacity = 4 << 20;  // bytes held for the request at most
    // Each write call is cut into blocks of at most 1 MiB.
    static constexpr size_t kBlock = 1 << 20;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> blocks;  // bytes not yet taken by curl; front() from `head` on
    std::vector<std::string> spare;  // emptied blocks, kept so their memory is reused
    // Offset in blocks.front() of the first byte not yet given to curl.
    size_t head = 0;
    // Bytes in blocks not yet given to curl: the sum of the block sizes less head.
    size_t pending = 0;
    bool finishing = false;  // the writer ended the body
    bool aborted = false;    // the writer abandoned the request
    bool idleEnded = false;  // the body ended on the idle limit
    bool done = false;       // the exchange is over and `result` holds its outcome
    // The body ends when no byte arrives for this long.
    std::chrono::milliseconds idle{0};
    // When curl last took bytes, or when the upload started; the idle limit counts from here.
    std::chrono::steady_clock::time_point lastData;
    // Valid once done is set.
    Result result;
    std::string what;
    // Runs perform for the whole exchange; finish or the destructor joins it.
    std::thread thread;

    // curl's read callback: the next bytes of the body, 0 at its end.
    size_t next(char* out, size_t room) {
        // Runs on the curl thread under mu and blocks there until bytes arrive, the body ends, the
        // request is aborted or the idle limit passes.
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            // CURL_READFUNC_ABORT makes curl fail the exchange, so the data node never sees a
            // complete body.
            if (aborted) return CURL_READFUNC_ABORT;
            if (pending > 0) {
                size_t n = 0;
                // Copies across block boundaries until room is full: with 512 KiB of room and 256
                // KiB left in the front block, it takes those 256 KiB and then 256 KiB of the next
                // block.
                while (n < room && !blocks.empty()) {
                    const std::string& b = blocks.front();
                    size_t take = std::min(room - n, b.size() - head);
                    std::memcpy(out + n, b.data() + head, take);
                    n += take;
                    head += take;
                    if (head == b.size()) {
                        // At most five emptied blocks are kept (kCapacity / kBlock is 4, and the
                        // test allows one more); any others are freed.
                        if (spare.size() <= kCapacity / kBlock) {
                            spare.push_back(std::move(blocks.front()));
                        }
                        blocks.pop_front();
                        head = 0;
                    }
                }
                pending -= n;
                // Taking bytes restarts the idle clock.
                lastData = std::chrono::steady_clock::now();
                // Wakes a writer waiting for pending to drop below kCapacity.
                cv.notify_all();
                return n;
            }
            // With finishing set and nothing pending, returning 0 ends the chunked body, and curl
            // then waits for the data node's answer.
            if (finishing) return 0;
            // A wake-up for new data, finishing or an abort loops back to handle it. Only a
            // time-out with still nothing to send ends the body, and it ends normally, so the data
            // node keeps what it got.
            if (cv.wait_until(lock, lastData + idle) == std::cv_status::timeout && pending == 0 &&
                !finishing && !aborted) {
                idleEnded = true;
                return 0;
            }
        }
    }

    // Raises the failure of a finished exchange.
    void check() {
        // A transfer failure or an error status raises through DataNodeReply; a success returns.
        if (result.code == CURLE_OK && result.status < 400) return;
        DataNodeReply(result.code, result.error, result.status, result.body, what);
    }
};

WebHdfs::Upload::Upload(const WebHdfs& web, std::string target, const char* method,
                        std::string what)
    : state_(std::make_shared<State>()) {
    state_->what = std::move(what);
    // The idle limit is a quarter of the time-out, at least 1 ms: 400 ms gives 100 ms, and the
    // 60000 ms default gives 15 s.
    state_->idle = std::chrono::milliseconds(std::max(1L, web.timeoutMs_ / 4));
    state_->lastData = std::chrono::steady_clock::now();
    // The thread holds its own reference to the state, which it writes after perform returns.
    auto st = state_;
    // web is captured by reference, so the WebHdfs must outlive this Upload; the destructor joins
    // the thread, so the thread ends before the Upload does.
    st->thread = std::thread([&web, st, target = std::move(target), method] {
        Request req;
        req.method = method;
        req.url = target;
        // curl's read callback calls next on this thread, feeding the request from the queue that
        // write fills.
        req.stream = [st](char* out, size_t room) { return st->next(out, room); };
        Result r = web.perform(req);
        std::lock_guard<std::mutex> lock(st->mu);
        st->result = std::move(r);
        st->done = true;
        st->cv.notify_all();
    });
}

WebHdfs::Upload::~Upload() {
    // After finish the thread is already joined, and nothing is left to stop.
    if (!state_->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // An exchange still running is aborted at its next read; one that has already ended is
        // left as it is.
        state_->aborted = !state_->done;
        state_->cv.notify_all();
    }
    state_->thread.join();
}

bool WebHdfs::Upload::write(const char* data, size_t size) {
    State& st = *state_;
    std::unique_lock<std::mutex> lock(st.mu);
    // A request that has ended takes no more bytes. After an idle end, once the answer is in,
    // check raises any data-node failure, and false says none of these bytes was queued; any other
    // early end raises.
    if (st.idleEnded || st.done) {
        st.cv.wait(lock, [&] { return st.done; });
        st.check();
        if (st.idleEnded) return false;
        throw HdfsIOException(st.what + ": the data node ended the request early");
    }
    while (size > 0) {
        // Waits for room, or for the exchange to end, which would leave the bytes with no reader.
        st.cv.wait(lock, [&] { return st.pending < State::kCapacity || st.done; });
        if (st.done) {
            st.check();
            throw HdfsIOException(st.what + ": the data node ended the request early");
        }
        // Takes at most one block and no more than the free room: with 3.5 MiB pending and 2 MiB
        // to write, 0.5 MiB goes now and the rest waits until curl drains more.
        size_t take = std::min({size, State::kBlock, State::kCapacity - st.pending});
        // A spare block's memory is reused when one is kept.
        if (st.spare.empty()) {
            st.blocks.emplace_back(data, take);
        } else {
            st.blocks.push_back(std::move(st.spare.back()));
            st.spare.pop_back();
            st.blocks.back().assign(data, take);
        }
        st.pending += take;
        data += take;
        size -= take;
        st.cv.notify_all();
    }
    return true;
}

void WebHdfs::Upload::finish() {
    State& st = *state_;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        // Setting finishing lets next return 0 once the queue is empty, which ends the body.
        st.finishing = true;
        st.cv.notify_all();
    }
    // The join waits for the data node's answer. The joinable test lets finish run again after a
    // first call, when it only repeats check.
    if (st.thread.joinable()) st.thread.join();
    st.check();
}

std::unique_ptr<WebHdfs::Upload> WebHdfs::startUpload(const char* method, const std::string& path,
                                                      const std::string& op,
                                                      const Params& params) const {
    // The name-node step runs here, in the caller's thread, so a refused or failed redirect raises
    // from startUpload before any thread starts.
    std::string target = redirectTarget(method, path, op, params);
    return std::unique_ptr<Upload>(
        new Upload(*this, std::move(target), method, op + " of " + path));
}

}  // namespace Hdfs
