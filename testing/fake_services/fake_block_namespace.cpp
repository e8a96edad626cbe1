/*
 * Serves a block-mode namespace from memory, under one mutex: entries sit in a std::map keyed by
 * full URI, so all descendants of a directory follow it contiguously under the key plus "/".
 * parsePath checks a URI and derives its key and its parent's key. Each method in modelMethods
 * takes the State and a request body, and handle runs it under the lock. install makes these the
 * service's handlers and adds a standby check to connect and heartbeat. File ids come from the
 * nextId counter or from id batches recorded in state.batches, and keyOfFileId maps each id back
 * to its key.
 */
#include "testing/fake_services/fake_block_namespace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/generated/configuration_info_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/string_ptr.h"
#include "testing/fake_services/fake_block_namespace_state.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

namespace fakens {

std::string rootKey(const std::string& ns) { return "vnf://" + ns + "/"; }

std::string childPrefix(const std::string& key) {
    return !key.empty() && key.back() == '/' ? key : key + "/";
}

int32_t parsePath(const State& state, const std::string* uri, ParsedPath* out) {
    static const std::string kScheme = "vnf://";
    if (uri == nullptr || uri->compare(0, kScheme.size(), kScheme) != 0 ||
        uri->find('\0') != std::string::npos) {
        return 23008;
    }
    const size_t nsEnd = uri->find('/', kScheme.size());
    std::string ns = uri->substr(
        kScheme.size(), nsEnd == std::string::npos ? std::string::npos : nsEnd - kScheme.size());
    bool known = false;
    // A namespace counts only if it is in BLOCK_MODE, so a cache-mode name is refused just as an
    // unknown one is.
    for (const auto& n : state.namespaces) {
        known = known || (n.name == ns && n.mode == pt::NamespaceMode::BLOCK_MODE);
    }
    if (ns.empty() || !known) {
        return 23008;
    }
    std::vector<std::string> parts;
    for (size_t i = nsEnd == std::string::npos ? uri->size() : nsEnd + 1; i < uri->size();) {
        size_t j = uri->find('/', i);
        if (j == std::string::npos) {
            j = uri->size();
        }
        std::string part = uri->substr(i, j - i);
        // Dot components are refused, not resolved, so two spellings can never name one key.
        if (part == "." || part == "..") {
            return 23008;
        }
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    out->ns = ns;
    out->root = parts.empty();
    out->key = rootKey(ns);
    out->parentKey.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i + 1 == parts.size()) {
            out->parentKey = out->key;
        }
        // The first part is appended straight after the root key, which already ends in '/'.
        out->key += (i == 0 ? "" : "/") + parts[i];
    }
    return 0;
}

// For a root key, childPrefix equals the key, so lower_bound lands on the root entry itself and
// must step past it. The result may lie beyond the children, so callers still check the prefix.
std::map<std::string, FakeBlockEntry>::iterator firstChild(State& state, const std::string& key) {
    auto it = state.entries.lower_bound(childPrefix(key));
    if (it != state.entries.end() && it->first == key) {
        ++it;
    }
    return it;
}

