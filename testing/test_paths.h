#pragma once

// Where the tests find the source tree and the programs this build made. The paths are found at
// run time, not compiled in: the build folder is the nearest folder above the running program that
// holds CMakeCache.txt (or $KESTRUN_BINARY_DIR when set), and its cache names the source folder.
// No file of one clone then carries that clone's folder, so a fresh clone elsewhere hits ccache
// for every test source.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace kestrun_test {

class TestPaths {
  public:
    static const std::string& binaryDir() {
        static const std::string dir = findBinaryDir();
        return dir;
    }

    static const std::string& sourceDir() {
        static const std::string dir = readSourceDir();
        return dir;
    }

    // A path under the build folder, kept alive for the whole program.
    static const char* inBuild(const std::string& relative) {
        return keep(binaryDir() + "/" + relative);
    }
    static const char* inSource(const std::string& relative) {
        return keep(sourceDir() + "/" + relative);
    }

  private:
    [[noreturn]] static void fail(const std::string& why) {
        std::fprintf(stderr, "test paths: %s\n", why.c_str());
        std::abort();
    }

    static std::string findBinaryDir() {
        if (const char* set = std::getenv("KESTRUN_BINARY_DIR"); set != nullptr && *set != '\0') {
            return set;
        }
        std::error_code ec;
        std::filesystem::path dir =
            std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
        if (ec) fail("cannot read /proc/self/exe: " + ec.message());
        for (; !dir.empty(); dir = dir.parent_path()) {
            if (std::filesystem::exists(dir / "CMakeCache.txt")) return dir.string();
            if (dir == dir.root_path()) break;
        }
        fail(
            "no build folder (with CMakeCache.txt) above the running program; set "
            "KESTRUN_BINARY_DIR");
    }

    static std::string readSourceDir() {
        std::ifstream in(binaryDir() + "/CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
        }
        fail("the build folder's CMakeCache.txt names no source folder");
    }

    static const char* keep(std::string path) {
        static std::mutex mutex;
        static std::set<std::string> kept;
        std::lock_guard<std::mutex> lock(mutex);
        return kept.insert(std::move(path)).first->c_str();
    }
};

}  // namespace kestrun_test

#define KESTRUN_SOURCE_DIR (::kestrun_test::TestPaths::sourceDir().c_str())
#define KESTRUN_BINARY_DIR (::kestrun_test::TestPaths::binaryDir().c_str())
#define KESTRUN_SCHEMA_DIR (::kestrun_test::TestPaths::inSource("common/generated"))
#define KESTRUN_FUSE_DAEMON (::kestrun_test::TestPaths::inBuild("fuse/kestrun-fuse"))
#define KESTRUN_QOR_STORE_SERVER \
    (::kestrun_test::TestPaths::inBuild("testing/qor_store/qor-store-server"))
#define KESTRUN_LOADER_PROBE \
    (::kestrun_test::TestPaths::inBuild("common/libkestrun_loader_probe.so"))
#define KESTRUN_JAVA_CLASSES (::kestrun_test::TestPaths::inBuild("java/classes"))
#define S3_CLI_PATH (::kestrun_test::TestPaths::inBuild("tools/s3-cli/s3-cli"))
#define QOR_CLI_PATH (::kestrun_test::TestPaths::inBuild("tools/qor-cli/qor-cli"))
#define FSBACKEND_CLI_PATH (::kestrun_test::TestPaths::inBuild("tools/fsbackend-cli/fsbackend-cli"))
#define QOR_CLI_PATH (::kestrun_test::TestPaths::inBuild("tools/qor-cli/qor-cli"))
#define NS_PROBE_BINARY (::kestrun_test::TestPaths::inBuild("tools/ns-probe/ns-probe"))
