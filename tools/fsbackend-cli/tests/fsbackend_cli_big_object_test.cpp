// Objects larger than the largest reply body the HTTP layer keeps in memory (64 MiB): put and read
// whole through fsbackend-cli and qor-cli against the local Qor store, byte for byte, with the
// tools' peak memory (ru_maxrss of the child) bounded above what a small object costs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "testing/qor_store/qor_store_server.h"
#include "testing/test_paths.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
// Peak memory a big transfer may take above the same tool's run on a small object.
constexpr int64_t kMemoryBound = 64 * kMiB;

struct ChildRun {
    int status = -1;
    int64_t peakBytes = 0;  // ru_maxrss of the child
};

// Runs `argv` with `env` added, standard output into `out` (or /dev/null) and standard error
// into `err`; its exit status and peak resident memory.
ChildRun runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& out, const std::string& err) {
    ChildRun r;
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        const int o =
            ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) _exit(126);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peakBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;
    return r;
}

// A file of `mib` MiB in which every 4 KiB block carries its own index, so that a piece out of
// place or missing shows; written in large blocks to stay fast.
void writePattern(const std::string& path, int64_t mib) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(kMiB, 'x');
    for (int64_t m = 0; m < mib; ++m) {
        for (int64_t at = 0; at < kMiB; at += 4096) {
            const int64_t index = m * kMiB + at;
            std::memcpy(block.data() + at, &index, sizeof index);
        }
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    // One odd byte more: the size is no multiple of a part or a read piece.
    ASSERT_EQ(::write(fd, "!", 1), 1);
    ::close(fd);
}

// Byte for byte, read in large blocks.
bool sameFiles(const std::string& a, const std::string& b) {
    if (std::filesystem::file_size(a) != std::filesystem::file_size(b)) return false;
    const int fa = ::open(a.c_str(), O_RDONLY);
    const int fb = ::open(b.c_str(), O_RDONLY);
    std::vector<char> x(4 * kMiB), y(4 * kMiB);
    bool same = fa >= 0 && fb >= 0;
    while (same) {
        const ssize_t n = ::read(fa, x.data(), x.size());
        const ssize_t m = ::read(fb, y.data(), y.size());
        same = n == m && n >= 0 && std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
        if (n <= 0) break;
    }
    ::close(fa);
    ::close(fb);
    return same;
}

TEST(FsBackendCliBigObject, PutAndReadWholeWithBoundedMemory) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsbackend-big-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    kestrun::testing::QorStoreServerOptions options;
    options.root = dir + "/root";
    auto server = std::make_unique<kestrun::testing::QorStoreServer>(options);
    server->credentials().Put({"BIGKEY", "bigsecret", "", 0});
    std::string error;
    ASSERT_TRUE(server->Start(&error)) << error;
    const std::string endpoint = "127.0.0.1:" + std::to_string(server->port());
    const std::vector<std::string> env = {
        "FSBACKEND_ACCESS_KEY_ID=BIGKEY", "FSBACKEND_ACCESS_KEY_SECRET=bigsecret",
        "QOR_ACCESS_KEY_ID=BIGKEY", "QOR_ACCESS_KEY_SECRET=bigsecret"};
    const std::string err = dir + "/err";
    auto fsbackend = [&](std::vector<std::string> args, const std::string& out = "") {
        args.insert(args.begin(), {FSBACKEND_CLI_PATH, "--endpoint", endpoint, "--path-style"});
        return runChild(args, env, out, err);
    };
    auto qorGet = [&](const std::string& key, const std::string& out) {
        return runChild({QOR_CLI_PATH, "--endpoint", endpoint, "get", "bkt", key, out}, env, "",
                        err);
    };
    auto lastError = [&] {
        std::error_code ec;
        return std::to_string(std::filesystem::file_size(err, ec)) + " bytes on stderr";
    };

    // What each tool costs on a small object.
    const std::string small = dir + "/small";
    writePattern(small, 1);
    ChildRun put = fsbackend({"put", "qor://bkt/small", small});
    ASSERT_EQ(put.status, 0) << lastError();
    int64_t putBase = put.peakBytes;
    ChildRun cat = fsbackend({"cat", "qor://bkt/small"}, dir + "/small.cat");
    ASSERT_EQ(cat.status, 0) << lastError();
    int64_t catBase = cat.peakBytes;
    ChildRun get = qorGet("small", dir + "/small.get");
    ASSERT_EQ(get.status, 0) << lastError();
    int64_t getBase = get.peakBytes;
    ASSERT_TRUE(sameFiles(small, dir + "/small.cat"));

    for (int64_t mib : {65, 300}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const std::string file = dir + "/in";
        const std::string key = "big" + std::to_string(mib);
        writePattern(file, mib);
        put = fsbackend({"put", "qor://bkt/" + key, file});
        ASSERT_EQ(put.status, 0) << lastError();
        EXPECT_LT(put.peakBytes - putBase, kMemoryBound) << "put peak " << put.peakBytes;

        const std::string viaCat = dir + "/out.cat";
        cat = fsbackend({"cat", "qor://bkt/" + key}, viaCat);
        ASSERT_EQ(cat.status, 0) << lastError();
        EXPECT_LT(cat.peakBytes - catBase, kMemoryBound) << "cat peak " << cat.peakBytes;
        EXPECT_TRUE(sameFiles(file, viaCat));
        std::filesystem::remove(viaCat);

        const std::string viaGet = dir + "/out.get";
        get = qorGet(key, viaGet);
        ASSERT_EQ(get.status, 0) << lastError();
        EXPECT_LT(get.peakBytes - getBase, kMemoryBound) << "get peak " << get.peakBytes;
        EXPECT_TRUE(sameFiles(file, viaGet));
        std::filesystem::remove(viaGet);
        std::cout << mib << " MiB: peak memory above a small object's, MiB: put "
                  << (put.peakBytes - putBase) / kMiB << ", cat "
                  << (cat.peakBytes - catBase) / kMiB << ", get "
                  << (get.peakBytes - getBase) / kMiB << "\n";
    }
    server.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
