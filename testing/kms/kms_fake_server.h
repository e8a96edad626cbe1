// A local key-management service for tests: the secrets actions (CreateSecret, GetSecretValue,
// PutSecretValue, ListSecrets) over HTTPS on 127.0.0.1 and an ephemeral port.
//
// Every request is checked as the real service checks it: method GET or POST, path "/", the
// common parameters, a Timestamp within the allowed skew, a known AccessKeyId, the SecurityToken
// that goes with it, and the HMAC-SHA1 signature (compared in constant time). Refusals are 403
// SignatureDoesNotMatch / InvalidAccessKeyId / SecurityTokenExpired; a missing secret or version
// is 404 NoSuchKey; a repeated VersionId is refused. Every reply carries a RequestId header.
// Controls set the status and body, a delay, a hold, or an HTTP/1.0 status line for the next N
// requests; the journal records what arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrun::testing {

struct KmsFakeOptions {
    std::string tls_cert_file;  // PEM; TLS is on when both files are set
    std::string tls_key_file;
    int64_t max_skew_seconds = 900;
    int64_t max_page_size = 100;     // ListSecrets pages are cut to this size
    std::function<int64_t()> clock;  // seconds since the epoch; the system clock by default
};

struct KmsJournalEntry {
    std::string method;
    std::string path;
    std::map<std::string, std::string> params;  // decoded
    std::map<std::string, std::string> headers;
    std::string body;
    int status = 0;
    std::string error_code;  // the Code of an error reply
};

class KmsFakeServer {
  public:
    explicit KmsFakeServer(KmsFakeOptions options = {});
    ~KmsFakeServer();
    KmsFakeServer(const KmsFakeServer&) = delete;
    KmsFakeServer& operator=(const KmsFakeServer&) = delete;

    bool Start(std::string* error);
    void Stop();
    uint16_t port() const;
    // "127.0.0.1:<port>"
    std::string endpoint() const;

    // Keys the service accepts; a non-empty token must accompany the key id.
    void AddAccessKey(const std::string& id, const std::string& secret,
                      const std::string& token = "");
    void RemoveAccessKey(const std::string& id);
    // Requests signed with this token are refused as SecurityTokenExpired.
    void ExpireToken(const std::string& token);

    // The next n requests are answered with this status and body (no checks, no action).
    void FailNext(int n, int status, const std::string& body);
    // The next n requests are answered only after this delay.
    void DelayNext(int n, std::chrono::milliseconds delay);
    // The next n requests are held until all n have arrived (or `limit` has passed), then
    // answered together: n callers are surely in flight at once, however slowly they start.
    void HoldNext(int n, std::chrono::milliseconds limit);
    // The next n requests are answered with an HTTP/1.0 status line and this status and body.
    void Http10Next(int n, int status, const std::string& body);

    std::vector<KmsJournalEntry> Journal() const;
    void ClearJournal();

    // A secret's stored versions, oldest first.
    std::vector<std::pair<std::string, std::string>> Versions(const std::string& name) const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrun::testing
