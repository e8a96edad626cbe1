#include "hdfs/web_hdfs.h"

#include <curl/curl.h>
#include <rapidjson/document.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "hdfs/config.h"
#include "hdfs/exception.h"
#include "hdfs/log.h"

namespace Hdfs {
namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::string* out = nullptr;
    const std::function<void(const char*, size_t)>* sink = nullptr;
    bool error = false;  // error replies always go to `out`
    const std::string* body = nullptr;
    size_t sent = 0;
    std::string location;
};

size_t OnWrite(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    if (t->sink && *t->sink && !t->error) {
        (*t->sink)(data, size * n);
    } else {
        t->out->append(data, size * n);
    }
    return size * n;
}

size_t OnRead(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    size_t left = t->body->size() - t->sent;
    size_t take = std::min(left, size * n);
    std::memcpy(data, t->body->data() + t->sent, take);
    t->sent += take;
    return take;
}

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    std::string_view line(data, size * n);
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

struct CurlResult {
    CURLcode code = CURLE_OK;
    std::string error;
    long status = 0;
    std::string body;
    std::string location;
};

CurlResult Perform(const char* method, const std::string& url, const std::string* body,
                   const std::function<void(const char*, size_t)>* sink, long timeoutMs,
                   bool kerberos) {
    GlobalInit();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    CurlResult r;
    if (!curl) {
        r.code = CURLE_FAILED_INIT;
        r.error = "cannot create a curl handle";
        return r;
    }
    CURL* h = curl.get();
    Transfer t;
    t.out = &r.body;
    t.sink = sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 10000L));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (kerberos) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_NEGOTIATE);
        curl_easy_setopt(h, CURLOPT_USERPWD, ":");
    }
    struct curl_slist* headers = nullptr;
    std::string m(method);
    if (m == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "PUT" || m == "POST") {
        static const std::string kEmpty;
        t.body = body ? body : &kEmpty;
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
        if (m == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }
    r.code = curl_easy_perform(h);
    if (headers) curl_slist_free_all(headers);
    if (r.code != CURLE_OK) {
        r.error = errbuf[0] ? errbuf : curl_easy_strerror(r.code);
        return r;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.location = t.location;
    return r;
}

// The RemoteException's exception name, or "" when the body is not one.
bool ParseRemote(const std::string& body, std::string* name, std::string* message) {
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

bool IsStandby(long status, const std::string& body) {
    if (status < 400) return false;
    std::string name, message;
    return ParseRemote(body, &name, &message) && name == "StandbyException";
}

}  // namespace

void ThrowRemote(long status, const std::string& body) {
    std::string name, message;
    if (!ParseRemote(body, &name, &message)) {
        throw HdfsIOException("WebHDFS request failed with HTTP status " + std::to_string(status));
    }
    if (name == "FileNotFoundException") throw FileNotFoundException(message);
    if (name == "AccessControlException") throw AccessControlException(message);
    if (name == "FileAlreadyExistsException") throw FileAlreadyExistsException(message);
    if (name == "AlreadyBeingCreatedException") throw AlreadyBeingCreatedException(message);
    if (name == "StandbyException") throw NameNodeStandbyException(message);
    if (name == "UnsupportedOperationException") throw UnsupportedOperationException(message);
    throw HdfsIOException(message.empty() ? name : message);
}

WebHdfs::WebHdfs(const Config& conf, std::string authority, std::string user, std::string token)
    : nameNodes_(conf.nameNodes(authority)),
      user_(std::move(user)),
      token_(std::move(token)),
      timeoutMs_(static_cast<long>(conf.getInt64("dfs.webhdfs.timeout.ms", 60000))),
      writeChunk_(static_cast<size_t>(
          std::max(1LL, conf.getInt64("dfs.webhdfs.write.chunk.bytes", 8LL << 20)))),
      kerberos_(conf.getString("hadoop.security.authentication") == "kerberos") {
    if (kerberos_) {
        curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        if (!(v->features & CURL_VERSION_SPNEGO) || !(v->features & CURL_VERSION_GSSAPI)) {
            throw HdfsIOException(
                "Kerberos authentication needs libcurl with GSS-API (SPNEGO) support, which the "
                "installed libcurl lacks");
        }
    }
}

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
    std::string u = "http://" + nameNode + "/webhdfs/v1" + encodePath(path) + "?op=" + op;
    if (!token_.empty()) {
        u += "&delegation=" + encode(token_);
    } else if (!user_.empty() && !kerberos_) {
        u += "&user.name=" + encode(user_);
    }
    for (const auto& [k, v] : params) u += "&" + encode(k) + "=" + encode(v);
    return u;
}

WebHdfs::Reply WebHdfs::askNameNode(const char* method, const std::string& path,
                                    const std::string& op, const Params& params,
                                    std::string* location) const {
    encodePath(path);  // refuse a bad path before anything is sent
    size_t start = active_.load();
    bool standby = false;
    std::string lastError;
    for (size_t k = 0; k < nameNodes_.size(); ++k) {
        size_t idx = (start + k) % nameNodes_.size();
        HDFS_VLOG(1) << method << " " << op << " " << path << " on " << nameNodes_[idx];
        CurlResult r = Perform(method, url(nameNodes_[idx], path, op, params), nullptr, nullptr,
                               timeoutMs_, kerberos_);
        if (r.code != CURLE_OK) {
            lastError = "cannot reach name node " + nameNodes_[idx] + ": " + r.error;
            HDFS_LOG(WARNING) << lastError;
            continue;
        }
        if (IsStandby(r.status, r.body)) {
            standby = true;
            lastError = "name node " + nameNodes_[idx] + " is in standby state";
            continue;
        }
        active_.store(idx);
        if (r.status >= 400) ThrowRemote(r.status, r.body);
        if (location) *location = std::move(r.location);
        return Reply{r.status, std::move(r.body)};
    }
    if (standby) throw NameNodeStandbyException(lastError);
    throw HdfsNetworkException(lastError.empty() ? "no name node configured" : lastError);
}

WebHdfs::Reply WebHdfs::call(const char* method, const std::string& path, const std::string& op,
                             const Params& params) const {
    return askNameNode(method, path, op, params, nullptr);
}

int64_t WebHdfs::fileLength(const std::string& path) const {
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

WebHdfs::Reply WebHdfs::callRedirected(const char* method, const std::string& path,
                                       const std::string& op, const Params& params,
                                       const std::string* body,
                                       const std::function<void(const char*, size_t)>& sink) const {
    std::string location;
    Reply r = askNameNode(method, path, op, params, &location);
    if (r.status != 307 && r.status != 302 && r.status != 303) {
        throw HdfsIOException(op + " of " + path + ": the name node answered HTTP " +
                              std::to_string(r.status) + " instead of a redirect");
    }
    if (!(location.starts_with("http://") || location.starts_with("https://"))) {
        throw HdfsIOException(op + " of " + path + ": bad data-node redirect");
    }
    CurlResult d = Perform(method, location, body, sink ? &sink : nullptr, timeoutMs_, kerberos_);
    if (d.code != CURLE_OK) {
        throw HdfsNetworkException(op + " of " + path + " failed at the data node: " + d.error);
    }
    if (d.status >= 400) ThrowRemote(d.status, d.body);
    return Reply{d.status, std::move(d.body)};
}

}  // namespace Hdfs
