// The attribute methods of FakeBlockNamespace: extended attributes, permission and owner,
// content summary, the permission check and the storage, compression and crypto policies.

#include "common/generated/crypto_policy_proto.h"
#include "common/generated/filelet_summary_list_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/filelet_xattribute_list_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_get_compression_request_proto.h"
#include "common/generated/nss_filelet_get_storage_policy_request_proto.h"
#include "common/generated/nss_filelet_get_xattr_reply_proto.h"
#include "common/generated/nss_filelet_get_xattr_request_proto.h"
#include "common/generated/nss_filelet_list_xattrs_reply_proto.h"
#include "common/generated/nss_filelet_list_xattrs_request_proto.h"
#include "common/generated/nss_filelet_remove_xattr_request_proto.h"
#include "common/generated/nss_filelet_set_compression_request_proto.h"
#include "common/generated/nss_filelet_set_owner_request_proto.h"
#include "common/generated/nss_filelet_set_permission_request_proto.h"
#include "common/generated/nss_filelet_set_storage_policy_request_proto.h"
#include "common/generated/nss_filelet_set_xattr_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_filelet_summary_reply_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_get_crypto_policy_request_proto.h"
#include "common/generated/nss_set_crypto_policy_request_proto.h"
#include "common/generated/xattribute_proto.h"
#include "common/string_ptr.h"
#include "testing/fake_services/fake_block_namespace_state.h"

namespace kestrun::testing::fakens {

namespace pt = kestrun::protocol::type;

namespace {

// Decodes a request of table `Proto` and finds the entry of its path; on success `entry` points
// at the model's entry and the outcome has code 0.
template <typename Proto>
FakeOutcome requestEntry(State& s, const std::string& body, std::shared_ptr<Proto>* request,
                         FakeBlockEntry** entry, std::string* key = nullptr,
                         std::string* user = nullptr) {
    // Returned as is when decodeRequest yields no request, so whatever refusal decodeRequest put
    // there reaches the caller unchanged.
    FakeOutcome fail;
    *request = decodeRequest<Proto>(body, &fail, user);
    if (!*request) {
        return fail;
    }
    ParsedPath p;
    // A nonzero code from parsePath becomes the refusal code, so callers see the parser's own code
    // rather than a fixed one.
    if (int32_t code = parsePath(s, (*request)->getPath().get(), &p); code != 0) {
        return refuse(code, "invalid path");
    }
    // The lookup uses p.key, the parsed form of the path, not the raw request text.
    auto it = s.entries.find(p.key);
    if (it == s.entries.end()) {
        // An unknown path gives 25002, the same code checkPermissionCall uses for a missing entry.
        return refuse(25002, "File Not Found: " + p.key);
    }
    *entry = &it->second;
    // Only summaryCall and the three policy setters ask for the key; the other callers pass null.
    if (key) {
        *key = p.key;
    }
    return FakeOutcome();
}

// Wraps the entry's plain status encoding in a status reply; both the storage policy getter and
// the compression getter answer with it, so the client reads the policy out of the full status.
std::string statusOf(const FakeBlockEntry& e) {
    pt::NssFileletStatusReplyProto reply;
    reply.setStatusData(S(encodeStatusPlain(e)));
    return *reply.encode();
}

// True when `user` may do `action` (FsAction bits: 4 read, 2 write, 1 execute) on `e`.
bool permits(const State& s, const FakeBlockEntry& e, const std::string& user, int action) {
    // Action 0 asks for nothing and the superuser passes everything, so neither case looks at the
    // permission bits.
    if (action == 0 || user == s.options.superUser) {
        return true;
    }
    // The owner is judged by bits 6-8 and every other user by bits 0-2; the group bits 3-5 are not
    // consulted. Example: permission 0750, action 4 (read): the owner gets (0750 >> 6) & 07 = 7
    // and passes, any other user gets 0750 & 07 = 0 and is refused.
    const int shift = user == e.owner ? 6 : 0;
    const int bits = (e.permission >> shift) & 07;
    // Every requested bit must be present: action 6 (read and write) against bits 4 is refused,
    // since 4 & 6 = 4, not 6.
    return (bits & action) == action;
}

}  // namespace

FakeOutcome getXattrCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletGetXattrRequestProto> request;
    FakeBlockEntry* e = nullptr;
    if (FakeOutcome o = requestEntry(s, body, &request, &e); o.errorCode != 0) {
        return o;
    }
    const auto& name = request->getName();
    // An absent name is treated like an unknown one and gives 25101 rather than a separate error.
    auto x = name ? e->xattrs.find(*name) : e->xattrs.end();
    if (x == e->xattrs.end()) {
        return refuse(25101, "attr not found");
    }
    pt::XattributeProto attr;
    attr.setName(S(x->first));
    attr.setValue(S(x->second));
    pt::NssFileletGetXattrReplyProto reply;
    reply.setXattrData(attr.encode());
    return FakeOutcome::reply(*reply.encode());
}

