/*
 * Serves an in-process fake of the secrets API over plain HTTP or TLS. Each connection runs
 * Session, which reads requests in a loop and applies any pending fault, delay or hold set by the
 * public controls. It then calls Handle to check the query, timestamp, key, token and signature,
 * and Act to run the action against the in-memory secrets map. Every request, refused or not, goes
 * into the journal with its decoded params, status and error code. Keys, expired tokens, secrets,
 * journal and control counters live in Impl under the single mutex mu; the request-id counter is
 * atomic.
 */
#include "testing/kms/kms_fake_server.h"

#include <openssl/crypto.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "testing/qor_store/http_listener.h"
#include "testing/qor_store/store_util.h"

namespace kestrun::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Outcome of one request: HTTP status, XML body, the status-line version as 10 or 11, and the
// error Code that Session copies into the journal (empty on success).
struct Reply {
    int status = 200;
    std::string body;
    unsigned version = 11;
    std::string error_code;
};

// Builds an error reply whose XML carries the request id, code and escaped message. The code is
// also kept in error_code so Session can journal it.
Reply Error(int status, const std::string& code, const std::string& message,
            const std::string& request_id) {
    Reply r;
    r.status = status;
    r.error_code = code;
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><RequestId>" + request_id +
             "</RequestId><Code>" + code + "</Code><Message>" + XmlEscape(message) +
             "</Message></Error>";
    return r;
}

// Accepts only the full pattern year-month-dayThour:minute:secondZ with nothing after the Z. A
// fractional part or an offset leaves *end non-empty and fails. timegm reads the fields as UTC.
bool ParseTimestamp(const std::string& text, int64_t* seconds) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (end == nullptr || *end != '\0') return false;
    *seconds = static_cast<int64_t>(timegm(&tm));
    return true;
}

