// The daemon's reads with the local block cache, beside raw reads of the cache's own container
// files on the same disk. Run by local_cache_mount_bench.sh (root, Release build):
//   local_cache_mount_bench [size-MiB] [work-dir]
// One object of size-MiB (default 1024) in the local Qor store, mounted with the local cache on:
//   first read: through the mount, from the store (it fills the cache; re-read until all of it is
//   cached); cached read: a new open after the page cache of the mount file and the containers
//   was dropped; raw read: the container files read in 1 MiB pieces after the same drop; then
//   both again warm. MB/s each, reads of 1 MiB.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuse/tests/mount_fixture.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "testing/fake_services/fake_services.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

constexpr size_t kPiece = 1 << 20;

void dropPages(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

std::vector<std::string> containers(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (e.is_regular_file() && e.path().filename().string().rfind("lcntr_", 0) == 0) {
            out.push_back(e.path().string());
        }
    }
    return out;
}

int64_t allocatedBytes(const std::vector<std::string>& files) {
    int64_t total = 0;
    for (const auto& f : files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return total;
}

// Reads the files in 1 MiB pieces; MB/s, or -1 on a failed open or read.
double readRate(const std::vector<std::string>& files, int64_t* bytes = nullptr) {
    std::vector<char> buf(kPiece);
    int64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY);
        if (fd < 0) return -1;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += n;
        ::close(fd);
        if (n < 0) return -1;
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bytes) *bytes = total;
    return s > 0 ? static_cast<double>(total) / 1e6 / s : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = kestrun::fusetest::mountSkipReason(); !why.empty()) {
        std::fprintf(stderr, "local_cache_mount_bench: %s\n", why.c_str());
        return 2;
    }
    const int64_t sizeMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
    const std::filesystem::path base = argc > 2 ? argv[2] : "/tmp";
    const std::filesystem::path dir = base / ("kestrun-local-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_directories(dir / "conf");
    std::filesystem::create_directories(dir / "cache");
    const int64_t size = sizeMiB << 20;

    kestrun::testing::QorStoreServerOptions options;
    options.root = (dir / "root").string();
    kestrun::testing::QorStoreServer store(options);
    store.credentials().Put({"DEMOKEY", "demosecret", "", 0});
    std::string error;
    if (!store.Start(&error)) {
        std::fprintf(stderr, "store: %s\n", error.c_str());
        return 1;
    }
    const std::string endpoint = "127.0.0.1:" + std::to_string(store.port());
    kestrun::testing::FakeNamespaceService nss;
    kestrun::testing::FakeClusterView view;
    view.configuration = kestrun::testing::FakeNamespaceService::makeConfiguration(1, {});
    nss.setView(view);
    nss.always(kestrun::modes::qor::kNssCacheCheckPermission,
               kestrun::testing::FakeOutcome::reply(""));
    nss.always(kestrun::modes::qor::kNssCacheDelete, kestrun::testing::FakeOutcome::reply(""));
    kestrun::testing::FakeStorageService sts;
    {
        std::ofstream cfg(dir / "conf" / "kestrun.cfg");
        cfg << "[kestrun]\ntmpfile.cleaner.enable = false\nmetrics.enable = false\n"
            << "[kestrun-client]\nclient.namespace.rpc.address = " << nss.address() << "\n"
            << "client.storage.rpc.port = " << sts.address().substr(sts.address().rfind(':') + 1)
            << "\nvnf.cache.data-cache.enable = true\nclient.data-cache.type = local\n"
            << "client.data-cache.local.data-dirs = " << (dir / "cache").string() << "\n"
            << "client.data-cache.local.data-dirs.capacities = " << (2 * sizeMiB + 1024) << "m\n";
    }
    const std::string passwd = (dir / "passwd-qorfs").string();
    {
        std::ofstream out(passwd);
        out << "demo:DEMOKEY:demosecret\n";
    }
    ::chmod(passwd.c_str(), 0600);
    {
        std::unique_ptr<kestrun::testing::ObjectWriter> w;
        kestrun::testing::ObjectMeta meta;
        std::string piece(kPiece, '\0');
        std::mt19937_64 gen(7);
        bool ok = store.store().BeginWrite("demo", &w).ok();
        for (int64_t done = 0; ok && done < size; done += static_cast<int64_t>(kPiece)) {
            for (auto& c : piece) c = static_cast<char>(gen());
            ok = w->Write(piece.data(), piece.size()).ok();
        }
        if (!ok || !store.store().CommitWrite("demo", "big", *w, {}, false, &meta).ok()) {
            std::fprintf(stderr, "cannot store the object\n");
            return 1;
        }
    }

    int rc = 0;
    {
        kestrun::fusetest::MountedDaemon mount(
            "bucket=demo,endpoint=" + endpoint,
            {"KESTRUN_QORFS_PASSWD_FILE=" + passwd, "Q9SDK_CONF_DIR=" + (dir / "conf").string()});
        if (!mount.mounted()) {
            std::fprintf(stderr, "mount failed:\n%s\n", mount.log().c_str());
            return 1;
        }
        const std::string file = mount.path("demo." + endpoint + "/big");
        dropPages(file);
        const double first = readRate({file});
        // Fill: re-read until the containers hold the whole object (a reader's close may drop
        // blocklets still queued for the cache).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        int rounds = 0;
        while (allocatedBytes(containers(dir / "cache")) < size &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (allocatedBytes(containers(dir / "cache")) >= size) break;
            dropPages(file);
            readRate({file});
            ++rounds;
        }
        const auto files = containers(dir / "cache");
        const int64_t cached = allocatedBytes(files);
        for (const auto& f : files) dropPages(f);
        dropPages(file);
        const double cachedCold = readRate({file});
        for (const auto& f : files) dropPages(f);
        int64_t rawBytes = 0;
        const double rawCold = readRate(files, &rawBytes);
        const double rawWarm = readRate(files);
        dropPages(file);  // the mount file's pages only: the containers stay warm
        const double cachedWarm = readRate({file});
        std::printf("object %lld MiB, cached %lld MiB in %zu containers after %d extra reads\n",
                    static_cast<long long>(sizeMiB), static_cast<long long>(cached >> 20),
                    files.size(), rounds);
        std::printf("first read (store)          %8.1f MB/s\n", first);
        std::printf("cached read, cold           %8.1f MB/s\n", cachedCold);
        std::printf("raw container read, cold    %8.1f MB/s (%lld MiB)\n", rawCold,
                    static_cast<long long>(rawBytes >> 20));
        std::printf("cached read, warm           %8.1f MB/s\n", cachedWarm);
        std::printf("raw container read, warm    %8.1f MB/s\n", rawWarm);
        if (rawCold > 0) {
            std::printf("cached / raw, cold          %8.0f %%\n", 100.0 * cachedCold / rawCold);
        }
        if (first < 0 || cachedCold < 0 || rawCold < 0) rc = 1;
        mount.unmount();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