FakeOutcome setXattrCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletSetXattrRequestProto> request;
    FakeBlockEntry* e = nullptr;
    if (FakeOutcome o = requestEntry(s, body, &request, &e); o.errorCode != 0) {
        return o;
    }
    const auto& name = request->getName();
    if (!name || name->empty()) {
        return refuse(25102, "attr set error: no name");
    }
    const auto& value = request->getValue();
    // Sets a new attribute or replaces an existing value; an absent value is stored as the empty
    // string, so the attribute still exists afterwards and listXattrsCall shows it.
    e->xattrs[*name] = value ? *value : std::string();
    return FakeOutcome::reply("");
}

FakeOutcome listXattrsCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletListXattrsRequestProto> request;
    FakeBlockEntry* e = nullptr;
    if (FakeOutcome o = requestEntry(s, body, &request, &e); o.errorCode != 0) {
        return o;
    }
    // Every attribute of the entry goes into the reply with its value; an entry without attributes
    // gives an empty list, not an error.
    auto attrs = std::make_shared<std::vector<pt::XattributeProtoPtr>>();
    for (const auto& [name, value] : e->xattrs) {
        auto attr = std::make_shared<pt::XattributeProto>();
        attr->setName(S(name));
        attr->setValue(S(value));
        attrs->push_back(attr);
    }
    pt::FileletXattributeListProto list;
    list.setXattrs(attrs);
    pt::NssFileletListXattrsReplyProto reply;
    reply.setXattrListData(list.encode());
    return FakeOutcome::reply(*reply.encode());
}

FakeOutcome removeXattrCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletRemoveXattrRequestProto> request;
    FakeBlockEntry* e = nullptr;
    if (FakeOutcome o = requestEntry(s, body, &request, &e); o.errorCode != 0) {
        return o;
    }
    const auto& name = request->getName();
    // erase returning 0 means the name was not present; an absent name and an unknown name both
    // give 25101, as in getXattrCall.
    if (!name || e->xattrs.erase(*name) == 0) {
        return refuse(25101, "attr not found");
    }
    return FakeOutcome::reply("");
}

FakeOutcome setPermissionCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletSetPermissionRequestProto> request;
    FakeBlockEntry* e = nullptr;
    if (FakeOutcome o = requestEntry(s, body, &request, &e); o.errorCode != 0) {
        return o;
    }
    // Only the low twelve mode bits are kept, so 0100755 becomes 0755; no permission check is made
    // on the caller before the change.
    e->permission = static_cast<int16_t>(request->getPermission() & 07777);
    return FakeOutcome::reply("");
}

