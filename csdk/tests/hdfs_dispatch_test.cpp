// The cache-mode mount client on a namespace whose backend is an HDFS cluster (the local WebHDFS
// server): every namespace operation reaches the cluster through its HDFS call, while an
// object-store namespace of the same process keeps its object-store calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "csdk/hdfs_mode_calls.h"
#include "csdk/tests/mount_client_rig.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace kestrun::csdk_test {
namespace {

// Scans the server's whole request log on every call, so the counts are totals since the server
// started. The test therefore checks running totals after each step, not per-step deltas.
size_t clusterOps(const hdfs_test::WebHdfsServer& s, const std::string& op) {
    const std::string text = s.requests();
    const std::string needle = "\"op\": \"" + op;  // LISTSTATUS counts LISTSTATUS_BATCH
    size_t n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; ++p) ++n;
    return n;
}

// The file d/f is written straight into the cluster, so the client must find it there. storeBefore
// is taken after the client exists, so any later growth of the store journal comes from the
// operations below.
TEST(HdfsCallDispatchTest, HdfsNamespaceOperationsReachTheCluster) {
    hdfs_test::WebHdfsServer cluster;
    MountClientRig rig;
    rig.addNamespace("hns", "hdfs://hdfs@" + cluster.address() + "/",
                     pt::NamespaceMode::CACHE_MODE);
    auto c = rig.makeClient("hns");
    cluster.writeFile("d/f", "payload");
    const size_t storeBefore = rig.storeRequests();

    EXPECT_EQ(c->mkdir(S("vnf://hns/made")).code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(cluster.root()) / "made"));
    EXPECT_EQ(clusterOps(cluster, "MKDIRS"), 1u);

    std::shared_ptr<InodeInfo> status;
    ASSERT_EQ(c->getObjectStatus(S("vnf://hns/d/f"), status).code, 0);
    EXPECT_EQ(*status->fileName, "vnf://hns/d/f");
    EXPECT_EQ(status->size, 7);
    // A lower bound only, so the status lookup may reach the cluster more than once.
    EXPECT_GE(clusterOps(cluster, "GETFILESTATUS"), 1u);

    CacheModeClient::StatusListPtr children;
    ASSERT_EQ(c->listObjects(S("vnf://hns/d"), false, children).code, 0);
    ASSERT_EQ(children->size(), 1u);
    EXPECT_EQ(clusterOps(cluster, "LISTSTATUS"), 1u);

    // Truncating the 7-byte "payload" to 3 bytes leaves "pay", and the rename must carry those
    // bytes to d/g.
    EXPECT_EQ(c->truncateObject(S("vnf://hns/d/f"), 3).code, 0);
    EXPECT_EQ(cluster.readFile("d/f"), "pay");
    EXPECT_EQ(c->renameObjects(S("vnf://hns/d/f"), S("vnf://hns/d/g")).code, 0);
    EXPECT_EQ(cluster.readFile("d/g"), "pay");
    EXPECT_EQ(c->checkPermission(S("vnf://hns/d/g"), 4, 0, false).code, 0);
    EXPECT_EQ(c->deleteObjects(S("vnf://hns/d/g"), false).code, 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(cluster.root()) / "d/g"));
    std::shared_ptr<InodeInfo> gone;
    // A status lookup on a path that is gone yields 25002 rather than 0.
    EXPECT_EQ(c->getObjectStatus(S("vnf://hns/d/g"), gone).code, 25002);
    // Nothing of it went to the object store.
    EXPECT_EQ(rig.storeRequests(), storeBefore);

    // The object-store namespace of the same process keeps its calls.
    auto q = rig.makeClient("ns1");
    // ns1 is the object-store namespace the rig registers. Its mkdir raises the store journal
    // while the cluster's MKDIRS total stays at 1, so dispatch is chosen per namespace.
    EXPECT_EQ(q->mkdir(S("vnf://ns1/qdir")).code, 0);
    EXPECT_GT(rig.storeRequests(), storeBefore);
    EXPECT_EQ(clusterOps(cluster, "MKDIRS"), 1u);
}

// The rig is built only so that gLibHdfsMainPtr is bound. Rename, delete, truncate, open and
// permission wrappers must report the client's method ids; status, list and mkdir report 0.
TEST(HdfsCallDispatchTest, TwinsCarryTheClientsMethodIds) {
    MountClientRig rig;
    namespace cmc = cache_mode_calls;
    auto root = gLibHdfsMainPtr;
    ASSERT_TRUE(root);
    auto ns = S("cache_ns");
    EXPECT_EQ(cmc::HdfsCallOf<cmc::RenameCall>(root, ns, nullptr).getMethodId(),
              cmc::kRenameMethod);
    EXPECT_EQ(cmc::HdfsCallOf<cmc::DeleteCall>(root, ns, nullptr).getMethodId(),
              cmc::kDeleteMethod);
    EXPECT_EQ(cmc::HdfsCallOf<cmc::TruncateCall>(root, ns, nullptr).getMethodId(),
              cmc::kTruncateMethod);
    EXPECT_EQ(cmc::HdfsCallOf<cmc::OpenCall>(root, ns, nullptr).getMethodId(), cmc::kOpenMethod);
    EXPECT_EQ(cmc::HdfsCallOf<cmc::PermissionCall>(root, ns, nullptr).getMethodId(),
              cmc::kPermissionMethod);
    EXPECT_EQ(cmc::HdfsCallOf<cmc::StatusCall>(root, ns, nullptr).getMethodId(), 0);
    EXPECT_EQ(cmc::HdfsCallOf<cmc::ListCall>(root, ns, nullptr).getMethodId(), 0);
    EXPECT_EQ(cmc::HdfsCallOf<cmc::MkdirCall>(root, ns, nullptr).getMethodId(), 0);
}

}  // namespace
}  // namespace kestrun::csdk_test