void logLine(const std::string& text) {
    std::fprintf(stderr, "fake namespace service: %s\n", text.c_str());
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Post-increment: returns the current counter value and moves the counter on, so no id is handed
// out twice.
std::string takeId(State& state) { return std::to_string(state.nextId++); }

// Accepts only decimal ids under 20 digits, which keeps stoull below 2^64. Relies on batches being
// sorted by start, as [first, second) ranges. With batches {(100,200)}, "150" is free unless
// already taken, "99" finds no batch and "200" lies past the end.
bool batchIdFree(const State& state, const std::string& id) {
    if (id.empty() || id.size() >= 20 || id.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const uint64_t value = std::stoull(id);
    auto after = std::upper_bound(
        state.batches.begin(), state.batches.end(), value,
        [](uint64_t v, const std::pair<uint64_t, uint64_t>& b) { return v < b.first; });
    if (after == state.batches.begin()) {
        return false;
    }
    const auto& batch = *(after - 1);
    return value < batch.second && state.takenBatchIds.count(value) == 0;
}

// Assumes batchIdFree accepted the id; otherwise stoull may throw.
void takeBatchId(State& state, const std::string& id) {
    state.takenBatchIds.insert(std::stoull(id));
}

// The access time reuses the modification time. The parent id and crypto policy are set only when
// non-empty.
std::shared_ptr<pt::FileletStatusProto> statusProto(const FakeBlockEntry& e) {
    pt::InodeStatusProto inode;
    inode.setType(e.type);
    inode.setFileId(S(e.fileId));
    if (!e.parentId.empty()) {
        inode.setParentId(S(e.parentId));
    }
    inode.setFileName(S(e.uri));
    inode.setSize(e.size);
    inode.setPermission(e.permission);
    inode.setOwner(S(e.owner));
    inode.setOwnerGroup(S(e.group));
    inode.setModificationTime(e.mtimeMs);
    inode.setAccessTime(e.mtimeMs);
    inode.setState(e.state);
    inode.setStoragePolicy(e.storagePolicy);
    inode.setCompressionType(e.compression);
    if (!e.cryptoPolicy.empty()) {
        inode.setCryptoPolicyData(S(e.cryptoPolicy));
    }
    auto status = std::make_shared<pt::FileletStatusProto>();
    status->setInodeData(inode.encode());
    status->setAttrBytes2(S(""));
    return status;
}

std::string encodeStatusPlain(const FakeBlockEntry& e) { return *statusProto(e)->encode(); }

// Changes state, so the lock must be held. An entry with remaining 2 shows Creating and shownSize
// twice, is erased on the second answer, and shows its real status from the third.
std::shared_ptr<pt::FileletStatusProto> listedStatus(State& state, const FakeBlockEntry& entry) {
    auto lag = state.lagging.find(entry.uri);
    if (lag == state.lagging.end()) {
        return statusProto(entry);
    }
    FakeBlockEntry shown = entry;
    shown.state = pt::FsState::Creating;
    shown.size = lag->second.shownSize;
    if (--lag->second.remaining <= 0) {
        state.lagging.erase(lag);
    }
    return statusProto(shown);
}

std::string encodeStatus(State& state, const FakeBlockEntry& entry) {
    return *listedStatus(state, entry)->encode();
}

// Descendants go first, then the entry itself. drop also clears the id map, lag and template of
// each key and returns the next iterator from map::erase, which keeps the loop valid.
void eraseSubtree(State& state, const std::string& key) {
    const std::string prefix = childPrefix(key);
    auto drop = [&state](std::map<std::string, FakeBlockEntry>::iterator it) {
        state.keyOfFileId.erase(it->second.fileId);
        state.lagging.erase(it->first);
        state.templates.erase(it->first);
        return state.entries.erase(it);
    };
    for (auto it = firstChild(state, key);
         it != state.entries.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        it = drop(it);
    }
    auto self = state.entries.find(key);
    if (self != state.entries.end()) {
        drop(self);
    }
}

FakeOutcome refuse(int32_t code, const std::string& text) {
    return FakeOutcome::failure(code, text);
}

}  // namespace fakens

namespace {

using fakens::State;

uint64_t startTimeMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The methods the model answers, with their handlers.
using CallFn = FakeOutcome (*)(State&, const std::string&);
// Built once. handle looks methods up here and install registers every method listed, so a method
// is served only if it has an entry.
const std::map<int32_t, CallFn>& modelMethods() {
    static const std::map<int32_t, CallFn> methods = {
        {1006, fakens::addBlockletsCall},
        {2003, fakens::createCall},
        {2005, fakens::deleteCall},
        {2006, fakens::renameCall},
        {2007, fakens::statusCall},
        {2008, fakens::listCall},
        {2010, fakens::finalizeCall},
        {2012, fakens::getXattrCall},
        {2013, fakens::setXattrCall},
        {2014, fakens::listXattrsCall},
        {2015, fakens::removeXattrCall},
        {2017, fakens::openCall},
        {2021, fakens::setStoragePolicyCall},
        {2022, fakens::getStoragePolicyCall},
        {2023, fakens::setPermissionCall},
        {2024, fakens::setOwnerCall},
        {2025, fakens::summaryCall},
        {2026, fakens::checkPermissionCall},
        {2034, fakens::setCompressionCall},
        {2035, fakens::getCompressionCall},
        {2036, fakens::flushCall},
        {2037, fakens::setCryptoPolicyCall},
        {2038, fakens::getCryptoPolicyCall},
        {2039, fakens::close2Call},
        {2040, fakens::idBatchCall},
    };
    return methods;
}

}  // namespace

FakeBlockNamespace::FakeBlockNamespace(FakeBlockNamespaceOptions options)
    : state_(std::make_shared<State>()) {
    // A firstId of 0 means the start time in microseconds.
    state_->nextId = options.firstId != 0 ? options.firstId : startTimeMicros();
    state_->options = std::move(options);
}

void FakeBlockNamespace::addNamespace(FakeNamespaceConfig config) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Only a block-mode namespace gets a root entry with an id; every config is listed either way.
    if (config.mode == pt::NamespaceMode::BLOCK_MODE) {
        FakeBlockEntry root;
        root.uri = fakens::rootKey(config.name);
        root.type = pt::FileletType::Directory;
        root.fileId = fakens::takeId(*state_);
        root.permission = state_->options.rootPermission;
        root.owner = state_->options.rootOwner;
        root.group = state_->options.rootGroup;
        root.mtimeMs = fakens::nowMs();
        root.state = pt::FsState::Finalized;
        state_->keyOfFileId[root.fileId] = root.uri;
        state_->entries[root.uri] = std::move(root);
    }
    state_->namespaces.push_back(std::move(config));
}

