#pragma once

// FakeBlockNamespace: a small in-memory block-mode namespace that a FakeNamespaceService answers
// from, so that the client and a mounted daemon can run against it. The metadata lives here; the
// blocklets themselves live wherever the client puts them (the local Qor store in tests).
//
// Install it on a service with `install`: the model's methods become the service's handlers, so
// a method's script and `always` outcome still come first. Per configured namespace it keeps
// entries keyed by their full URI ("vnf://ns/dir/file"; the root is "vnf://ns/"), each with its
// status and, for a file, the blocklets reported for it.
//
// Paths: only "vnf://" URIs of a configured namespace are accepted; ".." and "." components and
// NUL bytes are refused with 23008. Paths are model keys and never touch the local file system.
// Refusals use the shared codes (25000, 25001, 25002, 25008, 25009, 25010, 25011, 25013,
// 25016, 25101, 23000, 23002, 23007, 23008), none of which the client's retry rule retries;
// standby answers 27000 (retried, so an active-standby channel moves on). A request body that
// fails verification, whatever its size, gets 23007 and one log line.
//
// `install` copies the namespace table into the service's view: add the namespaces first (or
// install again after adding more).
//
// File ids come from one counter that never repeats within a run: creates and id batches (2040)
// share it. It starts at `firstId`, by default the start time in microseconds, so a restarted
// program does not hand out ids whose blocklets an earlier run left in the store.
//
// Thread-safe: every call takes the model's mutex. Copies of a FakeBlockNamespace share one
// model (the handlers and the admin service hold such copies).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/generated/message_enums.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing {

// One blocklet of a file, as an add-blocklets report (1006) gave it.
struct FakeBlockletRecord {
    std::string id;
    int64_t size = 0;
    bool backed = false;
    protocol::type::CompressionType compression = protocol::type::CompressionType::NONE;

    bool operator==(const FakeBlockletRecord&) const = default;
};

// The crypto policy new files of a directory get; each file draws its own random IV.
struct FakeCryptoTemplate {
    int8_t cipherSuite = 0;  // 0 AES/CTR, 1 SM4/CTR
    std::string keyIdName;
    std::string keyIdVersion;
    std::string edek;
};

// What a new file below a directory starts with.
struct FakeFileTemplate {
    protocol::type::StoragePolicy storagePolicy = protocol::type::StoragePolicy::WARM;
    protocol::type::CompressionType compression = protocol::type::CompressionType::NONE;
    std::optional<FakeCryptoTemplate> crypto;
};

struct FakeBlockEntry {
    std::string uri;  // full URI, the model's key
    protocol::type::FileletType type = protocol::type::FileletType::File;
    std::string fileId;
    std::string parentId;
    int64_t size = 0;
    int16_t permission = 0644;
    std::string owner;
    std::string group;
    int64_t mtimeMs = 0;
    protocol::type::FsState state = protocol::type::FsState::Creating;
    protocol::type::StoragePolicy storagePolicy = protocol::type::StoragePolicy::WARM;
    protocol::type::CompressionType compression = protocol::type::CompressionType::NONE;
    std::string cryptoPolicy;  // finished CryptoPolicy buffer; empty when not encrypted
    std::map<std::string, std::string> xattrs;
    std::vector<FakeBlockletRecord> blocklets;

    bool isDirectory() const { return type == protocol::type::FileletType::Directory; }
};

// One decoded query of the administrative HTTP paths.
struct FakeAdminQuery {
    std::string path;
    std::map<std::string, std::string> params;
};

struct FakeBlockNamespaceOptions {
    uint64_t firstId = 0;        // 0: the start time in microseconds
    int32_t idBatchSize = 1000;  // ids per 2040 reply; 0 answers an empty batch
    std::string superUser = "hadoop";
    std::string rootOwner = "hadoop";
    std::string rootGroup = "supergroup";
    int16_t rootPermission = 0755;
};

class FakeBlockNamespace {
  public:
    // The code every call gets while the model is in standby.
    static constexpr int32_t kNotActive = 27000;

    explicit FakeBlockNamespace(FakeBlockNamespaceOptions options = {});

    // Adds a namespace with its root directory. A cache-mode namespace is only listed in the
    // configuration; its paths are refused like unknown ones.
    void addNamespace(FakeNamespaceConfig config);
    std::vector<FakeNamespaceConfig> namespaces() const;
    // The ConfigurationInfo buffer of the configured namespaces.
    std::string configuration(int32_t version = 1) const;

    // Sets the model's handlers on `service` and its configuration into the service's view;
    // connect and heartbeat keep their handlers but fail with kNotActive in standby.
    void install(FakeNamespaceService& service) const;
    // The answer of the model to one call (what the installed handlers run).
    FakeOutcome handle(const ReceivedCall& call) const;

    // Controls and inspection.
    std::optional<FakeBlockEntry> entry(const std::string& uri) const;
    std::vector<FakeBlockletRecord> blocklets(const std::string& uri) const;
    // Every entry of a namespace, in key order; empty for an unknown name.
    std::vector<FakeBlockEntry> entries(const std::string& nsName) const;
    // Puts an entry directly (parent must be a directory); for large fixtures. An entry without
    // file id takes the next one; a given id must be unused. Returns 0 or a code.
    int32_t put(FakeBlockEntry entry) const;
    // New files below `dirUri` (the nearest directory with a template wins) start with it.
    void setFileTemplate(const std::string& dirUri, FakeFileTemplate tmpl) const;
    // After a finalize, the next `statusAnswers` status, open or list answers that include the
    // file still show it Creating with its old size.
    void setFinalizeLag(int statusAnswers) const;
    // When set, listing a directory also returns the directory's own entry, first.
    void setListIncludesSelf(bool include) const;
    void setStandby(bool standby) const;
    bool standby() const;
    void setIdBatchSize(int32_t count) const;
    // The next id the counter hands out.
    uint64_t nextId() const;
    // Lines the task query of a namespace answers.
    void setTasks(const std::string& nsName, std::vector<std::string> lines) const;
    std::vector<std::string> tasks(const std::string& nsName) const;
    // Hosts asked to be decommissioned, in order.
    std::vector<std::string> decommissioned() const;
    void recordDecommission(const std::string& host) const;
    void recordAdminQuery(FakeAdminQuery query) const;
    // The latest 10,000 administrative queries, oldest first.
    std::vector<FakeAdminQuery> adminQueries() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrun::testing