FakeOutcome setOwnerCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletSetOwnerRequestProto> request;
    FakeBlockEntry* e = nullptr;
    if (FakeOutcome o = requestEntry(s, body, &request, &e); o.errorCode != 0) {
        return o;
    }
    // An absent or empty name leaves that part unchanged.
    if (const auto& u = request->getUsername(); u && !u->empty()) {
        e->owner = *u;
    }
    // The group follows the same rule independently of the user, so a request carrying only a
    // group name changes just the group.
    if (const auto& g = request->getGroupName(); g && !g->empty()) {
        e->group = *g;
    }
    return FakeOutcome::reply("");
}

FakeOutcome summaryCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletSummaryRequestProto> request;
    FakeBlockEntry* e = nullptr;
    std::string key;
    if (FakeOutcome o = requestEntry(s, body, &request, &e, &key); o.errorCode != 0) {
        return o;
    }
    // Directories, the entry itself included when it is one, add to dirs; only files add to files
    // and to length.
    int64_t length = 0;
    int64_t files = 0;
    int64_t dirs = 0;
    auto count = [&](const FakeBlockEntry& x) {
        if (x.isDirectory()) {
            ++dirs;
        } else {
            ++files;
            length += x.size;
        }
    };
    // The entry itself is counted first, so a plain file yields files 1, dirs 0 and its own size
    // as length.
    count(*e);
    const std::string prefix = childPrefix(key);
    // Scans s.entries from the first child while keys keep the child prefix, which reaches
    // descendants at every depth, not only direct children; for a file the isDirectory test ends
    // the loop at once. Example: a directory holding files of 10 and 5 bytes and one empty
    // subdirectory gives length 15, files 2, dirs 2.
    for (auto c = firstChild(s, key); e->isDirectory() && c != s.entries.end() &&
                                      c->first.compare(0, prefix.size(), prefix) == 0;
         ++c) {
        count(c->second);
    }
    auto summary = std::make_shared<pt::FileletSummaryProto>();
    summary->setPath(S(key));
    summary->setLength(length);
    summary->setFileCount(files);
    summary->setDirectoryCount(dirs);
    pt::FileletSummaryListProto list;
    // The reply's list always holds exactly this one summary.
    list.setSummaries(std::make_shared<std::vector<pt::FileletSummaryProtoPtr>>(
        std::vector<pt::FileletSummaryProtoPtr>{summary}));
    pt::NssFileletSummaryReplyProto reply;
    reply.setSummaryListData(list.encode());
    return FakeOutcome::reply(*reply.encode());
}

FakeOutcome checkPermissionCall(State& s, const std::string& body) {
    FakeOutcome fail;
    std::string user;
    // The caller's user comes out of decodeRequest and is the name the permission bits are checked
    // against.
    auto request = decodeRequest<pt::nssCheckPermissionRequestProto>(body, &fail, &user);
    if (!request) {
        return fail;
    }
    ParsedPath p;
    if (int32_t code = parsePath(s, request->getPath().get(), &p); code != 0) {
        return refuse(code, "invalid path");
    }
    // Both masks keep only the read, write and execute bits; a mask that ends up 0 skips its check
    // entirely.
    const int parentAccess = request->getParentAccess() & 07;
    const int access = request->getAccess() & 07;
    // The parent is checked first and skipped for the root, which has no parent; a missing parent
    // or denied parent access refuses before the path itself is looked up.
    if (parentAccess != 0 && !p.root) {
        auto parent = s.entries.find(p.parentKey);
        if (parent == s.entries.end()) {
            return refuse(25002, "File Not Found: " + p.parentKey);
        }
        if (!permits(s, parent->second, user, parentAccess)) {
            return refuse(25016, "Permission denied: user " + user + " on " + p.parentKey);
        }
    }
    // With access 0 the path is never looked up, so a request that only asks about the parent
    // succeeds even when the path does not exist.
    if (access != 0) {
        auto it = s.entries.find(p.key);
        if (it == s.entries.end()) {
            return refuse(25002, "File Not Found: " + p.key);
        }
        if (!permits(s, it->second, user, access)) {
            return refuse(25016, "Permission denied: user " + user + " on " + p.key);
        }
    }
    return FakeOutcome::reply("");
}

