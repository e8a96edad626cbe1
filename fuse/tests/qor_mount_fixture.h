#pragma once

// The daemon mounted over the local Qor store for a whole test suite: a store with buckets
// "demo" (the command-line bucket, at <mount>/demo.<endpoint>) and "other", the mount, and helpers
// that read and write through the mount and the store itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "fuse/tests/mount_fixture.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace kestrun::fusetest {

inline std::string pattern(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    std::mt19937 gen(seed);
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

inline bool writeFile(const std::string& path, const std::string& data,
                      int flags = O_CREAT | O_TRUNC) {
    int fd = open(path.c_str(), O_WRONLY | flags, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        // Uneven pieces, so that requests cross the 1 MiB pieces of the writer.
        size_t n = std::min<size_t>(data.size() - done, 300000);
        ssize_t w = write(fd, data.data() + done, n);
        if (w <= 0) {
            close(fd);
            return false;
        }
        done += w;
    }
    return close(fd) == 0;
}

inline std::string readFile(const std::string& path, size_t chunk = 131072) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<open failed: " + std::string(strerror(errno)) + ">";
    std::string out;
    std::string buf(chunk, '\0');
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) out.append(buf.data(), n);
    close(fd);
    return out;
}

class QorMountFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { startSuite(""); }

    // The store and the mount; `extraOptions` (",name=value...") go after the mount's own -o.
    static void startSuite(const std::string& extraOptions) {
        if (!mountSkipReason().empty()) return;
        dir = new std::string(std::filesystem::temp_directory_path() /
                              ("kestrun-qor-mount-" + std::to_string(getpid())));
        std::filesystem::create_directories(*dir + "/root");
        kestrun::testing::QorStoreServerOptions options;
        options.root = *dir + "/root";
        server = new kestrun::testing::QorStoreServer(options);
        server->credentials().Put({"DEMOKEY", "demosecret", "", 0});
        std::string error;
        if (!server->Start(&error)) {
            ADD_FAILURE() << error;
            return;
        }
        std::string passwd = *dir + "/passwd-qorfs";
        {
            int fd = open(passwd.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::string text = "demo:DEMOKEY:demosecret\nother:DEMOKEY:demosecret\n";
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
        endpoint = new std::string("127.0.0.1:" + std::to_string(server->port()));
        mount = new MountedDaemon("bucket=demo,endpoint=" + *endpoint + extraOptions,
                                  {"KESTRUN_QORFS_PASSWD_FILE=" + passwd});
    }

    static void TearDownTestSuite() {
        delete mount;
        mount = nullptr;
        delete server;
        server = nullptr;
        if (dir) std::filesystem::remove_all(*dir);
        delete dir;
        delete endpoint;
        dir = endpoint = nullptr;
    }

    void SetUp() override {
        if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(mount && mount->mounted()) << (mount ? mount->log() : "");
    }

    // A path in the command-line bucket, in a directory of the running test.
    static std::string bucket() { return mount->path("demo." + *endpoint); }
    std::string p(const std::string& rel) {
        std::string d =
            bucket() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(d.c_str(), 0755);
        return d + "/" + rel;
    }

    // The object's bytes read from the store itself, below the command-line bucket.
    static std::string storeObject(const std::string& key) {
        kestrun::testing::ObjectMeta meta;
        kestrun::testing::UniqueFd fd;
        if (!server->store().Open("demo", key, &meta, &fd).ok()) return "<missing>";
        std::string out(static_cast<size_t>(meta.size), '\0');
        for (size_t done = 0; done < out.size();) {
            ssize_t n = pread(fd.get(), out.data() + done, out.size() - done, done);
            if (n <= 0) return "<read failed>";
            done += static_cast<size_t>(n);
        }
        return out;
    }

    // Stores the object as another client of the store would.
    static bool storePut(const std::string& key, const std::string& data) {
        std::unique_ptr<kestrun::testing::ObjectWriter> w;
        kestrun::testing::ObjectMeta meta;
        return server->store().BeginWrite("demo", &w).ok() &&
               w->Write(data.data(), data.size()).ok() &&
               server->store().CommitWrite("demo", key, *w, {}, false, &meta).ok();
    }

    static inline std::string* dir = nullptr;
    static inline std::string* endpoint = nullptr;
    static inline kestrun::testing::QorStoreServer* server = nullptr;
    static inline MountedDaemon* mount = nullptr;
};

}  // namespace kestrun::fusetest
