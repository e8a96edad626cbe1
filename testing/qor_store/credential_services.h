// Small HTTP services the SDK asks for regions, endpoints and temporary keys: the platform's
// meta server, the compute instance's metadata service and a credential service. Each one runs
// on a port the test chooses (0 picks a free one) and answers GET with plain text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestrun::testing {

class HttpListener;

// Serves fixed texts by path; unknown paths answer 404.
class TextHttpServer {
  public:
    TextHttpServer();
    ~TextHttpServer();
    TextHttpServer(const TextHttpServer&) = delete;
    TextHttpServer& operator=(const TextHttpServer&) = delete;

    bool Start(std::string* error, uint16_t port = 0, const std::string& host = "127.0.0.1");
    void Stop();
    uint16_t port() const;
    // "http://127.0.0.1:PORT"
    std::string url() const;

    void Set(const std::string& path, std::string body, int status = 200);
    void Remove(const std::string& path);
    // The next `times` requests for the path (any path when empty) answer `status`.
    void FailNext(const std::string& path, int times, int status = 500);
    // GET requests seen for the path, answered or not.
    int Requests(const std::string& path) const;

  private:
    struct Entry {
        int status = 200;
        std::string body;
    };
    struct Fault {
        int times = 0;
        int status = 500;
    };
    void Answer(const std::string& method, const std::string& path, int* status, std::string* body);
    void Serve(void* socket);

    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, int> requests_;
    std::unique_ptr<HttpListener> listener_;
    std::string host_;
};

// The credential document: a JSON object with AccessKeyId, AccessKeySecret and SecurityToken.
std::string CredentialDocument(const std::string& access_key_id, const std::string& secret,
                               const std::string& security_token);

// The platform's local meta server: region, network type and the cluster role's keys.
class MetaServer : public TextHttpServer {
  public:
    void SetRegion(const std::string& region) { Set("/cluster-region", region); }
    void SetNetworkType(const std::string& type) { Set("/cluster-network-type", type); }
    void SetRoleCredentials(const std::string& id, const std::string& secret,
                            const std::string& token) {
        Set("/role-access-key-id", id);
        Set("/role-access-key-secret", secret);
        Set("/role-security-token", token);
    }
};

// The compute instance's metadata service: items under "/latest/meta-data/".
class InstanceMetadataServer : public TextHttpServer {
  public:
    static constexpr const char* kBase = "/latest/meta-data/";
    static constexpr const char* kRoleItem = "Vessa/Security-credentials/";

    void SetItem(const std::string& item, const std::string& text) { Set(kBase + item, text); }
    void SetRegionId(const std::string& region) { SetItem("region-id", region); }
    void SetNetworkType(const std::string& type) { SetItem("network-type", type); }
    // Lists the role and serves its credential document.
    void SetRole(const std::string& role, const std::string& id, const std::string& secret,
                 const std::string& token) {
        SetItem(kRoleItem, role);
        SetItem(std::string(kRoleItem) + role, CredentialDocument(id, secret, token));
    }
    // "http://127.0.0.1:PORT/latest/meta-data/"
    std::string metadata_url() const { return url() + kBase; }
};

// A credential service that answers credential documents by path.
class CredentialService : public TextHttpServer {
  public:
    void SetCredentials(const std::string& path, const std::string& id, const std::string& secret,
                        const std::string& token) {
        Set(path, CredentialDocument(id, secret, token));
    }
};

}  // namespace kestrun::testing
