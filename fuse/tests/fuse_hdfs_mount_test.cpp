// The daemon mounted over a cache-mode namespace whose files live in HDFS: the in-process fake
// namespace service announces the namespace, the local WebHDFS server is the cluster, and ordinary
// tools work on the mount. The bytes are checked on the cluster's side and the registrations in
// the namespace service's journal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/generated/filelet_status_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "csdk/sys_user_util.h"
#include "fuse/tests/mount_fixture.h"
#include "fuse/tests/qor_mount_fixture.h"
#include "testing/fake_services/fake_services.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace kestrun::fusetest {
namespace fuse_hdfs_mount_test {

namespace pt = kestrun::protocol::type;
using kestrun::testing::FakeNamespaceConfig;
using kestrun::testing::FakeNamespaceService;
using kestrun::testing::FakeOutcome;

// Namespace-service methods of the cache-mode calls this mount makes.
constexpr int32_t kDelete = 3002;
constexpr int32_t kRename = 3003;
constexpr int32_t kFinalize = 3017;
constexpr int32_t kTruncate = 3027;

// Runs `command` with sh; its exit status.
int sh(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The name the mount gives the user running the test, who writes through it.
std::string callerName() {
    auto name = SysUserUtil::getUser2(geteuid());
    return name ? *name : "";
}

// One registration (3017): the path, the registered size and the header it was sent with.
struct Registration {
    std::string path;
    int64_t size = -1;
    std::string user;
    std::string ns;
};

class HdfsMountTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!mountSkipReason().empty()) return;
        cluster = new hdfs_test::WebHdfsServer();
        nss = new FakeNamespaceService();
        testing::FakeClusterView view;
        view.configuration = FakeNamespaceService::makeConfigurationOf(
            1, {{"hns", "hdfs://hdfs@" + cluster->address() + "/",
                 pt::NamespaceMode::CACHE_MODE, "", ""}});
        nss->setView(view);
        for (int32_t method : {kDelete, kRename, kFinalize, kTruncate}) {
            nss->always(method, FakeOutcome::reply(""));
        }
        conf = new std::string(std::filesystem::temp_directory_path() /
                               ("kestrun-hdfs-mount-" + std::to_string(getpid())));
        std::filesystem::create_directories(*conf);
        std::ofstream(*conf + "/kestrun.cfg")
            << "[kestrun]\nlogger.dir = " << *conf << "/log\ntmpfile.cleaner.enable = false\n"
            << "metrics.enable = false\nlogger.sync = true\n"
            << "[kestrun-client]\nclient.namespace.rpc.address = " << nss->address() << "\n"
            << "client.rpc.timeout.millisecond = 10000\n"
            << "vnf.cache.meta-cache.enable = true\n";
        mount = new MountedDaemon("", {"Q9SDK_CONF_DIR=" + *conf});
    }

    static void TearDownTestSuite() {
        delete mount;
        mount = nullptr;
        delete nss;
        nss = nullptr;
        delete cluster;
        cluster = nullptr;
        if (conf) std::filesystem::remove_all(*conf);
        delete conf;
        conf = nullptr;
    }

    void SetUp() override {
        if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(mount && mount->mounted()) << (mount ? mount->log() : "");
    }

    // The namespace's directory on the mount, and a test's own directory in it.
    static std::string ns() { return mount->path("hns"); }
    std::string dirName() const {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::string p(const std::string& rel) {
        const std::string d = ns() + "/" + dirName();
        mkdir(d.c_str(), 0755);
        return d + "/" + rel;
    }
    // The same file as the cluster keeps it.
    std::string onCluster(const std::string& rel) {
        return cluster->readFile(dirName() + "/" + rel);
    }
    bool clusterHas(const std::string& rel) {
        return std::filesystem::exists(std::filesystem::path(cluster->root()) / dirName() / rel);
    }

    static std::vector<Registration> registrations() {
        std::vector<Registration> out;
        for (const auto& call : nss->received(kFinalize)) {
            Registration r;
            auto m = pt::NssFileletCreateRequestProto::fromData(
                std::make_shared<std::string>(call.body));
            if (!m) {
                r.path = "<undecodable>";
                out.push_back(r);
                continue;
            }
            if (m->getPath()) r.path = *m->getPath();
            auto info = InodeInfo::convertFrom(pt::FileletStatusProto::fromData(m->getStatusData()));
            if (info) r.size = info->size;
            if (auto h = m->getRequestHeader()) {
                if (h->getUser()) r.user = *h->getUser();
                if (h->getNsName()) r.ns = *h->getNsName();
            }
            out.push_back(r);
        }
        return out;
    }
    // The last registration of a path ending in `suffix`.
    static Registration registered(const std::string& suffix) {
        Registration last;
        for (const auto& r : registrations()) {
            if (r.path.size() >= suffix.size() &&
                r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                last = r;
            }
        }
        return last;
    }

    // The tail of the daemon's log files, for failure messages.
    static std::string daemonLog() {
        std::string out;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::recursive_directory_iterator(mount->point() + ".logdir", ec)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.size() > 60000) text = text.substr(text.size() - 60000);
            out += "== " + e.path().string() + "\n" + text;
        }
        return out;
    }

    static inline hdfs_test::WebHdfsServer* cluster = nullptr;
    static inline FakeNamespaceService* nss = nullptr;
    static inline std::string* conf = nullptr;
    static inline MountedDaemon* mount = nullptr;
};

