// Directory archive, unarchive and restore against the local Qor store, with and without the
// namespace service's record of the storage policy.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/generated/clt_archive_dir_reply_proto.h"
#include "common/generated/clt_archive_dir_request_proto.h"
#include "common/generated/clt_restore_dir_reply_proto.h"
#include "common/generated/clt_restore_dir_request_proto.h"
#include "common/generated/clt_unarchive_dir_reply_proto.h"
#include "common/generated/clt_unarchive_dir_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_set_storage_policy_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "modes/qor/call/cache/tests/cache_admin_rig.h"

namespace kestrun::testing {
namespace {

// Three levels deep, so the directory calls must reach nested objects and not only the directory's
// direct children.
const std::vector<std::string> kTree = {"tree/a", "tree/sub/b", "tree/sub/deeper/c"};

// other/x lies outside the tree and shows whether a directory call stays within its own path.
void putTree(CallRig& rig) {
    for (const auto& key : kTree) rig.put(key, "data of " + key);
    rig.put("other/x", "outside");
}

// The rig keeps the tests' keys in bucket bkt under prefix/. A failed head returns a text that
// matches no class, so a comparison fails visibly instead of reading empty metadata.
std::string storageClassOf(CallRig& rig, const std::string& key) {
    ObjectMeta meta;
    if (!rig.store->store().Head("bkt", "prefix/" + key, &meta).ok()) return "<missing>";
    return meta.storage_class;
}

// Builds an archive, unarchive or restore request under the rig's header for namespace `ns`. The
// restore request has no storage policy, so the compile-time branch sets the policy only for the
// other two, and only when one is given.
template <typename Proto>
std::shared_ptr<RecordingRequest> dirRequest(CallRig& rig, const std::string& path,
                                             std::optional<pt::StoragePolicy> policy,
                                             const std::string& ns = "ns1") {
    auto message = std::make_shared<Proto>();
    message->setPath(S(path));
    if constexpr (!std::is_same_v<Proto, pt::CltRestoreDirRequestProto>) {
        if (policy) message->setStoragePolicy(*policy);
    }
    return CallRig::request(message, rig.header(ns));
}

// A null list gives an empty set; being a set, it counts a repeated name once.
std::set<std::string> namesOf(const pt::CltArchiveDirReplyProto::StringListPtr& list) {
    std::set<std::string> names;
    if (list) {
        for (const auto& s : *list) names.insert(*s);
    }
    return names;
}

TEST(CacheAdminDirTest, ArchiveUnarchiveRestoreTree) {
    // The service is present but the metadata cache is off, so nothing may be recorded there. The
    // permission request is answered with success on every call. The restore delay of 60000 ms is
    // set for the restore step below.
    CallRig rig({.withService = true, .restoreDelayMs = 60000});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    putTree(rig);

    auto archived = runAdmin<clCacheArchiveDirCall>(
        rig,
        dirRequest<pt::CltArchiveDirRequestProto>(rig, "vnf://ns1/tree", pt::StoragePolicy::AR));
    ASSERT_EQ(CallRig::code(archived), 0) << CallRig::message(archived);
    // Every tree object is now Archive, while the object outside the tree keeps Standard.
    for (const auto& key : kTree) EXPECT_EQ(storageClassOf(rig, key), "Archive") << key;
    EXPECT_EQ(storageClassOf(rig, "other/x"), "Standard");
    auto reply = pt::CltArchiveDirReplyProto::fromData(CallRig::data(archived));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->getMessage());
    // A full success carries no message, and one archive result per tree object.
    EXPECT_EQ(namesOf(reply->getArchiveResultList()).size(), kTree.size());
    // The permission question is the write check of the directory.
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked->getPath(), "vnf://ns1/tree");
    EXPECT_EQ(asked->getParentAccess(), 3);
    EXPECT_EQ(asked->getAccess(), 0);

