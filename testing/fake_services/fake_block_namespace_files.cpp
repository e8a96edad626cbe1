// The file and directory methods of FakeBlockNamespace: status, open, list, create, delete,
// rename, flush, finalize, blocklet reports, id batches and close2.

#include <openssl/rand.h>

#include <set>

#include "common/generated/add_blocklet_info_list_proto.h"
#include "common/generated/add_blocklet_info_proto.h"
#include "common/generated/crypto_policy_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/manifest_record_proto.h"
#include "common/generated/manifest_records_proto.h"
#include "common/generated/nss_add_blocklet_request_proto.h"
#include "common/generated/nss_close2_request_proto.h"
#include "common/generated/nss_filelet_create_reply_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_delete_request_proto.h"
#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/nss_filelet_flush_request_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/nss_filelet_open_reply_proto.h"
#include "common/generated/nss_filelet_open_request_proto.h"
#include "common/generated/nss_filelet_rename_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_filelet_status_request_proto.h"
#include "common/generated/nss_next_entry_id_batch_reply_proto.h"
#include "common/generated/nss_next_entry_id_batch_request_proto.h"
#include "common/string_ptr.h"
#include "testing/fake_services/fake_block_namespace_state.h"

namespace kestrun::testing::fakens {

namespace pt = kestrun::protocol::type;

namespace {

using Entries = std::map<std::string, FakeBlockEntry>;

// Reads an optional string by reference and returns a static empty string for null, so callers can
// test emptiness or copy without their own null checks.
const std::string& text(const StringPtr& s) {
    static const std::string empty;
    return s ? *s : empty;
}

FakeOutcome notFound(const std::string& key) { return refuse(25002, "File Not Found: " + key); }

// Refusal for a path that is already taken: 25001 when the occupant is a directory, 25000 when it
// is a file.
FakeOutcome existsAs(const FakeBlockEntry& e) {
    return e.isDirectory() ? refuse(25001, "File already exists, which is a directory: " + e.uri)
                           : refuse(25000, "File already exists, which is a file: " + e.uri);
}

// The template of the nearest directory at or above `key` that has one.
FakeFileTemplate templateFor(const State& s, std::string key) {
    for (;;) {
        auto t = s.templates.find(key);
        if (t != s.templates.end()) {
            return t->second;
        }
        // Any key longer than the scheme prefix that ends in a slash is a namespace root, the last
        // place to look.
        if (key.size() > 6 && key.back() == '/') {  // the root "vnf://ns/"
            return {};
        }
        const size_t slash = key.rfind('/');
        // A slash before index 6 belongs to the scheme prefix, so no parent component is left to
        // strip.
        if (slash == std::string::npos || slash < 6) {
            return {};
        }
        key = key.substr(0, slash);
        // Cutting the last component of a key directly under the root leaves the bare namespace,
        // so the slash is put back to form the root's key.
        if (key.find('/', 6) == std::string::npos) {
            key += "/";
        }
    }
}

// A finished CryptoPolicy buffer from the template, with a fresh random IV.
std::string freshCryptoPolicy(const FakeCryptoTemplate& t) {
    // Each file gets a new 16-byte IV; when RAND_bytes fails, the empty result makes createCall
    // refuse with 23001.
    std::string iv(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
        return std::string();
    }
    pt::CryptoPolicyProto policy;
    // Every other field is copied from the template, so files created under the same directory
    // share cipher suite, key name, version and edek and differ only in IV.
    policy.setCipherSuite(t.cipherSuite);
    policy.setKeyIdName(S(t.keyIdName));
    policy.setKeyIdVersion(S(t.keyIdVersion));
    policy.setEdek(S(t.edek));
    policy.setIv(S(iv));
    return *policy.encode();
}

// Looks up the entry of a request path: 0 with `it` set, or the refusal.
FakeOutcome findEntry(State& s, const StringPtr& path, Entries::iterator* it, ParsedPath* p) {
    // On a parse error *it is left as it was; on a parsed path it is set even when the entry is
    // missing, then to s.entries.end().
    if (int32_t code = parsePath(s, path.get(), p); code != 0) {
        return refuse(code, "invalid path");
    }
    *it = s.entries.find(p->key);
    return *it == s.entries.end() ? notFound(p->key) : FakeOutcome();
}

std::string statusReply(State& s, const FakeBlockEntry& e) {
    pt::NssFileletStatusReplyProto reply;
    reply.setStatusData(S(encodeStatus(s, e)));
    return *reply.encode();
}

// The file a flush or finalize names: the path's entry, which must be a file with the id given.
FakeOutcome writtenFile(State& s, const StringPtr& path, const StringPtr& inodeId,
                        Entries::iterator* it) {
    ParsedPath p;
    FakeOutcome found = findEntry(s, path, it, &p);
    if (found.errorCode != 0) {
        return found;
    }
    // Flush and finalize apply to files only; a directory at the path gives 25001.
    if ((*it)->second.isDirectory()) {
        return refuse(25001, "File already exists, which is a directory: " + p.key);
    }
    // An absent or empty inode id skips the identity check, so only a writer that sends an id is
    // held to it.
    if (inodeId && !inodeId->empty() && *inodeId != (*it)->second.fileId) {
        // The path now holds another file (deleted or replaced since the writer opened it).
        return refuse(25002, "File Not Found: " + p.key + " with id " + *inodeId);
    }
    return FakeOutcome();
}

// The entry id of a create: the id the request carries when an id batch of this run handed it
// out and no file took it yet, else a fresh one.
std::string idForCreate(State& s, const std::string& requested) {
    // Taking the batch id marks it used, so a later create naming the same id gets a fresh one
    // from takeId and a later close2 naming it is refused.
    if (batchIdFree(s, requested)) {
        takeBatchId(s, requested);
        return requested;
    }
    return takeId(s);
}

// The request of `Proto` in `body` and the entry its path names; null, with `*fail` set, when
// the body does not decode or the path names no entry.
template <typename Proto>
std::shared_ptr<Proto> decodeNamed(State& s, const std::string& body, FakeOutcome* fail,
                                   Entries::iterator* it, ParsedPath* p) {
    // On success *it points at the entry and *p holds the parsed path; on null the caller simply
    // returns *fail, set by decodeRequest or by findEntry.
    auto request = decodeRequest<Proto>(body, fail);
    if (!request) {
        return nullptr;
    }
    *fail = findEntry(s, request->getPath(), it, p);
    return fail->errorCode != 0 ? nullptr : request;
}

}  // namespace

FakeOutcome statusCall(State& s, const std::string& body) {
    FakeOutcome fail;
    Entries::iterator it;
    ParsedPath p;
    auto request = decodeNamed<pt::NssFileletStatusRequestProto>(s, body, &fail, &it, &p);
    // Status comes from encodeStatus with the state, unlike createCall's reply, which uses
    // encodeStatusPlain.
    return request ? FakeOutcome::reply(statusReply(s, it->second)) : fail;
}

FakeOutcome openCall(State& s, const std::string& body) {
    FakeOutcome fail;
    Entries::iterator it;
    ParsedPath p;
    auto request = decodeNamed<pt::NssFileletOpenRequestProto>(s, body, &fail, &it, &p);
    if (!request) {
        return fail;
    }
    // Only files can be opened; a directory is refused with the 25001 already-exists code.
    if (it->second.isDirectory()) {
        return existsAs(it->second);
    }
    pt::NssFileletOpenReplyProto reply;
    reply.setStatusData(S(encodeStatus(s, it->second)));
    return FakeOutcome::reply(*reply.encode());
}

FakeOutcome listCall(State& s, const std::string& body) {
    FakeOutcome fail;
    Entries::iterator it;
    ParsedPath p;
    auto request = decodeNamed<pt::NssFileletListRequestProto>(s, body, &fail, &it, &p);
    if (!request) {
        return fail;
    }
    std::vector<const FakeBlockEntry*> listed;
    // A file lists as itself alone; a directory lists itself only when s.listIncludesSelf is set.
    if (!it->second.isDirectory() || s.listIncludesSelf) {
        listed.push_back(&it->second);
    }
    if (it->second.isDirectory()) {
        const std::string prefix = childPrefix(p.key);
        const bool recursive = request->getRecursive();
        for (auto c = firstChild(s, p.key);
             c != s.entries.end() && c->first.compare(0, prefix.size(), prefix) == 0; ++c) {
            // Without recursion only keys with no further slash after the prefix, the direct
            // children, are kept; recursion keeps every descendant, in s.entries key order.
            if (recursive || c->first.find('/', prefix.size()) == std::string::npos) {
                listed.push_back(&c->second);
            }
        }
    }
    return FakeOutcome::reply(encodeListReply(s, listed));
}

FakeOutcome createCall(State& s, const std::string& body) {
    FakeOutcome fail;
    std::string user;
    auto request = decodeRequest<pt::NssFileletCreateRequestProto>(body, &fail, &user);
    if (!request) {
        return fail;
    }
    pt::FileletStatusProtoPtr given = request->getStatus();
    pt::InodeStatusProtoPtr inode = given ? given->getInode() : nullptr;
    // Status data that was sent but yields no inode is refused with 23007 before the path is
    // parsed; a request without status data creates a plain file with defaults.
    if (request->getStatusData() && !inode) {
        return refuse(23007, "create status failed verification");
    }
    ParsedPath p;
    if (int32_t code = parsePath(s, request->getPath().get(), &p); code != 0) {
        return refuse(code, "invalid path");
    }
    // Creating the root is answered as an existing directory.
    if (p.root) {
        return refuse(25001, "File already exists, which is a directory: " + p.key);
    }
    auto parent = s.entries.find(p.parentKey);
    if (parent == s.entries.end()) {
        return notFound(p.parentKey);
    }
    if (!parent->second.isDirectory()) {
        return refuse(25011, "Parent is a file: " + p.parentKey);
    }
    // Only an inode of type Directory makes a directory; any other type, or no inode at all, makes
    // a file.
    const bool directory = inode && inode->getType() == pt::FileletType::Directory;
    auto existing = s.entries.find(p.key);
    if (existing != s.entries.end()) {
        // Overwrite is allowed only for a file replacing a file with the overwrite flag set; a
        // directory over anything, or anything over a directory, is refused.
        if (directory || request->getOverwrite() == 0 || existing->second.isDirectory()) {
            return existsAs(existing->second);
        }
        eraseSubtree(s, p.key);  // overwrite replaces the file, its id and its blocklets
    }
    FakeBlockEntry e;
    e.uri = p.key;
    e.type = directory ? pt::FileletType::Directory : pt::FileletType::File;
    e.parentId = parent->second.fileId;
    // The client's proposed id is kept only when idForCreate accepts it; an empty or rejected id
    // gets a fresh one.
    e.fileId = idForCreate(s, inode ? text(inode->getFileId()) : std::string());
    // Mode defaults to 0644 without an inode and keeps only the low twelve bits either way.
    e.permission = static_cast<int16_t>((inode ? inode->getPermission() : 0644) & 07777);
    // Owner falls back from the inode's owner to the calling user, then to the superuser; the
    // group falls back to the parent's group.
    e.owner = inode && !text(inode->getOwner()).empty() ? text(inode->getOwner()) : user;
    if (e.owner.empty()) {
        e.owner = s.options.superUser;
    }
    e.group = inode && !text(inode->getOwnerGroup()).empty() ? text(inode->getOwnerGroup())
                                                             : parent->second.group;
    e.mtimeMs = nowMs();
    // Directories start Finalized with no policies; files start Creating and copy storage policy,
    // compression and crypto from the nearest template at or above the parent.
    if (directory) {
        e.state = pt::FsState::Finalized;
    } else {
        const FakeFileTemplate t = templateFor(s, p.parentKey);
        e.state = pt::FsState::Creating;
        e.storagePolicy = t.storagePolicy;
        e.compression = t.compression;
        if (t.crypto) {
            e.cryptoPolicy = freshCryptoPolicy(*t.crypto);
            if (e.cryptoPolicy.empty()) {
                return refuse(23001, "no random bytes for the file's IV");
            }
        }
    }
    // addBlockletsCall finds files through keyOfFileId, so every place that stores an entry also
    // records its key here.
    s.keyOfFileId[e.fileId] = e.uri;
    const FakeBlockEntry& stored = s.entries[p.key] = std::move(e);
    pt::NssFileletCreateReplyProto reply;
    reply.setStatusData(S(encodeStatusPlain(stored)));
    return FakeOutcome::reply(*reply.encode());
}

FakeOutcome deleteCall(State& s, const std::string& body) {
    FakeOutcome fail;
    Entries::iterator it;
    ParsedPath p;
    auto request = decodeNamed<pt::NssFileletDeleteRequestProto>(s, body, &fail, &it, &p);
    if (!request) {
        return fail;
    }
    // The root is refused even when recursive is set.
    if (p.root) {
        return refuse(25008, "the root may not be deleted");
    }
    // Emptiness is judged by whether the first key after p.key carries the child prefix; a file
    // has no such key, so deleting a file needs no recursive flag.
    const std::string prefix = childPrefix(p.key);
    auto child = firstChild(s, p.key);
    const bool hasChildren =
        child != s.entries.end() && child->first.compare(0, prefix.size(), prefix) == 0;
    if (hasChildren && !request->getRecursive()) {
        return refuse(25009, "Directory is not Empty: " + p.key);
    }
    eraseSubtree(s, p.key);
    return FakeOutcome::reply("");
}

FakeOutcome renameCall(State& s, const std::string& body) {
    FakeOutcome fail;
    auto request = decodeRequest<pt::NssFileletRenameRequestProto>(body, &fail);
    if (!request) {
        return fail;
    }
    Entries::iterator src;
    ParsedPath from;
    FakeOutcome found = findEntry(s, request->getSrcPath(), &src, &from);
    if (found.errorCode != 0) {
        return found;
    }
    ParsedPath to;
    if (int32_t code = parsePath(s, request->getDstPath().get(), &to); code != 0) {
        return refuse(code, "invalid path");
    }
    // Renaming a path onto itself succeeds with no change, and this check comes before the root
    // and namespace checks.
    if (to.key == from.key) {
        return FakeOutcome::reply("");
    }
    // Neither side may be a root and both must lie in the same namespace; each of these gives
    // 23000.
    if (from.root || to.root || from.ns != to.ns) {
        return refuse(23000, "cannot rename " + from.key + " to " + to.key);
    }
    const std::string fromPrefix = childPrefix(from.key);
    // The destination may not start with the source's child prefix, that is, lie inside the
    // subtree being moved; this gives 25010.
    if (to.key.compare(0, fromPrefix.size(), fromPrefix) == 0) {
        return refuse(25010, "Destination is a child of the source: " + to.key);
    }
    auto dst = s.entries.find(to.key);
    if (dst != s.entries.end()) {
        return existsAs(dst->second);
    }
    auto parent = s.entries.find(to.parentKey);
    if (parent == s.entries.end()) {
        return notFound(to.parentKey);
    }
    if (!parent->second.isDirectory()) {
        return refuse(25013, "Parent of destination is a file: " + to.parentKey);
    }
    // Move the entry and its subtree under the new key.
    std::vector<FakeBlockEntry> moved;
    // Copies are taken before eraseSubtree, so the moved entries survive the erase.
    moved.push_back(src->second);
    for (auto c = firstChild(s, from.key);
         c != s.entries.end() && c->first.compare(0, fromPrefix.size(), fromPrefix) == 0; ++c) {
        moved.push_back(c->second);
    }
    // Templates of moved directories are read under their old keys before the erase, re-keyed, and
    // inserted once the entries are in place.
    std::map<std::string, FakeFileTemplate> templates;
    for (const auto& e : moved) {
        auto t = s.templates.find(e.uri);
        if (t != s.templates.end()) {
            templates[to.key + e.uri.substr(from.key.size())] = t->second;
        }
    }
    eraseSubtree(s, from.key);
    // Only the top entry changes parent; the descendants' parents keep their file ids, so their
    // parentId stays right.
    moved.front().parentId = parent->second.fileId;
    for (auto& e : moved) {
        e.uri = to.key + e.uri.substr(from.key.size());
        s.keyOfFileId[e.fileId] = e.uri;
        s.entries[e.uri] = std::move(e);
    }
    s.templates.insert(templates.begin(), templates.end());
    return FakeOutcome::reply("");
}

namespace {

// A flush or finalize of `Proto`: the file it names takes the reported size and a fresh
// modification time; a finalize also marks it Finalized (with a finalize lag set, a file not
// finalized before keeps showing its earlier size for a while).
template <typename Proto>
FakeOutcome writtenSizeCall(State& s, const std::string& body, bool finalize) {
    FakeOutcome fail;
    auto request = decodeRequest<Proto>(body, &fail);
    if (!request) {
        return fail;
    }
    Entries::iterator it;
    FakeOutcome found = writtenFile(s, request->getPath(), request->getInodeId(), &it);
    if (found.errorCode != 0) {
        return found;
    }
    // The lag is recorded only on a file's first finalize and before the size is overwritten, so
    // s.lagging holds the lag count with the size from before this finalize.
    if (finalize && s.finalizeLag > 0 && it->second.state != pt::FsState::Finalized) {
        s.lagging[it->first] = {s.finalizeLag, it->second.size};
    }
    // The reported size replaces the stored one outright, whether larger or smaller.
    it->second.size = request->getSize();
    if (finalize) {
        it->second.state = pt::FsState::Finalized;
    }
    it->second.mtimeMs = nowMs();
    return FakeOutcome::reply("");
}

}  // namespace

FakeOutcome flushCall(State& s, const std::string& body) {
    // A flush updates size and modification time only; the file keeps its current state.
    return writtenSizeCall<pt::NssFileletFlushRequestProto>(s, body, false);
}

FakeOutcome finalizeCall(State& s, const std::string& body) {
    return writtenSizeCall<pt::NssFileletFinalizeRequestProto>(s, body, true);
}

FakeOutcome addBlockletsCall(State& s, const std::string& body) {
    FakeOutcome fail;
    auto request = decodeRequest<pt::NssAddBlockletRequestProto>(body, &fail);
    if (!request) {
        return fail;
    }
    auto list = request->getAddBlocklets();
    if (!list) {
        // A list that was sent but did not verify gives 23007; no list at all gives 23000.
        return request->getAddBlockletsData() ? refuse(23007, "blocklet list failed verification")
                                              : refuse(23000, "no blocklets reported");
    }
    // Check the whole report first, so that a refused report changes nothing.
    std::vector<std::pair<FakeBlockEntry*, FakeBlockletRecord>> records;
    const auto& infos = list->getAddBlockletInfos();
    // A report with no infos passes and changes nothing.
    for (const auto& info : infos ? *infos : std::vector<pt::AddBlockletInfoProtoPtr>{}) {
        const std::string id = text(info->getBlockletId());
        const size_t dash = id.rfind('-');
        // A blocklet id is a file id, a dash, then decimal digits; the last dash splits them and
        // both sides must be non-empty. Example: 1234-7 names file id 1234, while 1234- or 1234-x
        // is refused.
        if (dash == std::string::npos || dash == 0 || dash + 1 == id.size() ||
            id.find_first_not_of("0123456789", dash + 1) != std::string::npos) {
            return refuse(23000, "bad blocklet id " + id);
        }
        auto key = s.keyOfFileId.find(id.substr(0, dash));
        if (key == s.keyOfFileId.end()) {
            return refuse(25002, "File Not Found for blocklet " + id);
        }
        FakeBlockEntry& file = s.entries[key->second];
        if (file.isDirectory()) {
            return refuse(25001, "blocklet " + id + " names a directory");
        }
        records.emplace_back(&file, FakeBlockletRecord{id, info->getSize(), info->getBacked(),
                                                       info->getCompressionType()});
    }
    // Runs only after every info passed, so a refused report leaves all files untouched.
    for (auto& [file, record] : records) {
        bool replaced = false;
        for (auto& b : file->blocklets) {
            // A reported id the file already holds replaces that record in place, so a rewritten
            // blocklet keeps its position and is not counted twice.
            if (b.id == record.id) {
                b = record;  // a blocklet written again
                replaced = true;
            }
        }
        if (!replaced) {
            file->blocklets.push_back(record);
        }
    }
    return FakeOutcome::reply("");
}

FakeOutcome idBatchCall(State& s, const std::string& body) {
    FakeOutcome fail;
    auto request = decodeRequest<pt::NssNextEntryIdBatchRequestProto>(body, &fail);
    if (!request) {
        return fail;
    }
    pt::NssNextEntryIdBatchReplyProto reply;
    // Batch size comes from the options, not the request. Example: nextId 100 with size 50 replies
    // start "100", count 50, records the range 100 to 149 and moves nextId to 150.
    const int32_t count = s.options.idBatchSize;
    reply.setStartId(S(std::to_string(s.nextId)));
    reply.setCount(count);
    // With a count of 0 or less the reply still carries start and count, but no range is recorded
    // and nextId does not move.
    if (count > 0) {
        s.batches.emplace_back(s.nextId, s.nextId + static_cast<uint64_t>(count));
        s.nextId += static_cast<uint64_t>(count);
    }
    return FakeOutcome::reply(*reply.encode());
}

FakeOutcome close2Call(State& s, const std::string& body) {
    FakeOutcome fail;
    auto request = decodeRequest<pt::NssClose2RequestProto>(body, &fail);
    if (!request) {
        return fail;
    }
    auto manifest = request->getManifest();
    // Manifest data that did not verify gives 23007, checked before the abort flag.
    if (request->getManifestData() && !manifest) {
        return refuse(23007, "manifest failed verification");
    }
    // An abort, or a close with no manifest, succeeds and changes no entry.
    if (request->getAbort() || !manifest) {
        return FakeOutcome::reply("");  // an abort leaves the entries as they are
    }
    // Check every record first, so that a refused close commits nothing.
    struct Commit {
        std::string key;
        std::string parentKey;
        std::string fileId;
        int64_t size;
    };
    std::vector<Commit> commits;
    std::set<std::string> newIds;
    const auto& records = manifest->getRecords();
    for (const auto& r : records ? *records : std::vector<pt::ManifestRecordProtoPtr>{}) {
        ParsedPath p;
        // A root path in a record is refused with 25001, while a parse error keeps its own code.
        if (int32_t code = parsePath(s, r->getPath().get(), &p); code != 0 || p.root) {
            return refuse(code != 0 ? code : 25001, "invalid path in manifest");
        }
        const std::string fileId = text(r->getFileId());
        if (fileId.empty()) {
            return refuse(23000, "manifest record without file id: " + p.key);
        }
        auto existing = s.entries.find(p.key);
        // An existing path must be a file with the same id; the record then only updates it.
        if (existing != s.entries.end()) {
            if (existing->second.isDirectory()) {
                return existsAs(existing->second);
            }
            if (existing->second.fileId != fileId) {
                return refuse(25000, "File already exists, which is a file: " + p.key);
            }
        } else {
            // A new file needs an existing directory as parent, else 25002 for the parent key.
            auto parent = s.entries.find(p.parentKey);
            if (parent == s.entries.end() || !parent->second.isDirectory()) {
                return notFound(p.parentKey);
            }
            // A new file takes an id an id batch of this run handed out, so no id repeats.
            if (!batchIdFree(s, fileId) || !newIds.insert(fileId).second) {
                return refuse(23000, "file id " + fileId + " was not handed out: " + p.key);
            }
        }
        // Only path, id and size come from the record; the other fields come from the template,
        // the parent or the request.
        commits.push_back({p.key, p.parentKey, fileId, r->getSize()});
    }
    for (const auto& c : commits) {
        // operator[] creates a default entry for a new key; its empty uri marks it as new and
        // triggers the setup below.
        FakeBlockEntry& e = s.entries[c.key];
        if (e.uri.empty()) {
            const FakeFileTemplate t = templateFor(s, c.parentKey);
            e.uri = c.key;
            e.fileId = c.fileId;
            e.parentId = s.entries[c.parentKey].fileId;
            e.owner = s.options.superUser;
            e.group = s.entries[c.parentKey].group;
            e.storagePolicy = t.storagePolicy;
            e.compression = t.compression;
            s.keyOfFileId[c.fileId] = c.key;
            // Taking the batch id here makes it unusable by a later create or close2.
            takeBatchId(s, c.fileId);
        }
        e.size = c.size;
        e.state = pt::FsState::Finalized;
        e.mtimeMs = nowMs();
        // A non-empty owner or group from the request applies to every record, new or existing,
        // after the defaults.
        if (!text(request->getOwner()).empty()) {
            e.owner = text(request->getOwner());
        }
        if (!text(request->getGroup()).empty()) {
            e.group = text(request->getGroup());
        }
    }
    return FakeOutcome::reply("");
}

}  // namespace kestrun::testing::fakens