std::vector<FakeNamespaceConfig> FakeBlockNamespace::namespaces() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->namespaces;
}

std::string FakeBlockNamespace::configuration(int32_t version) const {
    return FakeNamespaceService::makeConfigurationOf(version, namespaces());
}

// Takes a copy of the view, replaces its configuration and writes it back.
void FakeBlockNamespace::install(FakeNamespaceService& service) const {
    FakeClusterView view = service.view();
    view.configuration = configuration(1);
    service.setView(view);
    auto state = state_;
    for (const auto& [method, fn] : modelMethods()) {
        (void)fn;
        const int32_t m = method;
        // Each handler holds its own copy, and all copies share state_ and so one model.
        FakeBlockNamespace self = *this;
        service.setHandler(m, [self](const ReceivedCall& call) { return self.handle(call); });
    }
    // Connect and heartbeat keep the service's own answers but refuse in standby.
    for (int32_t m : {1003, 1004}) {
        auto inner = service.handler(m);
        // The lock is released before `inner` runs, so the service's own handler is not called
        // under the model's mutex.
        service.setHandler(m, [state, inner](const ReceivedCall& call) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->standby) {
                    return FakeOutcome::failure(kNotActive, "Not Active");
                }
            }
            return inner ? inner(call) : FakeOutcome::failure(23002, "no handler");
        });
    }
}

// An unknown method is refused before locking. The handler runs under the non-recursive mutex, so
// a handler that called a locking member would deadlock.
FakeOutcome FakeBlockNamespace::handle(const ReceivedCall& call) const {
    auto fn = modelMethods().find(call.method);
    if (fn == modelMethods().end()) {
        return FakeOutcome::failure(23002, "unknown method " + std::to_string(call.method));
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->standby) {
        return FakeOutcome::failure(kNotActive, "Not Active");
    }
    return fn->second(*state_, call.body);
}

std::optional<FakeBlockEntry> FakeBlockNamespace::entry(const std::string& uri) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    fakens::ParsedPath p;
    if (fakens::parsePath(*state_, &uri, &p) != 0) {
        return std::nullopt;
    }
    auto it = state_->entries.find(p.key);
    if (it == state_->entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Empty for a bad or missing path as well as for a file with no blocklets.
std::vector<FakeBlockletRecord> FakeBlockNamespace::blocklets(const std::string& uri) const {
    auto e = entry(uri);
    return e ? e->blocklets : std::vector<FakeBlockletRecord>{};
}

std::vector<FakeBlockEntry> FakeBlockNamespace::entries(const std::string& nsName) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<FakeBlockEntry> out;
    const std::string prefix = fakens::rootKey(nsName);
    // The namespace root's key equals the prefix, so the root is the first entry returned.
    for (auto it = state_->entries.lower_bound(prefix);
         it != state_->entries.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        out.push_back(it->second);
    }
    return out;
}