    // Restore starts the restore of every archived object; nothing changes class.
    auto restored = runAdmin<clCacheRestoreDirCall>(
        rig, dirRequest<pt::CltRestoreDirRequestProto>(rig, "vnf://ns1/tree", std::nullopt));
    ASSERT_EQ(CallRig::code(restored), 0) << CallRig::message(restored);
    for (const auto& key : kTree) {
        ObjectMeta meta;
        ASSERT_TRUE(rig.store->store().Head("bkt", "prefix/" + key, &meta).ok());
        EXPECT_TRUE(meta.restore_requested) << key;
        EXPECT_EQ(meta.storage_class, "Archive");
    }
    auto restoreReply = pt::CltRestoreDirReplyProto::fromData(CallRig::data(restored));
    ASSERT_TRUE(restoreReply);
    // Each object is reported either as restored or as skipped, so the two lists together add up
    // to the tree's size.
    EXPECT_EQ(namesOf(restoreReply->getRestoreResultList()).size() +
                  namesOf(restoreReply->getSkipResultList()).size(),
              kTree.size());

    auto unarchived = runAdmin<clCacheUnarchiveDirCall>(
        rig,
        dirRequest<pt::CltUnarchiveDirRequestProto>(rig, "vnf://ns1/tree", pt::StoragePolicy::IA));
    ASSERT_EQ(CallRig::code(unarchived), 0) << CallRig::message(unarchived);
    auto unarchiveReply = pt::CltUnarchiveDirReplyProto::fromData(CallRig::data(unarchived));
    ASSERT_TRUE(unarchiveReply);
    EXPECT_FALSE(unarchiveReply->getMessage());
    // Without the metadata cache nothing is recorded at the namespace service.
    EXPECT_EQ(rig.nss->count(kNssCacheSetStoragePolicy), 0u);
}

TEST(CacheAdminDirTest, PolicyTable) {
    // The metadata cache is on here, so each archive must also record its policy at the namespace
    // service.
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.nss->always(kNssCacheSetStoragePolicy, FakeOutcome::reply(""));
    struct Case {
        std::optional<pt::StoragePolicy> policy;
        std::string storageClass;
    };
    // No policy, COLD and WARM all leave the class Standard; AR, IA and COLD_ARCHIVE each map to a
    // class of their own.
    const std::vector<Case> cases = {
        {std::nullopt, "Standard"},
        {pt::StoragePolicy::COLD, "Standard"},
        {pt::StoragePolicy::WARM, "Standard"},
        {pt::StoragePolicy::AR, "Archive"},
        {pt::StoragePolicy::IA, "IA"},
        {pt::StoragePolicy::COLD_ARCHIVE, "ColdArchive"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.storageClass + " #" + std::to_string(i));
        // Each case uses a fresh directory (p0 to p5) so objects changed by an earlier case do not
        // carry over. Clearing the received requests leaves exactly this case's single record to
        // inspect.
        const std::string dir = "p" + std::to_string(i);
        // Start from a class the case must change (or keep, for "Standard").
        rig.put(dir + "/f", "x");
        rig.nss->clearReceived();
        auto call = runAdmin<clCacheArchiveDirCall>(
            rig, dirRequest<pt::CltArchiveDirRequestProto>(rig, "vnf://ns1/" + dir, c.policy));
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_EQ(storageClassOf(rig, dir + "/f"), c.storageClass);
        // The namespace service records the policy value for the client path, not the class
        // or the backend URL.
        auto sent = rig.nss->received(kNssCacheSetStoragePolicy);
        ASSERT_EQ(sent.size(), 1u);
        auto recorded = pt::NssFileletSetStoragePolicyRequestProto::fromData(S(sent[0].body));
        ASSERT_TRUE(recorded);
        EXPECT_EQ(*recorded->getPath(), "vnf://ns1/" + dir);
        // A request without a policy is recorded as UNKNOWN.
        EXPECT_EQ(recorded->getStoragePolicy(), c.policy.value_or(pt::StoragePolicy::UNKNOWN));
        EXPECT_TRUE(recorded->getAttrFlag3());
        auto header = recorded->getRequestHeader();
        ASSERT_TRUE(header);
        EXPECT_EQ(*header->getUser(), "tester");
    }
}

