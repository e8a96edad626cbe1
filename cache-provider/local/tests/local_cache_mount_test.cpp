// The daemon mounted over the local Qor store with the local block cache on: a file copied out
// of the mount twice compares equal both times, the first copy fills the cache, and the copy
// after the cache holds the file makes no GET of it (the daemon's log shows container reads).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/tests/time_scale.h"
#include "fuse/tests/mount_fixture.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "testing/fake_services/fake_services.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace local_cache_mount_test {

using kestrun::fusetest::MountedDaemon;

constexpr int64_t kSize = 2 * 8388608 + 1234567;

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    std::mt19937_64 gen(99);
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Copies `from` to `to` as cp does, after asking the kernel to drop its cached pages of `from`
// so that the read reaches the daemon.
bool copyOut(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0) return false;
    (void)posix_fadvise(in, 0, 0, POSIX_FADV_DONTNEED);
    ::close(in);
    const std::string cmd = "cp '" + from + "' '" + to + "'";
    return std::system(cmd.c_str()) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
    const std::string cmd = "cmp -s '" + a + "' '" + b + "'";
    return std::system(cmd.c_str()) == 0;
}

std::string readText(const std::filesystem::path& dir, const std::string& needle) {
    std::string found;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(needle) != std::string::npos) found += e.path().string() + "\n";
    }
    return found;
}

TEST(LocalCacheMountTest, TheSecondCopyComesFromTheCache) {
    if (auto why = kestrun::fusetest::mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kestrun-local-mount-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_directories(dir / "conf");
    std::filesystem::create_directories(dir / "cache");
    struct Cleanup {
        std::filesystem::path d;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    } cleanup{dir};

    kestrun::testing::QorStoreServerOptions options;
    options.root = (dir / "root").string();
    kestrun::testing::QorStoreServer store(options);
    store.credentials().Put({"DEMOKEY", "demosecret", "", 0});
    std::string error;
    ASSERT_TRUE(store.Start(&error)) << error;
    const std::string endpoint = "127.0.0.1:" + std::to_string(store.port());

    // The namespace service of the cache mode (no namespaces of its own; permission checks and
    // deletes granted) and a storage service, so that the storage port is above 0.
    kestrun::testing::FakeNamespaceService nss;
    kestrun::testing::FakeClusterView view;
    view.configuration = kestrun::testing::FakeNamespaceService::makeConfiguration(1, {});
    nss.setView(view);
    nss.always(kestrun::modes::qor::kNssCacheCheckPermission,
               kestrun::testing::FakeOutcome::reply(""));
    nss.always(kestrun::modes::qor::kNssCacheDelete, kestrun::testing::FakeOutcome::reply(""));
    kestrun::testing::FakeStorageService sts;
    const std::string stsPort = sts.address().substr(sts.address().rfind(':') + 1);

    {
        std::ofstream cfg(dir / "conf" / "kestrun.cfg");
        cfg << "[kestrun]\ntmpfile.cleaner.enable = false\nmetrics.enable = false\n"
            << "[kestrun-client]\n"
            << "client.namespace.rpc.address = " << nss.address() << "\n"
            << "client.storage.rpc.port = " << stsPort << "\n"
            << "vnf.cache.data-cache.enable = true\n"
            << "client.data-cache.type = local\n"
            << "client.data-cache.local.data-dirs = " << (dir / "cache").string() << "\n"
            << "client.data-cache.local.data-dirs.capacities = 4g\n";
    }
    const std::string passwd = (dir / "passwd-qorfs").string();
    {
        std::ofstream out(passwd);
        out << "demo:DEMOKEY:demosecret\n";
    }
    ::chmod(passwd.c_str(), 0600);

    const std::string body = randomBytes(static_cast<size_t>(kSize));
    {
        std::unique_ptr<kestrun::testing::ObjectWriter> w;
        kestrun::testing::ObjectMeta meta;
        ASSERT_TRUE(store.store().BeginWrite("demo", &w).ok());
        ASSERT_TRUE(w->Write(body.data(), body.size()).ok());
        ASSERT_TRUE(store.store().CommitWrite("demo", "big", *w, {}, false, &meta).ok());
    }
    const std::string source = (dir / "source").string();
    {
        std::ofstream out(source, std::ios::binary);
        out << body;
    }

    MountedDaemon mount(
        "bucket=demo,endpoint=" + endpoint,
        {"KESTRUN_QORFS_PASSWD_FILE=" + passwd, "Q9SDK_CONF_DIR=" + (dir / "conf").string()});
    ASSERT_TRUE(mount.mounted()) << mount.log();
    const std::string file = mount.path("demo." + endpoint + "/big");

    auto gets = [&store] {
        size_t n = 0;
        for (const auto& e : store.controls().Journal()) {
            if (e.method == "GET" && e.key == "big") ++n;
        }
        return n;
    };

    // The first copy reads the store and fills the cache. A reader's close may drop blocklets
    // still queued for the cache (more of them on a loaded machine), so a later copy may be the
    // first one the cache serves alone; copies go on until one is, within a bounded time.
    std::vector<size_t> storeGets;
    bool fromCache = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(60000));
    for (size_t copy = 0; copy < 40 && !fromCache &&
                          (copy < 2 || std::chrono::steady_clock::now() < deadline);
         ++copy) {
        const size_t before = gets();
        const std::string out = (dir / ("copy" + std::to_string(copy))).string();
        ASSERT_TRUE(copyOut(file, out)) << mount.log();
        EXPECT_TRUE(sameFile(out, source)) << "copy " << copy;
        storeGets.push_back(gets() - before);
        fromCache = copy > 0 && storeGets.back() == 0;
    }
    ASSERT_GE(storeGets.size(), 2U);
    EXPECT_GT(storeGets[0], 0U) << "the first copy did not read the store";
    EXPECT_TRUE(fromCache) << "no copy was served by the cache alone in " << storeGets.size()
                           << " copies";
    EXPECT_NE(readText(mount.point() + ".logdir", "Halvex blocklet reader read container file"),
              "");
    EXPECT_TRUE(mount.unmount());
}

}  // namespace local_cache_mount_test