// Refuses with 25001 for the root or an existing directory, 25002 if the parent is missing, 25011
// if the parent is not a directory, 25000 for an existing file and 23000 for a used id.
int32_t FakeBlockNamespace::put(FakeBlockEntry e) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    fakens::ParsedPath p;
    if (int32_t code = fakens::parsePath(*state_, &e.uri, &p); code != 0) {
        return code;
    }
    if (p.root) {
        return 25001;
    }
    auto parent = state_->entries.find(p.parentKey);
    if (parent == state_->entries.end()) {
        return 25002;
    }
    if (!parent->second.isDirectory()) {
        return 25011;
    }
    if (state_->entries.count(p.key) != 0) {
        // The key is known to exist here, so operator[] inserts nothing.
        return state_->entries[p.key].isDirectory() ? 25001 : 25000;
    }
    e.uri = p.key;
    e.parentId = parent->second.fileId;
    if (e.fileId.empty()) {
        e.fileId = fakens::takeId(*state_);
    } else if (state_->keyOfFileId.count(e.fileId) != 0) {
        return 23000;
    } else if (fakens::batchIdFree(*state_, e.fileId)) {
        fakens::takeBatchId(*state_, e.fileId);
    } else if (e.fileId.size() < 20 &&
               e.fileId.find_first_not_of("0123456789") == std::string::npos) {
        // Keep the counter past a given id, so that it is never handed out again.
        state_->nextId = std::max<uint64_t>(state_->nextId, std::stoull(e.fileId) + 1);
    }
    state_->keyOfFileId[e.fileId] = e.uri;
    state_->entries[p.key] = std::move(e);
    return 0;
}

// An unparsable path is ignored silently, and no directory needs to exist at the key.
void FakeBlockNamespace::setFileTemplate(const std::string& dirUri, FakeFileTemplate tmpl) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    fakens::ParsedPath p;
    if (fakens::parsePath(*state_, &dirUri, &p) == 0) {
        state_->templates[p.key] = std::move(tmpl);
    }
}

void FakeBlockNamespace::setFinalizeLag(int statusAnswers) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finalizeLag = statusAnswers;
}

void FakeBlockNamespace::setListIncludesSelf(bool include) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->listIncludesSelf = include;
}

void FakeBlockNamespace::setStandby(bool standby) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->standby = standby;
}

bool FakeBlockNamespace::standby() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->standby;
}

void FakeBlockNamespace::setIdBatchSize(int32_t count) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A negative count is clamped to 0, which answers an empty batch.
    state_->options.idBatchSize = count < 0 ? 0 : count;
}

uint64_t FakeBlockNamespace::nextId() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->nextId;
}

void FakeBlockNamespace::setTasks(const std::string& nsName, std::vector<std::string> lines) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks[nsName] = std::move(lines);
}

std::vector<std::string> FakeBlockNamespace::tasks(const std::string& nsName) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->tasks.find(nsName);
    return it == state_->tasks.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> FakeBlockNamespace::decommissioned() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->decommissioned;
}

void FakeBlockNamespace::recordDecommission(const std::string& host) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->decommissioned.push_back(host);
}

void FakeBlockNamespace::recordAdminQuery(FakeAdminQuery query) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The journal keeps the latest queries only, so a long-running program stays small.
    constexpr size_t kKeptQueries = 10000;
    // Once full, the oldest query is dropped before each push, so the size stays at 10,000.
    if (state_->adminQueries.size() >= kKeptQueries) {
        state_->adminQueries.erase(state_->adminQueries.begin());
    }
    state_->adminQueries.push_back(std::move(query));
}

std::vector<FakeAdminQuery> FakeBlockNamespace::adminQueries() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->adminQueries;
}

}  // namespace kestrun::testing
