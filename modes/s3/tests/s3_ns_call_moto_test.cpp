// The S3 namespace calls on the store route against moto_server: status of a file, a marker and
// an implicit directory, a listing over several store pages, directory creation, checksums, the
// delete table of the two caches against the namespace service's answers, and renames (the
// namespace service first and turned back, the atomic decision table, the lock held around the
// store rename).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client_guard_lock.h"
#include "client/client_rename_lock.h"
#include "common/generated/atomic_rename_info_proto.h"
#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_get_file_checksum2_reply_proto.h"
#include "common/generated/clt_get_file_checksum2_request_proto.h"
#include "common/generated/clt_get_file_checksum_reply_proto.h"
#include "common/generated/clt_get_file_checksum_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/lodo_info_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/nss_filelet_rename_request_proto.h"
#include "common/kestrun_time.h"
#include "lodo/store/atomic_rename_lodo_client.h"
#include "lodo/store/lodo_client_impl.h"
#include "modes/s3/call/s3_ns_calls.h"
#include "modes/s3/tests/s3_call_moto_rig.h"
#include "testing/lodo_service/lodo_service.h"

namespace kestrun::testing {
namespace s3_ns_call_moto {

using namespace kestrun::modes::s3;

class S3NsCallMotoTest : public ::testing::Test {
  protected:
    void SetUp() override { KESTRUN_NEED_MOTO(); }
};

template <typename Message>
std::shared_ptr<RecordingRequest> askOn(CallRig& rig, const std::string& key) {
    auto message = std::make_shared<Message>();
    message->setPath(S("vnf://ns1/" + key));
    return CallRig::request(message, rig.header());
}

// The one permission question the service received last.
pt::nssCheckPermissionRequestProtoPtr lastAsked(CallRig& rig) {
    auto asked = rig.nss->received(kNssCacheCheckPermission);
    // No permission question recorded yet gives nullptr, which is why every caller asserts on the
    // result before reading it.
    if (asked.empty()) return nullptr;
    // Only the last recorded body is decoded, so a test that makes several calls sees the question
    // of the latest one.
    return pt::nssCheckPermissionRequestProto::fromData(S(asked.back().body));
}

std::shared_ptr<ClientCallBase> mkdir(CallRig& rig, const std::shared_ptr<LibS3Main>& root,
                                      const std::string& key) {
    // Runs the write-directory call on key and hands back the finished call, so callers can read
    // its code, data and message.
    return runOnS3Root<clS3WriteDirectoryCall>(root, askOn<pt::CltMkdirRequestProto>(rig, key));
}

TEST_F(S3NsCallMotoTest, StatusOfAFileAMarkerAndAnImplicitDirectory) {
    auto rig = motoRig({.withService = true});
    auto root = s3RootOf(*rig);
    // An empty reply for every permission question, so the checks below look only at what was
    // asked.
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig->put("d/f", "0123456789");
    // "imp" gets no marker of its own, only a child object, so it can only be found as an implicit
    // directory.
    rig->put("imp/x", "x");
    ASSERT_EQ(CallRig::code(mkdir(*rig, root, "m")), 0);
    // The directory call leaves a marker object with a trailing slash in the store.
    EXPECT_TRUE(rig->exists("m/"));

    struct Case {
        std::string key;
        int32_t code;
        int32_t type;
        int64_t size;
    };
    // Columns are key, expected code, inode type and size; the size is checked only for type 1,
    // and "none" has neither an object nor children.
    const std::vector<Case> cases = {
        {"d/f", 0, 1, 10}, {"m", 0, 0, 0}, {"imp", 0, 0, 0}, {"none", 25002, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto r = askOn<pt::CltStatusRequestProto>(*rig, c.key);
        auto call = runOnS3Root<clS3GetObjectStatusCall>(root, r);
        // The request records its outcomes; exactly one is expected, on success and on failure
        // alike.
        EXPECT_EQ(r->outcomes.load(), 1);
        ASSERT_EQ(CallRig::code(call), c.code) << CallRig::message(call);
        // Asked on the caller's path: execute on the parent, nothing on the path.
        auto asked = lastAsked(*rig);
        ASSERT_TRUE(asked);
        EXPECT_EQ(*asked->getPath(), "vnf://ns1/" + c.key);
        EXPECT_EQ(asked->getParentAccess(), 1);
        EXPECT_EQ(asked->getAccess(), 0);
        if (c.code != 0) {
            // A failed status leaves no backend request id, while a successful one below must
            // carry a non-empty id.
            EXPECT_FALSE(r->getBackendRequestId());
            continue;
        }
        auto status = pt::FileletStatusProto::fromData(CallRig::data(call));
        ASSERT_TRUE(status && status->getInode());
        EXPECT_EQ(static_cast<int32_t>(status->getInode()->getType()), c.type);
        if (c.type == 1) {
            EXPECT_EQ(status->getInode()->getSize(), c.size);
        }
        // The name comes back under the caller's vnf path, not under the store's key.
        EXPECT_EQ(*status->getInode()->getFileName(), "vnf://ns1/" + c.key);
        ASSERT_TRUE(r->getBackendRequestId());
        EXPECT_FALSE(r->getBackendRequestId()->empty());
    }
    // Status is answered from the store here; the service's own status method is never used.
    EXPECT_EQ(rig->nss->count(kNssCacheStatus), 0u);
}

// The names of a FileletStatusList's entries.
std::vector<std::string> namesOf(const StringPtr& data) {
    std::vector<std::string> names;
    auto list = pt::FileletStatusListProto::fromData(data);
    // An undecodable reply and a list without files both give an empty vector, so callers that
    // must tell "no data" apart check the data separately.
    if (!list || !list->getFiles()) return names;
    for (const auto& f : *list->getFiles()) {
        auto inode = f->getInode();
        names.push_back(inode && inode->getFileName() ? *inode->getFileName() : "<none>");
    }
    return names;
}

TEST_F(S3NsCallMotoTest, ListingOverSeveralStorePagesWithoutTheDirectoryItself) {
    auto rig = motoRig({.withService = true});
    auto root = s3RootOf(*rig);
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    ASSERT_EQ(CallRig::code(mkdir(*rig, root, "big")), 0);
    // 2,500 objects: three pages of the store's listing.
    constexpr int kObjects = 2500;
    std::vector<std::thread> writers;
    // Four writers each take every fourth index starting at their own number: writer 0 writes 0,
    // 4, …, 2496 and the four together write each of the 2500 keys exactly once.
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&rig, w] {
            for (int i = w; i < kObjects; i += 4) {
                char key[32];
                // Five-digit zero padding makes name order match number order, which is what lets
                // the first and last names be k00000 and k02499.
                snprintf(key, sizeof key, "big/k%05d", i);
                rig->put(key, "v");
            }
        });
    }
    for (auto& t : writers) t.join();
    // A put that fails inside a writer thread records a gtest failure that only shows once the
    // threads are joined.
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The path with and without a trailing slash must list the same entries.
    for (const std::string path : {"vnf://ns1/big", "vnf://ns1/big/"}) {
        SCOPED_TRACE(path);
        auto message = std::make_shared<pt::CltListRequestProto>();
        message->setPath(S(path));
        auto call = runOnS3Root<clS3ListObjectCall>(root, CallRig::request(message, rig->header()));
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto names = namesOf(CallRig::data(call));
        ASSERT_EQ(names.size(), static_cast<size_t>(kObjects));
        std::set<std::string> unique(names.begin(), names.end());
        // Equal set and vector sizes mean no entry appears twice across the store's page
        // boundaries.
        EXPECT_EQ(unique.size(), names.size());
        // Re-rooted under the caller's path with one slash, the marker "big/" left out.
        EXPECT_EQ(names.front(), "vnf://ns1/big/k00000");
        EXPECT_EQ(names.back(), "vnf://ns1/big/k02499");
        EXPECT_EQ(unique.count("vnf://ns1/big/"), 0u);
        auto asked = lastAsked(*rig);
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->getParentAccess(), 1);
        // Listing is asked with access 5 on the path itself, unlike status, which asks nothing on
        // the path.
        EXPECT_EQ(asked->getAccess(), 5);
    }
    // An empty directory lists as an empty list, not as no data.
    ASSERT_EQ(CallRig::code(mkdir(*rig, root, "empty")), 0);
    auto message = std::make_shared<pt::CltListRequestProto>();
    message->setPath(S("vnf://ns1/empty"));
    auto call = runOnS3Root<clS3ListObjectCall>(root, CallRig::request(message, rig->header()));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    ASSERT_TRUE(CallRig::data(call));
    EXPECT_TRUE(namesOf(CallRig::data(call)).empty());
}

