// The HDFS-mode calls one behaviour at a time: the permission decision and what the namespace
// service is asked, rename's undo, directory registration, create's reply, truncate's header
// checks, the listing's names, the data-cache step of the opens and undecodable requests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/str_util.h"
#include "common/tests/capture_sink.h"
#include "modes/hdfs/call/hdfs_check_permission_call.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"

namespace kestrun::testing {
namespace {

// Returns true when any captured line contains `what` anywhere in it, so a log line can be checked
// by a fragment; an empty capture gives false.
bool logged(const std::vector<std::string>& lines, const std::string& what) {
    for (const auto& l : lines) {
        if (l.find(what) != std::string::npos) return true;
    }
    return false;
}

using kestrun::modes::qor::clCacheOpenObjectCall4Fuse;
using kestrun::modes::qor::kNssCacheCheckPermission;
using kestrun::modes::qor::kNssCacheFinalize;
using kestrun::modes::qor::kNssCacheOpen;
using kestrun::modes::qor::kNssCacheRename;
using kestrun::modes::qor::kNssCacheTruncate;
using kestrun::modes::qor::rebaseListedPath;

// Each case names a header namespace and the namespace given to the call's constructor, and says
// whether the namespace service must be asked about permission. Only ns1 (header deciding, named
// or not) and "ranger" are asked. "Ranger" is not, so the match is case-sensitive. A named
// namespace other than the header's is never asked.
TEST(HdfsCallPermissionTest, DecisionTable) {
    HdfsRig h({.withService = true,
               .namespaces = {{"ns1", true, ""},
                              {"plain", false, ""},
                              {"ranger", false, "ranger"},
                              {"Ranger", false, "Ranger"}}});
    // Every permission question fails with 25016, so the call's code shows whether the service was
    // asked: 25016 when it was, 0 when the call decided without it.
    h.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::failure(25016, "denied"));
    struct Case {
        const char* header;  // the namespace of the request header
        const char* named;   // the namespace the creator names (null: none)
        // Whether the service must receive exactly one permission question for this case.
        bool asked;
    } cases[] = {
        {"ns1", "ns1", true},       {"ns1", nullptr, true},  // the header decides
        {"plain", "plain", false},  {"ranger", "ranger", true}, {"Ranger", "Ranger", false},
        {"ns1", "cache_ns", false}, {"ns1", "empty_ns", false}, {"ns1", "unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + "/" + (c.named ? c.named : "<none>"));
        // Cleared per case so the count below covers only this case's requests.
        h.rig.nss->clearReceived();
        auto message = std::make_shared<pt::nssCheckPermissionRequestProto>();
        message->setPath(S("vnf://ns1/a"));
        auto request = h.request(message, c.header);
        auto call = std::make_shared<clHdfsCheckPermissionCall>(h.rig.main, request,
                                                                c.named ? S(c.named) : StringPtr());
        call->execute();
        // A true result means the call did not finish within 30, the same reading the rig's run()
        // uses.
        ASSERT_FALSE(call->_waiter.wait_for(30));
        EXPECT_EQ(h.rig.nss->count(kNssCacheCheckPermission), c.asked ? 1u : 0u);
        EXPECT_EQ(CallRig::code(call), c.asked ? 25016 : 0);
        // Whether the service was asked or not, the request is ended exactly once.
        EXPECT_EQ(request->outcomes.load(), 1);
    }
}

// The rig's service is dead. A call naming ns1 ends with 23005 rather than succeeding without an
// answer.
TEST(HdfsCallPermissionTest, DueCheckWithoutTableFailsClosed) {
    HdfsRig h({.deadService = true});
    auto message = std::make_shared<pt::nssCheckPermissionRequestProto>();
    auto call =
        std::make_shared<clHdfsCheckPermissionCall>(h.rig.main, h.request(message), S("ns1"));
    call->execute();
    ASSERT_FALSE(call->_waiter.wait_for(30));
    EXPECT_EQ(CallRig::code(call), 23005);
}

// Each call kind sends permission questions with its own parent-access and access numbers,
// operation label and path. The cases share one cluster and run in order: truncate and rename act
// on d/f, and delete removes the d/g that rename made. Reordering them breaks the later rows.
TEST(HdfsCallPermissionTest, ActionsAndLabelsAsTheServiceReceivesThem) {
    HdfsRig h({.withService = true});
    auto& nss = *h.rig.nss;
    // Every question is granted, so each call goes on to the cluster.
    nss.always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    h.cluster.writeFile("d/f", "payload");
    struct Seen {
        int16_t parent;
        int16_t access;
        std::string label;
        std::string path;
        bool operator==(const Seen&) const = default;
    };
    // Decodes every permission request received since the last call. It checks that attrFlag2 is
    // off and that the header's user is "tester", then clears the log so the next case sees only
    // its own. An undecodable body fails the expectation and is skipped.
    auto asked = [&] {
        std::vector<Seen> out;
        for (const auto& r : nss.received(kNssCacheCheckPermission)) {
            auto m = pt::nssCheckPermissionRequestProto::fromData(S(r.body));
            EXPECT_TRUE(m);
            if (!m) continue;
            EXPECT_FALSE(m->getAttrFlag2());
            auto header = m->getRequestHeader();
            EXPECT_TRUE(header && header->getUser() && *header->getUser() == "tester");
            out.push_back({m->getParentAccess(), m->getAccess(), StrUtil::orNull(m->getOperation()),
                           StrUtil::orNull(m->getPath())});
        }
        nss.clearReceived();
        return out;
    };
    // Built once here and used by the create case below.
    auto create = std::make_shared<pt::NssCacheFileletCreateRequestProto>();
    create->setPath(S("vnf://ns1/d/new"));
    struct Case {
        const char* name;
        // Runs one call to completion and returns it.
        std::function<std::shared_ptr<ClientCallBase>()> run;
        std::vector<Seen> expected;
    } cases[] = {
        {"open",
         [&] { return h.run<clHdfsOpenFileCall>(h.open("vnf://ns1/d/f")); },
         {{0, 4, "hdfsOpenFileRequest", "vnf://ns1/d/f"}}},
        {"status",
         [&] { return h.run<clHdfsGetFileStatusCall>(h.status("vnf://ns1/d/f")); },
         {{1, 0, "hdfsGetFileStatusRequest", "vnf://ns1/d/f"}}},
        {"list",
         [&] { return h.run<clHdfsListFileCall>(h.list("vnf://ns1/d")); },
         {{0, 5, "hdfsListFileRequest", "vnf://ns1/d"}}},
        {"create",
         [&] { return h.run<clHdfsCreateCall>(h.request(create)); },
         {{3, 0, "HdfsFileletCreateRequest", "vnf://ns1/d/new"}}},
        {"mkdir",
         [&] { return h.run<clHdfsWriteDirectoryCall>(h.mkdir("vnf://ns1/e")); },
         {{3, 0, "hdfsWriteDirectoryRequest", "vnf://ns1/e"}}},
        {"truncate",
         [&] { return h.run<clHdfsTruncateFileCall>(h.truncate("vnf://ns1/d/f", 2)); },
         {{3, 0, "truncateRequest", "vnf://ns1/d/f"}}},
        {"rename",
         [&] { return h.run<clHdfsRenameFileCall>(h.rename("vnf://ns1/d/f", "vnf://ns1/d/g")); },
         {{3, 0, "hdfsRenameFileRequest", "vnf://ns1/d/f"},
          {3, 0, "hdfsRenameFileRequest", "vnf://ns1/d/g"}}},
        {"delete",
         [&] { return h.run<clHdfsDeleteFileCall>(h.remove("vnf://ns1/d/g")); },
         {{3, 0, "deleteRequest", "vnf://ns1/d/g"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = c.run();
        EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        // The defaulted == compares all four fields. Rename expects two questions in order:
        // source, then destination.
        EXPECT_EQ(asked(), c.expected);
    }
    // After the delete case, d/g is expected to read as empty.
    EXPECT_EQ(h.cluster.readFile("d/g"), "");
}

// With the metadata cache on, rename goes to the namespace service first and then to the cluster.
// A cluster failure must send the reverse rename to the service.
TEST(HdfsCallRenameTest, ClusterFailureTurnsTheMetadataRenameBack) {
    HdfsRig h({.withService = true, .metaCache = true});
    auto& nss = *h.rig.nss;
    nss.always(kNssCacheRename, FakeOutcome::reply(""));
    nss.always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    h.cluster.writeFile("d/f", "payload");
    // Makes the cluster's RENAME fail with an IOException and status 500.
    h.cluster.control("fail=RENAME&exception=IOException&status=500");
    auto call = h.run<clHdfsRenameFileCall>(h.rename("vnf://ns1/d/f", "vnf://ns1/d/g"));
    EXPECT_NE(CallRig::code(call), 0);
    auto renames = nss.received(kNssCacheRename);
    // One rename forward, then one back.
    ASSERT_EQ(renames.size(), 2u);
    auto there = pt::CltRenameRequestProto::fromData(S(renames[0].body));
    auto back = pt::CltRenameRequestProto::fromData(S(renames[1].body));
    ASSERT_TRUE(there && back);
    EXPECT_EQ(*there->getSrcPath(), "vnf://ns1/d/f");
    // The undo swaps the paths: g back to f.
    EXPECT_EQ(*back->getSrcPath(), "vnf://ns1/d/g");
    EXPECT_EQ(*back->getDstPath(), "vnf://ns1/d/f");
    // The cluster's file never moved.
    EXPECT_EQ(h.cluster.readFile("d/f"), "payload");

    // An undo that fails too is logged with both failures.
    {
        ScopedCaptureLogger capture;
        // The forward rename is answered, and the undo fails with 23007 "busy".
        nss.script(kNssCacheRename, {FakeOutcome::reply(""), FakeOutcome::failure(23007, "busy")});
        h.cluster.control("fail=RENAME&exception=IOException&status=500");
        auto twice = h.run<clHdfsRenameFileCall>(h.rename("vnf://ns1/d/f", "vnf://ns1/d/g"));
        EXPECT_NE(CallRig::code(twice), 0);
        // The log line carries the undo's own code and message.
        EXPECT_TRUE(logged(capture.lines(),
                           "could not be turned back at the namespace service "
                           "(code 23007, busy)"));
    }

    // A refused metadata rename leaves the cluster alone; a success renames there too.
    nss.clearReceived();
    // The service refuses the metadata rename with 25002.
    nss.script(kNssCacheRename, {FakeOutcome::failure(25002, "File Not Found")});
    auto refused = h.run<clHdfsRenameFileCall>(h.rename("vnf://ns1/d/f", "vnf://ns1/d/g"));
    EXPECT_EQ(CallRig::code(refused), 25002);
    // The count is still 2, from the two failed attempts above. The refused rename added no
    // cluster RENAME.
    EXPECT_EQ(h.clusterOps("RENAME"), 2u);
    // With the script used up, the standing reply set at the start answers, so both sides rename.
    auto done = h.run<clHdfsRenameFileCall>(h.rename("vnf://ns1/d/f", "vnf://ns1/d/g"));
    EXPECT_EQ(CallRig::code(done), 0) << CallRig::message(done);
    EXPECT_EQ(h.cluster.readFile("d/g"), "payload");
}

// mkdir creates the directory on the cluster and then registers it with one finalize request.
TEST(HdfsCallDirectoryTest, MkdirRegistersADirectory) {
    HdfsRig h({.withService = true, .metaCache = true});
    auto& nss = *h.rig.nss;
    nss.always(kNssCacheFinalize, FakeOutcome::reply(""));
    nss.always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    auto call = h.run<clHdfsWriteDirectoryCall>(h.mkdir("vnf://ns1/made"));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(h.cluster.root()) / "made"));
    auto registered = nss.received(kNssCacheFinalize);
    ASSERT_EQ(registered.size(), 1u);
    auto m = pt::NssFileletCreateRequestProto::fromData(S(registered[0].body));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->getPath(), "vnf://ns1/made");
    // The registration carries a status whose name is the request path, with type 0 and size 0.
    auto info = InodeInfo::convertFrom(pt::FileletStatusProto::fromData(m->getStatusData()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, 0);
    EXPECT_EQ(info->size, 0);
    EXPECT_EQ(*info->fileName, "vnf://ns1/made");

    // A failed registration is the call's failure.
    nss.script(kNssCacheFinalize, {FakeOutcome::failure(23007, "no")});
    // The service's 23007 on finalize becomes the call's code.
    EXPECT_EQ(CallRig::code(h.run<clHdfsWriteDirectoryCall>(h.mkdir("vnf://ns1/m2"))), 23007);
}

// A create is answered without reaching the cluster, and its reply's name is the request's own
// path.
TEST(HdfsCallCreateTest, ReplyNamesTheRequestPath) {
    HdfsRig h;
    auto create = std::make_shared<pt::NssCacheFileletCreateRequestProto>();
    create->setPath(S("vnf://ns1/d/new"));
    auto call = h.run<clHdfsCreateCall>(h.request(create));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_EQ(HdfsRig::nameOf(CallRig::data(call)), "vnf://ns1/d/new");
    // No "op" entry at all in the server's request log means the create sent nothing to the
    // cluster.
    EXPECT_EQ(h.cluster.requests().find("\"op\""), std::string::npos);
    auto unmapped = std::make_shared<pt::NssCacheFileletCreateRequestProto>();
    unmapped->setPath(S("vnf://nowhere/x"));
    // A namespace absent from the rig's table is refused with 23000 and the text below.
    auto refused = h.run<clHdfsCreateCall>(h.request(unmapped));
    EXPECT_EQ(CallRig::code(refused), 23000);
    EXPECT_EQ(CallRig::message(refused), "Url error for the path");
}

// The truncate call checks the header and its credentials before touching the cluster. No header
// gives 25030 and no credentials 25031. Using a token without one gives 25032, and neither a token
// nor a provider gives 25033.
TEST(HdfsCallTruncateTest, HeaderAndCredentialCodes) {
    HdfsRig h;
    h.cluster.writeFile("t", "payload");
    struct Case {
        const char* name;
        bool header;
        bool credential;
        bool useToken;
        bool token;
        bool provider;
        int32_t code;
    } cases[] = {
        {"no header", false, false, false, false, false, 25030},
        {"no credentials", true, false, false, false, false, 25031},
        {"token missing", true, true, true, false, false, 25032},
        {"provider missing", true, true, false, false, false, 25033},
        {"fine", true, true, true, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = std::make_shared<pt::CltTruncateRequestProto>();
        message->setPath(S("vnf://ns1/t"));
        message->setLength(3);
        std::shared_ptr<pt::RequestHeaderProto> header;
        if (c.header) {
            header = h.rig.header();
            header->setCredentialsData(
                c.credential ? CallRig::credentialData(c.useToken, c.token, c.provider) : nullptr);
        }
        auto request = CallRig::request(message, header);
        // Built directly with root, namespace and an empty StringPtr, and given the request
        // afterwards, so a null header can be passed.
        auto call = std::make_shared<clHdfsTruncateFileCall>(h.root, S("ns1"), StringPtr());
        call->setClientRequest(request);
        call->execute();
        ASSERT_FALSE(call->_waiter.wait_for(30));
        EXPECT_EQ(CallRig::code(call), c.code) << CallRig::message(call);
        EXPECT_EQ(request->outcomes.load(), 1);
        // The count is cumulative over the loop. It holds because only the last row succeeds: 0
        // for every earlier row, 1 at the end.
        EXPECT_EQ(h.clusterOps("TRUNCATE"), c.code == 0 ? 1u : 0u);
    }
    // Truncated to length 3: "payload" becomes "pay".
    EXPECT_EQ(h.cluster.readFile("t"), "pay");
}

TEST(HdfsCallListTest, EntryNamesFollowTheListedPath) {
    struct Case {
        const char* request;
        const char* url;
        const char* entry;
        std::optional<std::string> expected;
    } cases[] = {
        {"vnf://ns/dir", "hdfs://nn/data/dir", "hdfs://nn/data/dir/a", "vnf://ns/dir/a"},
        {"vnf://ns/dir/", "hdfs://nn/data/dir", "hdfs://nn/data/dir/a", "vnf://ns/dir/a"},
        {"vnf://ns/dir/", "hdfs://nn/data/dir/", "hdfs://nn/data/dir/a", "vnf://ns/dir/a"},
        {"hdfs://nn/data/dir", "hdfs://nn/data/dir", "hdfs://nn/data/dir/a",
         "hdfs://nn/data/dir/a"},
        // Not below the listed URL: skipped, never cut.
        {"vnf://ns/dir", "hdfs://nn/data/dir", "hdfs://nn/data/dirx/a", std::nullopt},
        {"vnf://ns/dir", "hdfs://nn/data/dir", "hdfs://other/a", std::nullopt},
        {"vnf://ns/dir", "hdfs://nn/data/dir", "hdfs", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(rebaseListedPath(c.request, c.url, c.entry), c.expected);
    }

    // A real listing: d holds the file f and the directory sub, which holds g and h.
    HdfsRig h;
    h.cluster.writeFile("d/f", "1");
    h.cluster.writeFile("d/sub/g", "2");
    h.cluster.writeFile("d/sub/h", "3");
    auto listing = h.run<clHdfsListFileCall>(h.list("vnf://ns1/d/"));
    ASSERT_EQ(CallRig::code(listing), 0) << CallRig::message(listing);
    // A plain listing shows the subdirectory itself. namesOf sorts, so order is f then sub.
    EXPECT_EQ(HdfsRig::namesOf(CallRig::data(listing)),
              (std::vector<std::string>{"vnf://ns1/d/f", "vnf://ns1/d/sub"}));
    auto recursive = h.run<clHdfsListFileCall>(h.list("vnf://ns1/d", true));
    ASSERT_EQ(CallRig::code(recursive), 0);
    // A recursive listing gives the files below instead of the directory sub.
    EXPECT_EQ(
        HdfsRig::namesOf(CallRig::data(recursive)),
        (std::vector<std::string>{"vnf://ns1/d/f", "vnf://ns1/d/sub/g", "vnf://ns1/d/sub/h"}));
    // Writing and then removing .keep leaves an empty directory on the cluster.
    h.cluster.writeFile("empty/.keep", "");
    std::filesystem::remove(std::filesystem::path(h.cluster.root()) / "empty/.keep");
    auto empty = h.run<clHdfsListFileCall>(h.list("vnf://ns1/empty"));
    ASSERT_EQ(CallRig::code(empty), 0);
    EXPECT_TRUE(HdfsRig::namesOf(CallRig::data(empty)).empty());
    // A path the cluster does not have lists as 25002.
    EXPECT_EQ(CallRig::code(h.run<clHdfsListFileCall>(h.list("vnf://ns1/none"))), 25002);
}

// The data cache's file-id step fails with -1 "no cache node". The open must still succeed and log
// the failure, in both the HDFS call and the object-store call.
TEST(HdfsCallOpenTest, FailedFileIdStillOpensInBothModes) {
    // HDFS mode.
    {
        HdfsRig h({.withService = true, .dataCache = true, .cacheType = "fake"});
        h.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        h.cluster.writeFile("f", "payload");
        auto connector = h.rig.manager->getNamespaceConnector(S("ns1"), StringPtr());
        // The cast succeeds only because cacheType "fake" makes the connector a
        // FakeCacheConnector.
        auto* cache = dynamic_cast<FakeCacheConnector*>(connector->getCacheConnector().get());
        ASSERT_TRUE(cache);
        cache->script(FakeCacheOp::GetFileId, {{-1, "no cache node"}});
        ScopedCaptureLogger capture;
        auto call = h.run<clHdfsOpenFileCall>(h.open("vnf://ns1/f"));
        EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_TRUE(logged(capture.lines(), "Failed to assign file id for"));
        // The two log fragments together name the failure and the skipped data cache.
        EXPECT_TRUE(logged(capture.lines(), ", error no cache node, will not do data cache"));
        EXPECT_EQ(HdfsRig::nameOf(CallRig::data(call)), "vnf://ns1/f");
        ASSERT_EQ(cache->count(FakeCacheOp::GetFileId), 1u);
        // The file-id request carries the request header's namespace.
        EXPECT_EQ(cache->received(FakeCacheOp::GetFileId)[0].headerNs, "ns1");
    }
    // Object-store mode.
    {
        CallRig rig({.withService = true, .dataCache = true, .cacheType = "fake"});
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        rig.put("f", "payload");
        auto connector = rig.manager->getNamespaceConnector(S("ns1"), StringPtr());
        auto* cache = dynamic_cast<FakeCacheConnector*>(connector->getCacheConnector().get());
        ASSERT_TRUE(cache);
        cache->script(FakeCacheOp::GetFileId, {{-1, "no cache node"}});
        auto m = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
        m->setPath(S("vnf://ns1/f"));
        auto call =
            rig.run<clCacheOpenObjectCall4Fuse>(CallRig::request(m, rig.header()), kNssCacheOpen);
        EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_EQ(cache->count(FakeCacheOp::GetFileId), 1u);
    }
}

// Bytes that do not decode as the expected request end every call with 23000, with the request
// type named in the message and the request ended once. Nothing reaches the service's open or the
// cluster.
TEST(HdfsCallFrameTest, UndecodableRequestsEndOnceBeforeAnyEffect) {
    HdfsRig h({.withService = true, .metaCache = true});
    auto garbage = [&] {
        auto r = std::make_shared<RecordingRequest>();
        // Not decodable as any of the request types below.
        r->_request = S("not a flatbuffer at all");
        r->_requestHeader = h.rig.header();
        return r;
    };
    struct Case {
        const char* type;
        std::function<std::shared_ptr<ClientCallBase>(std::shared_ptr<RecordingRequest>)> run;
    } cases[] = {
        {"NssCacheFileletOpenRequest", [&](auto r) { return h.run<clHdfsOpenFileCall4Fuse>(r); }},
        {"CltStatusRequest", [&](auto r) { return h.run<clHdfsGetFileStatusCall>(r); }},
        {"CltListRequest", [&](auto r) { return h.run<clHdfsListFileCall>(r); }},
        {"CltDeleteRequest", [&](auto r) { return h.run<clHdfsDeleteFileCall>(r); }},
        {"CltRenameRequest", [&](auto r) { return h.run<clHdfsRenameFileCall>(r); }},
        {"CltMkdirRequest", [&](auto r) { return h.run<clHdfsWriteDirectoryCall>(r); }},
        {"CltTruncateRequest", [&](auto r) { return h.run<clHdfsTruncateFileCall>(r); }},
        {"NssCacheFileletCreateRequest", [&](auto r) { return h.run<clHdfsCreateCall>(r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto request = garbage();
        auto call = c.run(request);
        EXPECT_EQ(CallRig::code(call), 23000);
        // The message must contain the type name from the case.
        EXPECT_NE(CallRig::message(call).find(c.type), std::string::npos) << CallRig::message(call);
        EXPECT_EQ(request->outcomes.load(), 1);
    }
    // The open case sent no open to the namespace service.
    EXPECT_TRUE(h.rig.nss->received(kNssCacheOpen).empty());
    EXPECT_EQ(h.cluster.requests().find("\"op\""), std::string::npos);
}

// A status read from the cluster leaves a non-empty backend request id on the request.
TEST(HdfsCallStatusTest, ClusterReadLeavesTheBackendRequestId) {
    HdfsRig h;
    h.cluster.writeFile("f", "payload");
    auto request = h.status("vnf://ns1/f");
    auto call = h.run<clHdfsGetFileStatusCall>(request);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    ASSERT_TRUE(request->getBackendRequestId());
    EXPECT_FALSE(request->getBackendRequestId()->empty());
    EXPECT_EQ(HdfsRig::nameOf(CallRig::data(call)), "vnf://ns1/f");
}

}  // namespace
}  // namespace kestrun::testing

namespace kestrun::testing {
namespace {

// A request without header is never sent on anyone's behalf: the helpers refuse it with 25030,
// and the cluster is not read.
TEST(HdfsCallFrameTest, HelpersRefuseARequestWithoutHeader) {
    HdfsRig h({.withService = true, .metaCache = true});
    h.cluster.writeFile("f", "payload");
    auto message = std::make_shared<pt::CltStatusRequestProto>();
    message->setPath(S("vnf://ns1/f"));
    // A request with no header at all.
    auto request = CallRig::request(message, nullptr);
    auto call = std::make_shared<clHdfsGetFileStatusCall>(h.root, S("ns1"), StringPtr());
    call->setClientRequest(request);
    call->execute();
    ASSERT_FALSE(call->_waiter.wait_for(30));
    EXPECT_EQ(CallRig::code(call), 25030);
    EXPECT_EQ(request->outcomes.load(), 1);
    // Neither the status nor the permission question was sent to the service.
    EXPECT_TRUE(h.rig.nss->received(kestrun::modes::qor::kNssCacheStatus).empty());
    EXPECT_TRUE(h.rig.nss->received(kestrun::modes::qor::kNssCacheCheckPermission).empty());
    EXPECT_EQ(h.clusterOps("GETFILESTATUS"), 0u);
}

}  // namespace
}  // namespace kestrun::testing