// cp in and out across the 1 MiB and 8 MiB boundaries, compared on the cluster and with cmp;
// every close registers the file with its whole size and the writer's header.
TEST_F(HdfsMountTest, CopyInAndOutAcrossBoundaries) {
    const std::string local = *conf + "/src";
    for (const size_t size : {size_t{0}, size_t{1048575}, size_t{1048577}, size_t{8388608},
                              size_t{8388608 + 4097}}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        const std::string data = pattern(size, static_cast<uint32_t>(size));
        std::ofstream(local, std::ios::binary) << data;
        ASSERT_EQ(sh("cp '" + local + "' '" + p(name) + "'"), 0) << mount->log();
        EXPECT_TRUE(onCluster(name) == data) << "cluster holds " << onCluster(name).size();
        ASSERT_EQ(sh("cp '" + p(name) + "' '" + local + ".back'"), 0);
        EXPECT_EQ(sh("cmp -s '" + local + "' '" + local + ".back'"), 0);
        struct stat st;
        ASSERT_EQ(stat(p(name).c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), size);
        auto r = registered("/" + dirName() + "/" + name);
        EXPECT_EQ(r.size, static_cast<int64_t>(size)) << r.path;
        EXPECT_EQ(r.ns, "hns");
        EXPECT_EQ(r.user, callerName()) << "the registration does not speak for the writer";
    }
    // cp onto an existing file replaces it on the cluster.
    const std::string other = pattern(3 << 20, 77);
    std::ofstream(local, std::ios::binary) << other;
    ASSERT_EQ(sh("cp '" + local + "' '" + p("f1048577") + "'"), 0) << daemonLog();
    EXPECT_TRUE(onCluster("f1048577") == other) << "cluster holds " << onCluster("f1048577").size();
    EXPECT_EQ(registered("/" + dirName() + "/f1048577").size, 3 << 20);

    // dd with a block size that crosses the pieces, read back through cat.
    ASSERT_EQ(sh("dd if=/dev/urandom of='" + local + "' bs=300000 count=30 status=none"), 0);
    ASSERT_EQ(sh("dd if='" + local + "' of='" + p("dd") + "' bs=300000 status=none"), 0)
        << daemonLog();
    EXPECT_EQ(sh("cat '" + p("dd") + "' | cmp -s - '" + local + "'"), 0);
    EXPECT_EQ(registered("/" + dirName() + "/dd").size, 9000000);
}

// >> appends on the cluster (WebHDFS APPEND) and registers the new size; ls -l shows it.
TEST_F(HdfsMountTest, AppendAndListing) {
    ASSERT_EQ(sh("printf 'first line\\n' > '" + p("log") + "'"), 0) << daemonLog();
    ASSERT_EQ(sh("printf 'second\\n' >> '" + p("log") + "'"), 0) << daemonLog();
    EXPECT_EQ(onCluster("log"), "first line\nsecond\n");
    EXPECT_EQ(readFile(p("log")), "first line\nsecond\n");
    EXPECT_EQ(registered("/" + dirName() + "/log").size, 18);
    ASSERT_EQ(sh("ls -l '" + ns() + "/" + dirName() + "' > '" + *conf + "/ls.txt'"), 0);
    std::ifstream in(*conf + "/ls.txt");
    const std::string listing((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(listing.find(" 18 "), std::string::npos) << listing;
    EXPECT_NE(listing.find(" log"), std::string::npos) << listing;
}

// mkdir, mv, rm and truncate -s reach the cluster and the namespace service.
TEST_F(HdfsMountTest, DirectoriesRenameDeleteTruncate) {
    ASSERT_EQ(sh("mkdir '" + p("sub") + "'"), 0) << mount->log();
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(cluster->root()) / dirName() /
                                              "sub"));
    ASSERT_TRUE(writeFile(p("sub/a"), "0123456789"));
    const size_t renames = nss->count(kRename);
    ASSERT_EQ(sh("mv '" + p("sub/a") + "' '" + p("b") + "'"), 0) << mount->log();
    EXPECT_FALSE(clusterHas("sub/a"));
    EXPECT_EQ(onCluster("b"), "0123456789");
    EXPECT_EQ(nss->count(kRename), renames + 1);

    const size_t truncates = nss->count(kTruncate);
    ASSERT_EQ(sh("truncate -s 4 '" + p("b") + "'"), 0) << mount->log();
    EXPECT_EQ(onCluster("b"), "0123");
    EXPECT_EQ(readFile(p("b")), "0123");
    EXPECT_EQ(nss->count(kTruncate), truncates + 1);

    const size_t deletes = nss->count(kDelete);
    ASSERT_EQ(sh("rm '" + p("b") + "'"), 0) << mount->log();
    EXPECT_FALSE(clusterHas("b"));
    EXPECT_EQ(nss->count(kDelete), deletes + 1);
    struct stat st;
    errno = 0;
    EXPECT_EQ(stat(p("b").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace fuse_hdfs_mount_test
}  // namespace kestrun::fusetest
