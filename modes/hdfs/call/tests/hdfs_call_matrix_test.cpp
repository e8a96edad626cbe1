// Open, status, listing, delete and truncate of an HDFS namespace against the WebHDFS server and
// the fake namespace service: metadata cache x data cache x the service's answer. With the
// metadata cache on, the answer is the one to the call's own namespace-service request; with it
// off, the answer to the permission question. Each row checks the outcome, what the service was
// asked and what the cluster did.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modes/hdfs/call/tests/hdfs_call_rig.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::qor::kNssCacheCheckPermission;
using kestrun::modes::qor::kNssCacheDelete;
using kestrun::modes::qor::kNssCacheListFilelet;
using kestrun::modes::qor::kNssCacheOpen;
using kestrun::modes::qor::kNssCacheStatus;
using kestrun::modes::qor::kNssCacheTruncate;

constexpr int32_t kSilence = -1;

struct Answer {
    const char* name;
    int32_t code;
};

const Answer kAnswers[] = {{"granted", 0},
                           {"refused", 25016},
                           {"not found", 25002},
                           {"not connected", 23005},
                           {"silence", kSilence}};

FakeOutcome outcomeOf(int32_t code, const std::string& body) {
    if (code == 0) return FakeOutcome::reply(body);
    if (code != kSilence) return FakeOutcome::failure(code, "scripted " + std::to_string(code));
    FakeOutcome silent = FakeOutcome::reply(body);
    silent.delayMs = 2500;  // beyond the rig's RPC time-out of one second
    return silent;
}

// The RPC client tries a silent service more than once: a silent row asks at least once.
void expectAsked(size_t got, size_t expected, bool silent) {
    if (silent && expected > 0) {
        EXPECT_GE(got, expected);
    } else {
        EXPECT_EQ(got, expected);
    }
}

bool outcomeMatches(int32_t expected, int32_t got) {
    return expected == kSilence ? got != 0 : got == expected;
}

class HdfsCallMatrixTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(HdfsCallMatrixTest, ReadAndChangeOperations) {
    const auto [metaCache, dataCache] = GetParam();
    HdfsRig h({.withService = true,
               .metaCache = metaCache,
               .dataCache = dataCache,
               .rpcTimeoutMs = 1000,
               .cacheType = dataCache ? "fake" : ""});
    auto& nss = *h.rig.nss;
    nss.always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    nss.always(kNssCacheDelete, FakeOutcome::reply(""));
    nss.always(kNssCacheTruncate, FakeOutcome::reply(""));
    for (int32_t method :
         std::vector<int32_t>{kNssCacheOpen, kNssCacheStatus, kNssCacheListFilelet}) {
        nss.always(method, FakeOutcome::failure(23002, "not kept"));
    }
    auto standing = [](int32_t method) {
        return method == kNssCacheCheckPermission || method == kNssCacheDelete ||
                       method == kNssCacheTruncate
                   ? FakeOutcome::reply("")
                   : FakeOutcome::failure(23002, "not kept");
    };
    auto connector = h.rig.manager->getNamespaceConnector(S("ns1"), StringPtr());
    ASSERT_TRUE(connector);
    auto* cache = dynamic_cast<FakeCacheConnector*>(connector->getCacheConnector().get());
    ASSERT_EQ(cache != nullptr, dataCache);

    // What the metadata cache answers on success.
    auto openReply = std::make_shared<pt::NssCacheFileletOpenReplyProto>();
    openReply->setStatusData(S(HdfsRig::statusBytes("vnf://ns1/from-service")));
    auto statusReply = std::make_shared<pt::NssFileletStatusReplyProto>();
    statusReply->setStatusData(S(HdfsRig::statusBytes("vnf://ns1/from-service")));
    auto listed = std::make_shared<pt::FileletStatusListProto>();
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    files->push_back(pt::FileletStatusProto::fromData(S(HdfsRig::statusBytes("vnf://ns1/d/x"))));
    listed->setFiles(files);
    auto listReply = std::make_shared<pt::NssFileletListReplyProto>();
    listReply->setStatusListData(listed->encode());