// Renders epoch seconds as UTC in the same pattern ParseTimestamp accepts; used for ListSecrets
// CreateTime and UpdateTime.
std::string FormatTime(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

// Holds all server state and request handling; the public KmsFakeServer methods only lock mu and
// change these fields.
class KmsFakeServer::Impl {
  public:
    explicit Impl(KmsFakeOptions o) : options(std::move(o)) {}

    // Versions are (version id, data) in insertion order, so back() is the newest. created and
    // updated are epoch seconds taken from Now().
    struct Secret {
        std::vector<std::pair<std::string, std::string>> versions;  // id, data
        int64_t created = 0;
        int64_t updated = 0;
    };
    // Pending canned reply: remaining counts how many more requests get it, and a zero status in
    // Session's copy means no fault applies.
    struct Fault {
        int remaining = 0;
        int status = 0;
        std::string body;
        bool http10 = false;
    };

    // options.clock lets tests shift time to exercise the Timestamp skew check; without it the
    // system clock is read.
    int64_t Now() const {
        return options.clock ? options.clock() : static_cast<int64_t>(::time(nullptr));
    }

    // Serves one connection, plain socket or TLS stream, request by request until a read or write
    // fails or the reply does not keep the connection alive. buffer lives across iterations so
    // bytes of a following request read together with the current one are kept.
    template <class Stream>
    void Session(Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // A body over 64 KiB makes http::read fail, which ends the session without any reply.
            parser.body_limit(64 * 1024);
            beast::error_code ec;
            http::read(stream, buffer, parser, ec);
            if (ec) return;
            auto& msg = parser.get();
            KmsJournalEntry entry;
            entry.method = std::string(msg.method_string());
            std::string target(msg.target());
            // The target is split at the first '?': the path is journaled and the raw query is
            // decoded later by ParseQuery.
            size_t q = target.find('?');
            entry.path = target.substr(0, q);
            for (const auto& f : msg) {
                entry.headers[std::string(f.name_string())] = std::string(f.value());
            }
            entry.body = msg.body();
            std::string raw_query = q == std::string::npos ? "" : target.substr(q + 1);
            // The id is assigned before any fault or check, so every reply, faults included,
            // carries a distinct RequestId. The counter is atomic, so it needs no lock here.
            std::string request_id = "req-" + std::to_string(++next_request_id);

            std::chrono::milliseconds delay{0};
            Fault fault;
            {
                std::unique_lock<std::mutex> lock(mu);
                // Each control consumes one unit of its count per request, all under mu, so two
                // requests cannot both take the last unit.
                if (delays_remaining > 0) {
                    --delays_remaining;
                    delay = delay_value;
                }
                if (fault_state.remaining > 0) {
                    --fault_state.remaining;
                    // The whole fault is copied; only status, body and http10 are used below.
                    fault = fault_state;
                }
                // Hold barrier. After HoldNext(3, limit), the first two requests wait here; the
                // third raises holds_arrived to 3, and notify_all releases all three. wait_for
                // releases mu while waiting, and limit bounds the wait if fewer arrive. A later
                // HoldNext bumps hold_generation, which also releases earlier waiters.
                if (holds_remaining > 0) {
                    --holds_remaining;
                    ++holds_arrived;
                    held.notify_all();
                    const uint64_t generation = hold_generation;
                    held.wait_for(lock, hold_limit, [&] {
                        return hold_generation != generation || holds_arrived >= holds_wanted;
                    });
                }
            }
            // The delay sleeps after mu is released, so other requests are not blocked by it.
            if (delay.count() > 0) std::this_thread::sleep_for(delay);

            Reply reply;
            // A fault skips every check and action. The query is still decoded when well formed so
            // the journal shows what was sent; for a repeated name, emplace keeps the first value.
            if (fault.status != 0) {
                reply.status = fault.status;
                reply.body = fault.body;
                reply.version = fault.http10 ? 10 : 11;
                auto parsed = ParseQuery(raw_query);
                if (parsed) {
                    for (auto& p : *parsed) entry.params.emplace(p.name, p.value);
                }
            } else {
                reply = Handle(entry, raw_query, request_id);
            }
            entry.status = reply.status;
            entry.error_code = reply.error_code;
            {
                // The entry is appended before the reply is written, so a test that reads Journal
                // after receiving the reply sees it.
                std::lock_guard<std::mutex> lock(mu);
                journal.push_back(entry);
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                                  reply.version};
            res.set("RequestId", request_id);
            res.set(http::field::content_type, "text/xml");
            res.body() = reply.body;
            // Only HTTP/1.1 replies can keep the connection. An HTTP/1.0 fault reply, or a client
            // asking to close, ends the loop after this write.
            res.keep_alive(reply.version == 11 && msg.keep_alive());
            res.prepare_payload();
            http::write(stream, res, ec);
            if (ec || !res.keep_alive()) return;
        }
    }

    // Checks the request and runs its action.
    Reply Handle(KmsJournalEntry& entry, const std::string& raw_query,
                 const std::string& request_id) {
        // The check order decides which error a bad request gets: query syntax, repeated names,
        // method and path, the four fixed common parameters, the four required ones, timestamp
        // skew, key and token, then the signature.
        auto parsed = ParseQuery(raw_query);
        if (!parsed) return Error(400, "InvalidParameter", "Malformed query.", request_id);
        std::map<std::string, std::string> params;
        for (auto& p : *parsed) {
            // A second occurrence of any name is refused with InvalidParameter, so each name has
            // exactly one value.
            if (!params.emplace(p.name, p.value).second) {
                return Error(400, "InvalidParameter", "Repeated parameter " + p.name, request_id);
            }
        }
        // params are journaled before the remaining checks, so refused requests still show their
        // decoded parameters.
        entry.params = params;
        if ((entry.method != "GET" && entry.method != "POST") || entry.path != "/") {
            return Error(400, "InvalidRequest", "Unsupported method or path.", request_id);
        }
        // Each common parameter must be present with exactly this value; for example, Format=json
        // is refused as MissingParameter.
        static const std::pair<const char*, const char*> kCommon[] = {
            {"Format", "xml"},
            {"Version", "2016-01-20"},
            {"SignatureMethod", "HMAC-SHA1"},
            {"SignatureVersion", "1.0"}};
        for (const auto& [name, value] : kCommon) {
            auto it = params.find(name);
            if (it == params.end() || it->second != value) {
                return Error(400, "MissingParameter", std::string("Bad or missing ") + name,
                             request_id);
            }
        }
        for (const char* name : {"Action", "AccessKeyId", "Signature", "Timestamp"}) {
            if (params.find(name) == params.end()) {
                return Error(400, "MissingParameter", std::string("Missing ") + name, request_id);
            }
        }
        int64_t stamp = 0;
        // Skew is checked in both directions. With max_skew_seconds 900, a stamp 901 seconds
        // before or after Now() is refused, while one exactly 900 seconds away is accepted.
        if (!ParseTimestamp(params["Timestamp"], &stamp) ||
            std::llabs(stamp - Now()) > options.max_skew_seconds) {
            return Error(400, "InvalidTimeStamp.Expired", "The timestamp is out of range.",
                         request_id);
        }
        std::string secret;
        std::string token;
        {
            // Key and token checks read shared maps under mu. The secret and token are copied out
            // so the HMAC runs without the lock.
            std::lock_guard<std::mutex> lock(mu);
            auto it = keys.find(params["AccessKeyId"]);
            if (it == keys.end()) {
                return Error(403, "InvalidAccessKeyId", "The access key id is not known.",
                             request_id);
            }
            secret = it->second.first;
            token = it->second.second;
            auto sent = params.find("SecurityToken");
            // The expiry check comes before the match check, so a token that matches its key but
            // was passed to ExpireToken gets SecurityTokenExpired.
            if (sent != params.end() && expired_tokens.count(sent->second)) {
                return Error(403, "SecurityTokenExpired", "The security token expired.",
                             request_id);
            }
            // A key registered with an empty token accepts requests with or without a
            // SecurityToken. A non-empty token must be sent and must be equal.
            if (!token.empty() && (sent == params.end() || sent->second != token)) {
                return Error(403, "InvalidSecurityToken", "The security token is not valid.",
                             request_id);
            }
        }
        std::string signature = params["Signature"];
        // The canonical query is every param except Signature, in std::map name order, joined by
        // '&', each part passed through PercentEncode. A param with an empty value contributes its
        // name alone, so {A:1, B:} gives A=1&B.
        std::map<std::string, std::string> signed_params = params;
        signed_params.erase("Signature");
        std::string canonical;
        for (const auto& [name, value] : signed_params) {
            if (!canonical.empty()) canonical += "&";
            canonical += PercentEncode(name);
            if (!value.empty()) canonical += "=" + PercentEncode(value);
        }
        // The string to sign is the method, the encoded path "/", then the encoded canonical
        // query. The HMAC key is the access secret followed by '&'.
        std::string to_sign = entry.method + "&%2F&" + PercentEncode(canonical);
        std::string expected = HmacSha1Base64(secret + "&", to_sign);
        // Lengths are compared first because CRYPTO_memcmp needs equal sizes; the byte compare
        // then takes the same time wherever the strings differ.
        if (expected.size() != signature.size() ||
            CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0) {
            return Error(403, "SignatureDoesNotMatch", "The signature does not match.", request_id);
        }
        return Act(params, entry.method, request_id);
    }

    // Runs the action against secrets. p is Handle's local copy, so operator[] on an absent name
    // inserts an empty value without touching the journaled params.
    Reply Act(std::map<std::string, std::string>& p, const std::string& method,
              const std::string& request_id) {
        const std::string action = p["Action"];
        // Only CreateSecret and PutSecretValue take POST; every other action, unknown ones
        // included, must be GET. An unknown action sent by POST therefore gets InvalidRequest
        // rather than InvalidAction.
        bool post = action == "CreateSecret" || action == "PutSecretValue";
        if ((post && method != "POST") || (!post && method != "GET")) {
            return Error(400, "InvalidRequest", "Wrong method for " + action, request_id);
        }
        // mu is held for the rest of the action, so reads and changes of secrets do not interleave
        // with other requests.
        std::lock_guard<std::mutex> lock(mu);
        Reply r;
        if (action == "CreateSecret" || action == "PutSecretValue") {
            const std::string& name = p["SecretName"];
            const std::string& version = p["VersionId"];
            // An absent parameter reads as empty through operator[], so missing and empty values
            // are refused alike.
            if (name.empty() || version.empty() || p["SecretData"].empty()) {
                return Error(400, "MissingParameter", "SecretName, VersionId and SecretData",
                             request_id);
            }
            auto it = secrets.find(name);
            if (action == "CreateSecret") {
                if (it != secrets.end()) {
                    return Error(400, "ResourceExist", "The secret exists.", request_id);
                }
                Secret s;
                // A new secret always starts with one version, which GetSecretValue relies on when
                // it takes versions.back().
                s.created = s.updated = Now();
                s.versions.emplace_back(version, p["SecretData"]);
                secrets[name] = s;
                r.body = "<SMCreateSecretRet><RequestId>" + request_id +
                         "</RequestId><SecretName>" + XmlEscape(name) +
                         "</SecretName></SMCreateSecretRet>";
                return r;
            }
            if (it == secrets.end()) {
                return Error(404, "NoSuchKey", "The secret does not exist.", request_id);
            }
            // Version ids are unique within a secret; a repeat is refused and the stored versions
            // are left unchanged.
            for (const auto& v : it->second.versions) {
                if (v.first == version) {
                    return Error(400, "ResourceExist", "The version exists.", request_id);
                }
            }
            it->second.versions.emplace_back(version, p["SecretData"]);
            it->second.updated = Now();
            r.body = "<SMPutSecretValueRet><RequestId>" + request_id + "</RequestId><SecretName>" +
                     XmlEscape(name) + "</SecretName></SMPutSecretValueRet>";
            return r;
        }
        if (action == "GetSecretValue") {
            auto it = secrets.find(p["SecretName"]);
            if (it == secrets.end()) {
                return Error(404, "NoSuchKey", "The secret does not exist.", request_id);
            }
            // Without VersionId the newest version is returned. With it, the matching id is
            // returned, and an unknown id gets 404.
            const std::pair<std::string, std::string>* found = &it->second.versions.back();
            auto v = p.find("VersionId");
            if (v != p.end()) {
                found = nullptr;
                for (const auto& each : it->second.versions) {
                    if (each.first == v->second) found = &each;
                }
                if (!found) {
                    return Error(404, "NoSuchKey", "The version does not exist.", request_id);
                }
            }
            r.body = "<SMGetSecretValueRet><RequestId>" + request_id + "</RequestId><SecretName>" +
                     XmlEscape(it->first) + "</SecretName><SecretData>" + XmlEscape(found->second) +
                     "</SecretData><VersionId>" + XmlEscape(found->first) +
                     "</VersionId></SMGetSecretValueRet>";
            return r;
        }
        if (action == "ListSecrets") {
            // Non-numeric values parse as 0 through atoll: page 0 becomes 1, and size 0 is clamped
            // to 1. Larger sizes are cut to max_page_size, so PageSize=500 with the default gives
            // 100.
            int64_t page = 1;
            int64_t size = 10;
            if (p.count("PageNumber"))
                page = std::max<int64_t>(1, std::atoll(p["PageNumber"].c_str()));
            if (p.count("PageSize")) size = std::atoll(p["PageSize"].c_str());
            size = std::clamp<int64_t>(size, 1, options.max_page_size);
            r.body = "<SMListSecretsRet><RequestId>" + request_id + "</RequestId><PageNumber>" +
                     std::to_string(page) + "</PageNumber><PageSize>" + std::to_string(size) +
                     "</PageSize><TotalCount>" + std::to_string(secrets.size()) +
                     "</TotalCount><SecretList>";
            // Pages run over secrets in name order: page 2 with size 10 emits indices 10 to 19.
            // TotalCount still counts every secret.
            int64_t index = 0;
            for (const auto& [name, s] : secrets) {
                if (index >= (page - 1) * size && index < page * size) {
                    r.body += "<Secret><SecretName>" + XmlEscape(name) +
                              "</SecretName><CreateTime>" + FormatTime(s.created) +
                              "</CreateTime><UpdateTime>" + FormatTime(s.updated) +
                              "</UpdateTime></Secret>";
                }
                ++index;
            }
            r.body += "</SecretList></SMListSecretsRet>";
            return r;
        }
        return Error(400, "InvalidAction", "Unknown action " + action, request_id);
    }

    // Without a TLS context the socket is served as plain HTTP. With one, a failed handshake ends
    // the connection with no reply, and shutdown sends the TLS close once the session ends.
    void Serve(tcp::socket& socket) {
        if (!tls) {
            Session(socket);
            return;
        }
        ssl::stream<tcp::socket&> stream(socket, *tls);
        beast::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        Session(stream);
        stream.shutdown(ec);
    }

    KmsFakeOptions options;
    HttpListener listener;
    std::unique_ptr<ssl::context> tls;
    mutable std::mutex mu;
    std::map<std::string, std::pair<std::string, std::string>> keys;  // id -> secret, token
    // Only the presence of a token matters; ExpireToken stores true for each one.
    std::map<std::string, bool> expired_tokens;
    std::map<std::string, Secret> secrets;
    std::vector<KmsJournalEntry> journal;
    // The fault, the delay pair and the hold fields are counters set by the controls and consumed
    // by Session under mu.
    Fault fault_state;
    int delays_remaining = 0;
    std::chrono::milliseconds delay_value{0};
    // Held requests wait on this. HoldNext also notifies it so waiters of an earlier hold recheck
    // their generation.
    std::condition_variable held;
    int holds_remaining = 0;
    int holds_arrived = 0;
    int holds_wanted = 0;
    // Bumped by every HoldNext, so a waiter can tell a new hold from its own.
    uint64_t hold_generation = 0;
    std::chrono::milliseconds hold_limit{0};
    std::atomic<uint64_t> next_request_id{0};
};