FakeOutcome setStoragePolicyCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletSetStoragePolicyRequestProto> request;
    FakeBlockEntry* e = nullptr;
    std::string key;
    if (FakeOutcome o = requestEntry(s, body, &request, &e, &key); o.errorCode != 0) {
        return o;
    }
    // The value is stored as given, with no check of its contents.
    e->storagePolicy = request->getStoragePolicy();
    // For a directory the policy also goes into its template, which templateFor hands to files
    // created beneath it later; entries that already exist below keep their own policy.
    if (e->isDirectory()) {
        s.templates[key].storagePolicy = e->storagePolicy;  // new files below it take it
    }
    return FakeOutcome::reply("");
}

FakeOutcome getStoragePolicyCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletGetStoragePolicyRequestProto> request;
    FakeBlockEntry* e = nullptr;
    if (FakeOutcome o = requestEntry(s, body, &request, &e); o.errorCode != 0) {
        return o;
    }
    // Answers with the entry's whole status rather than the policy alone.
    return FakeOutcome::reply(statusOf(*e));
}

FakeOutcome setCompressionCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletSetCompressionRequestProto> request;
    FakeBlockEntry* e = nullptr;
    std::string key;
    if (FakeOutcome o = requestEntry(s, body, &request, &e, &key); o.errorCode != 0) {
        return o;
    }
    // As with the storage policy, the entry takes the type as given and a directory also passes it
    // to later files through its template.
    e->compression = request->getCompressionType();
    if (e->isDirectory()) {
        s.templates[key].compression = e->compression;  // new files below it take it
    }
    return FakeOutcome::reply("");
}

FakeOutcome getCompressionCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssFileletGetCompressionRequestProto> request;
    FakeBlockEntry* e = nullptr;
    if (FakeOutcome o = requestEntry(s, body, &request, &e); o.errorCode != 0) {
        return o;
    }
    // Same full status reply as getStoragePolicyCall.
    return FakeOutcome::reply(statusOf(*e));
}

FakeOutcome setCryptoPolicyCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssSetCryptoPolicyRequestProto> request;
    FakeBlockEntry* e = nullptr;
    std::string key;
    if (FakeOutcome o = requestEntry(s, body, &request, &e, &key); o.errorCode != 0) {
        return o;
    }
    if (!e->isDirectory()) {
        // An existing file's data is already written with its own key (or none).
        return refuse(23000, "crypto policy is set on directories: " + key);
    }
    // The key name comes from getAttrText2; an absent or empty name clears the template's crypto,
    // so later files below get no crypto policy; otherwise only the key name changes. The
    // directory entry's own cryptoPolicy and files that already exist are left alone.
    const auto& keyName = request->getAttrText2();
    FakeFileTemplate& t = s.templates[key];
    if (!keyName || keyName->empty()) {
        t.crypto.reset();
    } else {
        // With no crypto set yet, a first call starts from a default FakeCryptoTemplate, so cipher
        // suite, key version and edek keep their default values.
        FakeCryptoTemplate crypto = t.crypto.value_or(FakeCryptoTemplate{});
        crypto.keyIdName = *keyName;
        t.crypto = crypto;
    }
    return FakeOutcome::reply("");
}

FakeOutcome getCryptoPolicyCall(State& s, const std::string& body) {
    std::shared_ptr<pt::NssGetCryptoPolicyRequestProto> request;
    FakeBlockEntry* e = nullptr;
    if (FakeOutcome o = requestEntry(s, body, &request, &e); o.errorCode != 0) {
        return o;
    }
    // Returns the stored CryptoPolicy buffer as is, not wrapped in a reply message; it is empty
    // unless createCall wrote one for this entry.
    return FakeOutcome::reply(e->cryptoPolicy);
}

}  // namespace kestrun::testing::fakens
