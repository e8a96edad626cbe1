#pragma once

// Internal state of FakeBlockNamespace and the helpers its method files share. Every function
// here expects the caller to hold `State::mutex`, unless its comment says otherwise.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/generated/filelet_status_proto.h"
#include "common/generated/request_header_proto.h"
#include "testing/fake_services/fake_block_namespace.h"

namespace kestrun::testing {

struct FakeBlockNamespace::State {
    struct Lag {
        int remaining = 0;
        int64_t shownSize = 0;
    };

    mutable std::mutex mutex;
    FakeBlockNamespaceOptions options;
    std::vector<FakeNamespaceConfig> namespaces;
    // Entries of every namespace, keyed by full URI; a directory's children follow it in key
    // order under the prefix "<key>/".
    std::map<std::string, FakeBlockEntry> entries;
    std::map<std::string, std::string> keyOfFileId;
    std::map<std::string, FakeFileTemplate> templates;
    uint64_t nextId = 0;
    // Id batches handed out, as [first, end) ranges in ascending order, and the ids of them
    // that a create or close2 has taken.
    std::vector<std::pair<uint64_t, uint64_t>> batches;
    std::set<uint64_t> takenBatchIds;
    int finalizeLag = 0;
    std::map<std::string, Lag> lagging;
    bool listIncludesSelf = false;
    bool standby = false;
    std::map<std::string, std::vector<std::string>> tasks;
    std::vector<std::string> decommissioned;
    std::vector<FakeAdminQuery> adminQueries;
};

namespace fakens {

using State = FakeBlockNamespace::State;

// A path split into its namespace and model key.
struct ParsedPath {
    std::string ns;
    std::string key;        // "vnf://ns/a/b", or "vnf://ns/" for the root
    std::string parentKey;  // empty for the root
    bool root = false;
};

// Accepts only "vnf://<configured block-mode namespace>[/...]" without "." or ".." components
// and without NUL bytes; repeated and trailing slashes are dropped. 0 or 23008.
int32_t parsePath(const State& state, const std::string* uri, ParsedPath* out);
// "vnf://ns/" for a namespace name.
std::string rootKey(const std::string& ns);
// The key prefix of a directory's children: "<key>/" (the root key already ends with "/").
std::string childPrefix(const std::string& key);

// The first entry below `key` in key order; its children and their subtrees follow it while the
// keys start with childPrefix(key). Skips the root's own key, which is its own prefix.
std::map<std::string, FakeBlockEntry>::iterator firstChild(State& state, const std::string& key);

int64_t nowMs();
// Takes the next id of the counter.
std::string takeId(State& state);
// True when an id batch handed out `id` (decimal text) and nothing took it yet.
bool batchIdFree(const State& state, const std::string& id);
// Marks a batch id taken.
void takeBatchId(State& state, const std::string& id);

// A finished FileletStatus buffer of `entry`, as the status, open and list replies carry it.
// Applies a pending finalize lag of the entry (and counts the answer).
std::string encodeStatus(State& state, const FakeBlockEntry& entry);
// The same without touching the lag (for inspection).
std::string encodeStatusPlain(const FakeBlockEntry& entry);
// The status of `entry` as a wrapper not yet encoded (for lists, which encode their elements
// once); applies the lag like encodeStatus.
std::shared_ptr<protocol::type::FileletStatusProto> listedStatus(State& state,
                                                                 const FakeBlockEntry& entry);

// The NssFileletListReply of `entries`, in order; applies pending finalize lags.
std::string encodeListReply(State& state, const std::vector<const FakeBlockEntry*>& entries);

// Removes an entry (and its subtree) with its id index and lag.
void eraseSubtree(State& state, const std::string& key);

FakeOutcome refuse(int32_t code, const std::string& text);
FakeOutcome corrupt(const char* table);

// One line on stderr, marked as the fake's. Never given secrets.
void logLine(const std::string& text);

// Decodes (and so verifies) a request of table `Proto`: null with `*fail` set to 23007 for a
// buffer that fails verification (the wrapper logs the one line), or 23002 for a request
// without header. `user` receives the header's user (empty when it has none).
template <typename Proto>
std::shared_ptr<Proto> decodeRequest(const std::string& body, FakeOutcome* fail,
                                     std::string* user = nullptr) {
    if (body.empty()) {
        // The wrappers refuse an empty buffer without their warning line: write one here.
        logLine("empty request body refused");
    }
    auto request = Proto::fromData(std::make_shared<std::string>(body));
    if (!request) {
        *fail = FakeOutcome::failure(23007, "request buffer failed verification");
        return nullptr;
    }
    auto header = request->getRequestHeader();
    if (!header) {
        *fail = FakeOutcome::failure(request->getRequestHeaderData() ? 23007 : 23002,
                                     request->getRequestHeaderData()
                                         ? "request header failed verification"
                                         : "request without header");
        return nullptr;
    }
    if (user) {
        const auto& u = header->getUser();
        *user = u ? *u : std::string();
    }
    return request;
}

// Method handlers of the model: the request body of the call in, the outcome out. The caller
// has checked standby and holds the mutex.
FakeOutcome statusCall(State& s, const std::string& body);
FakeOutcome openCall(State& s, const std::string& body);
FakeOutcome listCall(State& s, const std::string& body);
FakeOutcome createCall(State& s, const std::string& body);
FakeOutcome deleteCall(State& s, const std::string& body);
FakeOutcome renameCall(State& s, const std::string& body);
FakeOutcome flushCall(State& s, const std::string& body);
FakeOutcome finalizeCall(State& s, const std::string& body);
FakeOutcome addBlockletsCall(State& s, const std::string& body);
FakeOutcome idBatchCall(State& s, const std::string& body);
FakeOutcome close2Call(State& s, const std::string& body);
FakeOutcome getXattrCall(State& s, const std::string& body);
FakeOutcome setXattrCall(State& s, const std::string& body);
FakeOutcome listXattrsCall(State& s, const std::string& body);
FakeOutcome removeXattrCall(State& s, const std::string& body);
FakeOutcome setPermissionCall(State& s, const std::string& body);
FakeOutcome setOwnerCall(State& s, const std::string& body);
FakeOutcome summaryCall(State& s, const std::string& body);
FakeOutcome checkPermissionCall(State& s, const std::string& body);
FakeOutcome setStoragePolicyCall(State& s, const std::string& body);
FakeOutcome getStoragePolicyCall(State& s, const std::string& body);
FakeOutcome setCompressionCall(State& s, const std::string& body);
FakeOutcome getCompressionCall(State& s, const std::string& body);
FakeOutcome setCryptoPolicyCall(State& s, const std::string& body);
FakeOutcome getCryptoPolicyCall(State& s, const std::string& body);

}  // namespace fakens
}  // namespace kestrun::testing