KmsFakeServer::KmsFakeServer(KmsFakeOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

KmsFakeServer::~KmsFakeServer() { Stop(); }

bool KmsFakeServer::Start(std::string* error) {
    const auto& o = impl_->options;
    if (!o.tls_cert_file.empty() && !o.tls_key_file.empty()) {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
        beast::error_code ec;
        ctx->use_certificate_chain_file(o.tls_cert_file, ec);
        // The key is loaded only if the certificate chain loaded, so ec reports the first failure.
        if (!ec) ctx->use_private_key_file(o.tls_key_file, ssl::context::pem, ec);
        if (ec) {
            *error = "cannot load TLS certificate or key: " + ec.message();
            return false;
        }
        impl_->tls = std::move(ctx);
    }
    return impl_->listener.Start(
        "127.0.0.1", 0, [this](tcp::socket& socket) { impl_->Serve(socket); }, error);
}

void KmsFakeServer::Stop() { impl_->listener.Stop(); }
uint16_t KmsFakeServer::port() const { return impl_->listener.port(); }
std::string KmsFakeServer::endpoint() const { return "127.0.0.1:" + std::to_string(port()); }

void KmsFakeServer::AddAccessKey(const std::string& id, const std::string& secret,
                                 const std::string& token) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Registering an existing id again overwrites both its secret and its token.
    impl_->keys[id] = {secret, token};
}
void KmsFakeServer::RemoveAccessKey(const std::string& id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->keys.erase(id);
}
void KmsFakeServer::ExpireToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Expiry is not tied to a key id: any request sending this token is refused, whatever key it
    // uses.
    impl_->expired_tokens[token] = true;
}
void KmsFakeServer::FailNext(int n, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Replaces any pending fault, including one set by Http10Next, so only the last call's count
    // applies.
    impl_->fault_state = {n, status, body, false};
}
void KmsFakeServer::Http10Next(int n, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Uses the same slot as FailNext. http10 makes the reply use an HTTP/1.0 status line, which
    // also closes the connection.
    impl_->fault_state = {n, status, body, true};
}
void KmsFakeServer::DelayNext(int n, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Replaces any remaining delay count; an n of 0 or less turns the delay off.
    impl_->delays_remaining = n;
    impl_->delay_value = delay;
}
void KmsFakeServer::HoldNext(int n, std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Bumping the generation and notifying releases requests still waiting on an earlier hold
    // before the counts are reset.
    ++impl_->hold_generation;
    impl_->holds_remaining = n;
    impl_->holds_wanted = n;
    impl_->holds_arrived = 0;
    impl_->hold_limit = limit;
    impl_->held.notify_all();
}
std::vector<KmsJournalEntry> KmsFakeServer::Journal() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Returns a copy taken under mu, which stays fixed while requests continue.
    return impl_->journal;
}
void KmsFakeServer::ClearJournal() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->journal.clear();
}
std::vector<std::pair<std::string, std::string>> KmsFakeServer::Versions(
    const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->secrets.find(name);
    // An unknown name yields an empty vector; otherwise the result is a copy of the versions in
    // the order they were added.
    return it == impl_->secrets.end() ? std::vector<std::pair<std::string, std::string>>()
                                      : it->second.versions;
}

}  // namespace kestrun::testing