TEST_F(S3NsCallMotoTest, MkdirRegistersAndChecksumsComeFromTheStore) {
    auto rig = motoRig({.withService = true, .metaCache = true});
    auto root = s3RootOf(*rig);
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    // The finalize method is the service call the directory call registers through; its count is
    // checked just below.
    rig->nss->always(kNssCacheFinalize, FakeOutcome::reply(""));
    auto made = mkdir(*rig, root, "nd");
    ASSERT_EQ(CallRig::code(made), 0) << CallRig::message(made);
    // A successful directory call carries no data.
    EXPECT_FALSE(CallRig::data(made));
    EXPECT_TRUE(rig->exists("nd/"));
    auto registered = rig->nss->received(kNssCacheFinalize);
    ASSERT_EQ(registered.size(), 1u);
    auto asked = lastAsked(*rig);
    ASSERT_TRUE(asked);
    // Creating asks parent access 3, where status and listing ask 1.
    EXPECT_EQ(asked->getParentAccess(), 3);

    // A refused registration is reported; the directory stays in the store.
    rig->nss->always(kNssCacheFinalize, FakeOutcome::failure(25016, "not yours"));
    auto refused = mkdir(*rig, root, "nd2");
    EXPECT_EQ(CallRig::code(refused), 25016);
    // The store's marker is written before the refusal and is not removed afterwards.
    EXPECT_TRUE(rig->exists("nd2/"));

    // The third argument is what the Checksum2 call reports back, as the check on its reply shows.
    rig->put("c", "checked body", "4242");
    auto crc = runOnS3Root<clS3GetFileChecksum2Call>(
        root, askOn<pt::CltGetFileChecksum2RequestProto>(*rig, "c"));
    ASSERT_EQ(CallRig::code(crc), 0) << CallRig::message(crc);
    auto crcReply = pt::CltGetFileChecksum2ReplyProto::fromData(CallRig::data(crc));
    ASSERT_TRUE(crcReply && crcReply->getChecksum());
    EXPECT_EQ(*crcReply->getChecksum(), "4242");
    asked = lastAsked(*rig);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->getParentAccess(), 1);
    EXPECT_EQ(asked->getAccess(), 4);

    auto etag = runOnS3Root<clS3GetFileChecksumCall>(
        root, askOn<pt::CltGetFileChecksumRequestProto>(*rig, "c"));
    ASSERT_EQ(CallRig::code(etag), 0) << CallRig::message(etag);
    auto etagReply = pt::CltGetFileChecksumReplyProto::fromData(CallRig::data(etag));
    ASSERT_TRUE(etagReply && etagReply->getChecksum());
    // Asks the store backend directly, on the rig's base plus the same key, for the checksum the
    // plain checksum call should pass on; the backend writes it through the checksum pointer into
    // stored.
    StringPtr stored = S("");
    auto direct = std::make_shared<BeChecksumRequest>();
    direct->path = S(rig->base() + "c");
    direct->checksum = &stored;
    direct->context = rig->context();
    ASSERT_EQ(rig->main->getCacheService()->getFsBackend()->getFileChecksum(direct)->code, 0);
    EXPECT_EQ(*etagReply->getChecksum(), *stored);
    // The plain checksum call therefore does not return the value given to put, unlike Checksum2.
    EXPECT_NE(*stored, "4242");
    // The metadata cache does not serve checksums.
    EXPECT_EQ(rig->nss->count(kNssCacheStatus), 0u);

    auto missing = runOnS3Root<clS3GetFileChecksum2Call>(
        root, askOn<pt::CltGetFileChecksum2RequestProto>(*rig, "none"));
    // A key with nothing in the store fails Checksum2 with some non-zero code.
    EXPECT_NE(CallRig::code(missing), 0);
}