    struct Op {
        const char* name;
        int32_t method;  // the call's own namespace-service request
        const char* clusterOp;
        bool reads;  // open, status, listing: fall back to the cluster
        std::string reply;
    };
    const std::vector<Op> ops = {
        {"open", kNssCacheOpen, "GETFILESTATUS", true, *openReply->encode()},
        {"status", kNssCacheStatus, "GETFILESTATUS", true, *statusReply->encode()},
        {"list", kNssCacheListFilelet, "LISTSTATUS", true, *listReply->encode()},
        {"delete", kNssCacheDelete, "DELETE", false, ""},
        {"truncate", kNssCacheTruncate, "TRUNCATE", false, ""},
    };
    // The first contact with the cluster costs requests of its own: made before the rows.
    {
        h.cluster.writeFile("warm", "");
        InodeInfo info;
        auto warm = std::make_shared<BeGetStatusRequest>();
        warm->path = S(h.url("warm"));
        warm->info = &info;
        ASSERT_EQ(h.rig.main->getCacheService()->getFsBackend()->getStatus(warm)->code, 0);
    }
    for (const auto& op : ops) {
        for (const auto& answer : kAnswers) {
            SCOPED_TRACE(std::string(op.name) + " / " + answer.name);
            h.cluster.writeFile("d/f", "payload");
            nss.clearReceived();
            const size_t clusterBefore = h.clusterOps(op.clusterOp);
            const size_t fileIdsBefore = cache ? cache->count(FakeCacheOp::GetFileId) : 0;
            const int32_t asked = metaCache ? op.method : kNssCacheCheckPermission;
            const bool silent = answer.code == kSilence;
            if (silent) {
                nss.always(asked, outcomeOf(answer.code, op.reply));
            } else {
                nss.script(asked, {outcomeOf(answer.code, op.reply)});
            }

            std::shared_ptr<ClientCallBase> call;
            const std::string name = std::string(op.name);
            if (name == "open") {
                call = h.run<clHdfsOpenFileCall4Fuse>(h.open("vnf://ns1/d/f"));
            } else if (name == "status") {
                call = h.run<clHdfsGetFileStatusCall>(h.status("vnf://ns1/d/f"));
            } else if (name == "list") {
                call = h.run<clHdfsListFileCall>(h.list("vnf://ns1/d"));
            } else if (name == "delete") {
                call = h.run<clHdfsDeleteFileCall>(h.remove("vnf://ns1/d/f"));
            } else {
                call = h.run<clHdfsTruncateFileCall>(h.truncate("vnf://ns1/d/f", 3));
            }
            const int32_t code = CallRig::code(call);
            const size_t clusterDone = h.clusterOps(op.clusterOp) - clusterBefore;
            const size_t permissions = nss.count(kNssCacheCheckPermission);

            if (metaCache && op.reads) {
                if (answer.code == 0) {
                    EXPECT_EQ(code, 0) << CallRig::message(call);
                    EXPECT_EQ(clusterDone, 0u);
                    EXPECT_EQ(permissions, 0u);
                    if (name == "list") {
                        EXPECT_EQ(HdfsRig::namesOf(CallRig::data(call)),
                                  std::vector<std::string>{"vnf://ns1/d/x"});
                    } else {
                        EXPECT_EQ(HdfsRig::nameOf(CallRig::data(call)), "vnf://ns1/from-service");
                    }
                } else if (answer.code == 25016) {
                    EXPECT_EQ(code, 25016);
                    EXPECT_EQ(clusterDone, 0u);
                    EXPECT_EQ(permissions, 0u);
                } else {
                    // Any other answer: the cluster, after the permission check.
                    EXPECT_EQ(code, 0) << CallRig::message(call);
                    EXPECT_EQ(permissions, 1u);
                    EXPECT_EQ(clusterDone, 1u);
                    if (name == "list") {
                        EXPECT_EQ(HdfsRig::namesOf(CallRig::data(call)),
                                  std::vector<std::string>{"vnf://ns1/d/f"});
                    } else {
                        EXPECT_EQ(HdfsRig::nameOf(CallRig::data(call)), "vnf://ns1/d/f");
                    }
                }
                expectAsked(nss.count(op.method), 1u, silent);
            } else {
                // The answer decides: the cluster is touched only after a success.
                EXPECT_TRUE(outcomeMatches(answer.code, code))
                    << code << " " << CallRig::message(call);
                EXPECT_EQ(clusterDone, answer.code == 0 ? 1u : 0u);
                expectAsked(permissions, metaCache ? 0u : 1u, silent);
                if (!op.reads) {
                    // The data cache forgets the file only when the first step passed.
                    const size_t own = nss.count(op.method);
                    const size_t expected =
                        (metaCache ? 1u : 0u) + (dataCache && answer.code == 0 ? 1u : 0u);
                    expectAsked(own, expected, silent);
                    EXPECT_EQ(h.cluster.readFile("d/f"),
                              answer.code != 0 ? "payload" : (name == "delete" ? "" : "pay"));
                }
            }
            if (name == "open" && cache) {
                // A file id only on the road of the metadata cache off.
                const size_t ids = cache->count(FakeCacheOp::GetFileId) - fileIdsBefore;
                EXPECT_EQ(ids, !metaCache && answer.code == 0 ? 1u : 0u);
            }
            if (silent) nss.always(asked, standing(asked));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Caches, HdfsCallMatrixTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Meta" : "NoMeta") +
                                    (std::get<1>(info.param) ? "Data" : "NoData");
                         });

}  // namespace
}  // namespace kestrun::testing