TEST(CacheAdminDirTest, ServiceRefusalAfterStoreChanged) {
    // The store changes before the service records the policy, so a recording failure reaches the
    // caller after the objects have already changed class.
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    putTree(rig);
    rig.nss->script(kNssCacheSetStoragePolicy, {FakeOutcome::failure(25003, "database error")});
    auto call = runAdmin<clCacheArchiveDirCall>(
        rig,
        dirRequest<pt::CltArchiveDirRequestProto>(rig, "vnf://ns1/tree", pt::StoragePolicy::AR));
    // The service's own code and message come back unchanged, and no reply bytes.
    EXPECT_EQ(CallRig::code(call), 25003);
    EXPECT_EQ(CallRig::message(call), "database error");
    EXPECT_FALSE(CallRig::data(call));
    // The store is not rolled back.
    for (const auto& key : kTree) EXPECT_EQ(storageClassOf(rig, key), "Archive") << key;

    // Restore never records anything, metadata cache or not.
    rig.nss->clearReceived();
    auto restored = runAdmin<clCacheRestoreDirCall>(
        rig, dirRequest<pt::CltRestoreDirRequestProto>(rig, "vnf://ns1/tree", std::nullopt));
    EXPECT_EQ(CallRig::code(restored), 0) << CallRig::message(restored);
    EXPECT_EQ(rig.nss->count(kNssCacheSetStoragePolicy), 0u);
}

TEST(CacheAdminDirTest, RefusedBeforeTheStore) {
    CallRig rig({.withService = true,
                 .metaCache = true,
                 .namespaces = {{"ns1", true, ""}, {"s3ns", false, "", "s3://bkt/prefix"}}});
    putTree(rig);

    // Denied: the store is not touched and nothing is recorded.
    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "Permission denied")});
    // The store's request count, taken here, lets each refusal below show that the store was not
    // reached.
    const size_t before = rig.storeRequests();
    auto denied = runAdmin<clCacheArchiveDirCall>(
        rig,
        dirRequest<pt::CltArchiveDirRequestProto>(rig, "vnf://ns1/tree", pt::StoragePolicy::AR));
    EXPECT_EQ(CallRig::code(denied), 25016);
    EXPECT_EQ(CallRig::message(denied), "Permission denied");
    EXPECT_EQ(rig.storeRequests(), before);
    for (const auto& key : kTree) EXPECT_EQ(storageClassOf(rig, key), "Standard") << key;
    EXPECT_EQ(rig.nss->count(kNssCacheSetStoragePolicy), 0u);

    // A namespace on another store: refused by the backend, nothing recorded.
    rig.nss->clearReceived();
    auto s3 = runAdmin<clCacheUnarchiveDirCall>(
        rig, dirRequest<pt::CltUnarchiveDirRequestProto>(rig, "vnf://s3ns/tree",
                                                         pt::StoragePolicy::IA, "s3ns"));
    // Refused with 23000 before both the permission request and any store request.
    EXPECT_EQ(CallRig::code(s3), 23000);
    EXPECT_EQ(CallRig::message(s3), "Filesystem scheme not supported");
    EXPECT_TRUE(rig.nss->received(kNssCacheCheckPermission).empty());
    EXPECT_EQ(rig.nss->count(kNssCacheSetStoragePolicy), 0u);
    EXPECT_EQ(rig.storeRequests(), before);

    // A request without a path ends at the path mapping.
    auto pathless = std::make_shared<pt::CltArchiveDirRequestProto>();
    pathless->setStoragePolicy(pt::StoragePolicy::AR);
    auto noPath = runAdmin<clCacheArchiveDirCall>(rig, CallRig::request(pathless, rig.header()));
    EXPECT_EQ(CallRig::code(noPath), 23000);
    EXPECT_EQ(CallRig::message(noPath), "Url error for the path");
    EXPECT_EQ(rig.storeRequests(), before);
}

}  // namespace
}  // namespace kestrun::testing