// What the namespace service does with a delete (3002).
enum class Answer { kOk, k25002, k25016, k25009, kSilent };

FakeOutcome outcomeOf(Answer a) {
    // kSilent maps to a lost outcome, so the service never replies; every other answer either
    // succeeds with an empty reply or fails with its code.
    switch (a) {
        case Answer::kOk:
            return FakeOutcome::reply("");
        case Answer::k25002:
            return FakeOutcome::failure(25002, "not known");
        case Answer::k25016:
            return FakeOutcome::failure(25016, "not yours");
        case Answer::k25009:
            return FakeOutcome::failure(25009, "not empty");
        case Answer::kSilent:
            return FakeOutcome::lost();
    }
    // Not reached for the listed enumerators; it keeps every path through the function returning.
    return FakeOutcome::reply("");
}

TEST_F(S3NsCallMotoTest, DeleteTableOfTheTwoCaches) {
    struct Case {
        const char* what;
        bool metaCache;
        bool dataCache;
        Answer answer;
        bool deleted;
        int32_t code;  // -1: any non-zero
        size_t deletesSent;
    };
    // With the metadata cache alone, every failure of the service's delete stops the call and
    // keeps the object; with the data cache alone, 25002, 25009 and silence still delete and
    // succeed, while 25016 stops; with both, "both ok" sends two deletes and "both 25016" stops
    // after the first.
    const std::vector<Case> cases = {
        {"plain", false, false, Answer::kOk, true, 0, 0},
        {"meta ok", true, false, Answer::kOk, true, 0, 1},
        {"meta 25002", true, false, Answer::k25002, false, 25002, 1},
        {"meta 25016", true, false, Answer::k25016, false, 25016, 1},
        {"meta 25009", true, false, Answer::k25009, false, 25009, 1},
        {"meta silent", true, false, Answer::kSilent, false, -1, 1},
        {"data 25002 goes on", false, true, Answer::k25002, true, 0, 1},
        {"data 25009 goes on", false, true, Answer::k25009, true, 0, 1},
        {"data 25016 stops", false, true, Answer::k25016, false, 25016, 1},
        {"data silent goes on", false, true, Answer::kSilent, true, 0, 1},
        {"both ok", true, true, Answer::kOk, true, 0, 2},
        {"both 25016", true, true, Answer::k25016, false, 25016, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig per case, so the service's counts and the store start empty.
        RigSettings settings{
            .withService = true, .metaCache = c.metaCache, .dataCache = c.dataCache};
        auto rig = motoRig(settings);
        auto root = s3RootOf(*rig);
        rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        rig->nss->always(kNssCacheDelete, outcomeOf(c.answer));
        rig->put("victim", "v");
        auto r = askOn<pt::CltDeleteRequestProto>(*rig, "victim");
        auto call = runOnS3Root<clS3DeleteObjectCall>(root, r);
        EXPECT_EQ(r->outcomes.load(), 1);
        // A code of -1 means only that the call must fail; the silent case has no fixed code.
        if (c.code < 0) {
            EXPECT_NE(CallRig::code(call), 0);
        } else {
            EXPECT_EQ(CallRig::code(call), c.code) << CallRig::message(call);
        }
        EXPECT_EQ(rig->exists("victim"), !c.deleted);
        // A silent service may be asked again by the RPC layer's retries.
        if (c.answer == Answer::kSilent) {
            // At least the expected number, since retries may add deletes; the other answers must
            // match exactly.
            EXPECT_GE(rig->nss->count(kNssCacheDelete), c.deletesSent);
        } else {
            EXPECT_EQ(rig->nss->count(kNssCacheDelete), c.deletesSent);
        }
        // The client asks the permission itself only while the metadata cache is off.
        EXPECT_EQ(rig->nss->count(kNssCacheCheckPermission), c.metaCache ? 0u : 1u);
        if (c.deletesSent > 0) {
            // The client's own request bytes, unchanged.
            EXPECT_EQ(rig->nss->received(kNssCacheDelete).front().body, *r->_request);
        }
    }
}

TEST_F(S3NsCallMotoTest, DeleteWithoutAServiceAnswerKeepsTheStore) {
    // A namespace service configured where nothing answers: with the metadata cache its delete
    // gets no answer; without it the permission question cannot be put. Both keep the store.
    for (bool metaCache : {true, false}) {
        SCOPED_TRACE(metaCache ? "metadata cache" : "data cache");
        // A dead service with exactly one of the two caches on: the metadata cache in one pass,
        // the data cache in the other.
        auto rig = motoRig({.deadService = true, .metaCache = metaCache, .dataCache = !metaCache});
        auto root = s3RootOf(*rig);
        rig->put("kept", "v");
        auto r = askOn<pt::CltDeleteRequestProto>(*rig, "kept");
        auto call = runOnS3Root<clS3DeleteObjectCall>(root, r);
        // Both passes must report kNoAnswerCode and count exactly one outcome.
        EXPECT_EQ(CallRig::code(call), kNoAnswerCode) << CallRig::message(call);
        EXPECT_EQ(r->outcomes.load(), 1);
        EXPECT_TRUE(rig->exists("kept"));
    }
}

std::shared_ptr<RecordingRequest> renameRequest(CallRig& rig, const std::string& from,
                                                const std::string& to,
                                                const StringPtr& atomicInfo = nullptr) {
    auto message = std::make_shared<pt::CltRenameRequestProto>();
    message->setSrcPath(S("vnf://ns1/" + from));
    message->setDstPath(S("vnf://ns1/" + to));
    // A null atomicInfo leaves the field unset, which the decision table uses as its "no info"
    // case.
    if (atomicInfo) message->setAtomicRenameInfoData(atomicInfo);
    return CallRig::request(message, rig.header());
}

TEST_F(S3NsCallMotoTest, TheServiceRenamesFirstAndIsTurnedBackWhenTheStoreFails) {
    auto rig = motoRig({.withService = true, .metaCache = true});
    auto root = s3RootOf(*rig);
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig->nss->always(kNssCacheRename, FakeOutcome::reply(""));
    rig->put("a/src", "payload");
    auto moved = runOnS3Root<clS3RenameObjectCall>(root, renameRequest(*rig, "a/src", "a/dst"));
    ASSERT_EQ(CallRig::code(moved), 0) << CallRig::message(moved);
    EXPECT_TRUE(rig->exists("a/dst"));
    EXPECT_FALSE(rig->exists("a/src"));
    EXPECT_EQ(rig->nss->count(kNssCacheRename), 1u);
    // Both paths asked: write and execute on their parents.
    auto asked = rig->nss->received(kNssCacheCheckPermission);
    // Two permission questions, one for each of the two paths.
    ASSERT_EQ(asked.size(), 2u);

    // The store has no such source: the service's rename is turned back, the store's error is
    // reported.
    rig->nss->clearReceived();
    auto failed = runOnS3Root<clS3RenameObjectCall>(root, renameRequest(*rig, "a/none", "a/x"));
    EXPECT_NE(CallRig::code(failed), 0);
    auto renames = rig->nss->received(kNssCacheRename);
    // Two renames are sent: the forward one first, then the one that turns it back, with source
    // and destination swapped.
    ASSERT_EQ(renames.size(), 2u);
    auto forth = pt::NssFileletRenameRequestProto::fromData(S(renames[0].body));
    auto back = pt::NssFileletRenameRequestProto::fromData(S(renames[1].body));
    ASSERT_TRUE(forth && back);
    EXPECT_EQ(*forth->getSrcPath(), "vnf://ns1/a/none");
    EXPECT_EQ(*back->getSrcPath(), "vnf://ns1/a/x");
    EXPECT_EQ(*back->getDstPath(), "vnf://ns1/a/none");

    // Any failure of the service's rename stops the call before the store.
    rig->nss->always(kNssCacheRename, FakeOutcome::failure(25002, "not known"));
    rig->put("b/src", "payload");
    auto refused = runOnS3Root<clS3RenameObjectCall>(root, renameRequest(*rig, "b/src", "b/dst"));
    EXPECT_EQ(CallRig::code(refused), 25002);
    EXPECT_TRUE(rig->exists("b/src"));
    EXPECT_FALSE(rig->exists("b/dst"));
}

StringPtr atomicInfo(bool atomic, int type, const StringPtr& lodo = nullptr) {
    auto info = std::make_shared<pt::AtomicRenameInfoProto>();
    info->setAtomicRename(atomic);
    // The type is cast from a plain int, so the table can pass values outside the enum, such as 7.
    info->setAtomicRenameType(static_cast<pt::AtomicRenameType>(type));
    // Without lodo data the field stays unset, which is the "table lock without info" case.
    if (lodo) info->setLodoInfoData(lodo);
    return info->encode();
}

StringPtr lodoInfo(const char* endpoint, const char* table, bool ownKeys) {
    auto lodo = std::make_shared<pt::LodoInfoProto>();
    // A null endpoint or table leaves that field unset, giving the "no endpoint" and "no table
    // name" cases.
    if (endpoint) lodo->setEndpoint(S(endpoint));
    if (table) lodo->setTableName(S(table));
    // ownKeys is passed as the first two arguments of credentialData and its opposite as the
    // third.
    lodo->setCredentialsData(CallRig::credentialData(ownKeys, ownKeys, !ownKeys));
    return lodo->encode();
}

TEST_F(S3NsCallMotoTest, AtomicRenameDecisionTable) {
    auto rig = motoRig({.withService = true});
    auto root = s3RootOf(*rig);
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    struct Case {
        const char* what;
        StringPtr info;
        int32_t code;
        size_t locks;
    };
    // Only type 0 takes a service lock; types 2 and 7 are refused with 25202, and type 1 fails
    // with 22001 or 23005 depending on what is missing or malformed in its lodo data, each before
    // the store is touched.
    const std::vector<Case> cases = {
        {"no info", nullptr, 0, 0},
        {"not atomic", atomicInfo(false, 2), 0, 0},
        {"namespace-service lock", atomicInfo(true, 0), 0, 1},
        {"object-store type", atomicInfo(true, 2), 25202, 0},
        {"unknown type", atomicInfo(true, 7), 25202, 0},
        {"table lock without info", atomicInfo(true, 1), 22001, 0},
        {"no endpoint", atomicInfo(true, 1, lodoInfo(nullptr, "t", true)), 23005, 0},
        {"endpoint with user info",
         atomicInfo(true, 1, lodoInfo("http://k:s@inst.example.com", "t", true)), 22001, 0},
        {"endpoint not a URL", atomicInfo(true, 1, lodoInfo("inst.example.com", "t", true)), 22001,
         0},
        {"no table name", atomicInfo(true, 1, lodoInfo("http://inst.example.com", nullptr, true)),
         23005, 0},
        {"process keys to an unlisted host",
         atomicInfo(true, 1, lodoInfo("http://inst.example.com", "t", false)), 22001, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own prefix: case 0 uses t0/src and t0/dst, and n only advances on the
        // dst line, so no case sees another's objects.
        const std::string src = "t" + std::to_string(n) + "/src";
        const std::string dst = "t" + std::to_string(n++) + "/dst";
        rig->put(src, "payload");
        rig->nss->clearReceived();
        auto call = runOnS3Root<clS3RenameObjectCall>(root, renameRequest(*rig, src, dst, c.info));
        EXPECT_EQ(CallRig::code(call), c.code) << CallRig::message(call);
        // Success moves the object and failure leaves the source, with nothing at the destination.
        EXPECT_EQ(rig->exists(dst), c.code == 0);
        EXPECT_EQ(rig->exists(src), c.code != 0);
        // Method 4100 is the lock the grant handler serves and 4101 its release; equal counts mean
        // each lock taken is also released.
        EXPECT_EQ(rig->nss->count(4100), c.locks);
        EXPECT_EQ(rig->nss->count(4101), c.locks);
    }
}

TEST_F(S3NsCallMotoTest, TheNamespaceServiceLockIsHeldAroundTheStoreRename) {
    auto rig = motoRig({.withService = true});
    auto root = s3RootOf(*rig);
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig->put("l/src", "payload");
    // The original handlers are kept so the wrappers can delegate to them and be put back
    // afterwards.
    auto grant = rig->nss->handler(4100);
    auto release = rig->nss->handler(4101);
    std::atomic<bool> storeUntouchedAtLock{false};
    std::atomic<bool> storeRenamedAtUnlock{false};
    std::atomic<int32_t> secondLock{0};
    rig->nss->setHandler(4100, [&](const ReceivedCall& call) {
        // Records the store state at the moment the lock is asked: source present, destination
        // absent.
        storeUntouchedAtLock = rig->exists("l/src") && !rig->exists("l/dst");
        return grant(call);
    });
    rig->nss->setHandler(4101, [&](const ReceivedCall& call) {
        storeRenamedAtUnlock = rig->exists("l/dst") && !rig->exists("l/src");
        // Another client asking for the same lock before it is released is refused.
        secondLock = grant(rig->nss->received(4100).back()).errorCode;
        return release(call);
    });
    auto call = runOnS3Root<clS3RenameObjectCall>(
        root, renameRequest(*rig, "l/src", "l/dst", atomicInfo(true, 0)));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_TRUE(storeUntouchedAtLock.load());
    EXPECT_TRUE(storeRenamedAtUnlock.load());
    EXPECT_EQ(secondLock.load(), FakeNamespaceService::kLockHeld);

    // A lock another client holds: nothing is renamed and the lock's code is reported.
    rig->nss->setHandler(4100, grant);
    rig->nss->setHandler(4101, release);
    rig->put("h/src", "payload");
    auto holder = makeClientRenameLockFactory(rig->main);
    auto context = std::make_shared<QorRenameOpContext>(true, pt::AtomicRenameType::NS);
    // Takes the lock as another client would, through the client rename lock factory under
    // "RENAME_S3", on the destination's store path.
    auto held = holder->create(holder->runtime, S("RENAME_S3"), S(rig->base() + "h/dst"),
                               CACHE_MODE_NS_NAME, context);
    ASSERT_TRUE(held && held->isLocked());
    auto refused = runOnS3Root<clS3RenameObjectCall>(
        root, renameRequest(*rig, "h/src", "h/dst", atomicInfo(true, 0)));
    // The lock's own code is what the call reports, and neither object moves.
    EXPECT_EQ(CallRig::code(refused), FakeNamespaceService::kLockHeld);
    EXPECT_TRUE(rig->exists("h/src"));
    EXPECT_FALSE(rig->exists("h/dst"));
}

// With the metadata cache on, the service's rename is sent before the lock is asked, so a refused
// lock has to undo it.
TEST_F(S3NsCallMotoTest, ALockNotTakenTurnsTheServicesRenameBack) {
    auto rig = motoRig({.withService = true, .metaCache = true});
    auto root = s3RootOf(*rig);
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig->nss->always(kNssCacheRename, FakeOutcome::reply(""));
    rig->put("h/src", "payload");
    auto holder = makeClientRenameLockFactory(rig->main);
    auto context = std::make_shared<QorRenameOpContext>(true, pt::AtomicRenameType::NS);
    auto held = holder->create(holder->runtime, S("RENAME_S3"), S(rig->base() + "h/dst"),
                               CACHE_MODE_NS_NAME, context);
    ASSERT_TRUE(held && held->isLocked());
    auto refused = runOnS3Root<clS3RenameObjectCall>(
        root, renameRequest(*rig, "h/src", "h/dst", atomicInfo(true, 0)));
    EXPECT_EQ(CallRig::code(refused), FakeNamespaceService::kLockHeld);
    EXPECT_TRUE(rig->exists("h/src"));
    EXPECT_FALSE(rig->exists("h/dst"));
    auto renames = rig->nss->received(kNssCacheRename);
    // The forward rename and the one that turns it back; the second swaps source and destination.
    ASSERT_EQ(renames.size(), 2u);
    auto back = pt::NssFileletRenameRequestProto::fromData(S(renames[1].body));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->getSrcPath(), "vnf://ns1/h/dst");
    EXPECT_EQ(*back->getDstPath(), "vnf://ns1/h/src");
}

TEST_F(S3NsCallMotoTest, TheTableServiceLockGuardsTheStoreRename) {
    auto rig = motoRig({.withService = true});
    auto root = s3RootOf(*rig);
    rig->nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    LodoServiceServer table;
    std::string error;
    ASSERT_TRUE(table.Start(&error)) << error;
    // The same key pair signs the lock table client set up below.
    table.AddCredential("AKID", "secret", "");
    const std::string endpoint = table.endpoint();
    // Both the call and the lock table client below use the table "rename_locks" on this endpoint.
    auto info = atomicInfo(true, 1, lodoInfo(endpoint.c_str(), "rename_locks", true));

    rig->put("g/src", "payload");
    auto moved =
        runOnS3Root<clS3RenameObjectCall>(root, renameRequest(*rig, "g/src", "g/dst", info));
    ASSERT_EQ(CallRig::code(moved), 0) << CallRig::message(moved);
    EXPECT_TRUE(rig->exists("g/dst"));

    // A row another client holds under the destination.
    auto options = std::make_shared<torrimo::cellvane::LodoOptions>();
    options->endpoint = S(endpoint);
    options->instanceName = S("127");
    auto lockTable = std::make_shared<torrimo::cellvane::AtomicRenameLodoClient>(
        options, S("rename_locks"),
        makeLodoCredentialSource(
            std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), S(""))),
        torrimo::cellvane::LodoRuntime{});
    ASSERT_TRUE(lockTable->init());
    const std::string dst = rig->base() + "k/dst";
    // A row keyed by the destination's store path, holding the current time in milliseconds,
    // stands for a lock another client holds; put returns 0 when the row is written.
    ASSERT_EQ(lockTable->put(S(dst), S(std::to_string(KestrunTime::currentTimeMillis()))), 0);
    rig->put("k/src", "payload");
    auto refused =
        runOnS3Root<clS3RenameObjectCall>(root, renameRequest(*rig, "k/src", "k/dst", info));
    // The held row makes the rename fail before the store is touched: the source stays and the
    // destination is absent.
    EXPECT_NE(CallRig::code(refused), 0);
    EXPECT_TRUE(rig->exists("k/src"));
    EXPECT_FALSE(rig->exists("k/dst"));
}

}  // namespace s3_ns_call_moto
}  // namespace kestrun::testing
