// The include arrows of the storage backends and the layers below them point one way: a source
// of backend/, the SDKs (qor/, s3/, hdfs/), common/ or rpc/ includes only the folders listed for
// it, so none of them reaches client/, the modes or FUSE. Their tests may use testing/ and the
// table-service client as well, but nothing of client/ or above. The check reads the source tree
// this build was configured from.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/test_paths.h"

namespace {

namespace fs = std::filesystem;

// Top-level folders a production source of each checked folder may include.
const std::map<std::string, std::set<std::string>>& allowedIncludes() {
    static const std::map<std::string, std::set<std::string>> rules = {
        {"rpc", {"rpc", "brpc"}},
        {"hdfs", {"hdfs", "rpc"}},
        {"common", {"common", "rpc"}},
        {"qor", {"qor", "common", "rpc"}},
        {"s3", {"s3", "common", "rpc"}},
        {"backend", {"backend", "qor", "s3", "hdfs", "common", "rpc"}},
    };
    return rules;
}

// What tests and benchmarks of a checked folder may add to the folder's own list.
const std::set<std::string>& extraForTests() {
    static const std::set<std::string> extra = {"testing", "common", "rpc", "lodo"};
    return extra;
}

bool isSource(const fs::path& p) {
    static const std::set<std::string> kinds = {".h", ".hpp", ".cpp", ".cc", ".inc"};
    return kinds.count(p.extension().string()) > 0;
}

bool isTestPath(const fs::path& relative) {
    for (const auto& part : relative) {
        if (part == "tests" || part == "bench") return true;
    }
    return false;
}

// "file:line: includes \"x/y.h\"" for every include of `root`'s checked folders that leaves the
// folder's list.
std::vector<std::string> layerViolations(const fs::path& root) {
    static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> found;
    for (const auto& [folder, allowed] : allowedIncludes()) {
        const fs::path dir = root / folder;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file() || !isSource(entry.path())) continue;
            const fs::path relative = fs::relative(entry.path(), root);
            const bool test = isTestPath(relative);
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                const std::string target = m[1].str();
                const size_t slash = target.find('/');
                if (slash == std::string::npos) continue;  // beside the including file
                const std::string top = target.substr(0, slash);
                if (allowed.count(top) || (test && extraForTests().count(top))) continue;
                found.push_back(relative.string() + ":" + std::to_string(number) + ": includes \"" +
                                target + "\"");
            }
        }
    }
    return found;
}

TEST(LayerCheck, BackendAndLowerLayersIncludeNothingAbove) {
    const fs::path root = KESTRUN_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "backend")) << root;
    std::string report;
    for (const auto& v : layerViolations(root)) report += v + "\n";
    EXPECT_TRUE(report.empty()) << "includes against the layer order:\n" << report;
}

// The check itself finds a planted include, in production code and in a test.
TEST(LayerCheck, ReportsAnIncludeOfAHigherLayer) {
    std::string tmpl = (fs::temp_directory_path() / "layer-check-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    fs::create_directories(root / "backend/tests");
    fs::create_directories(root / "qor");
    fs::create_directories(root / "client");
    std::ofstream(root / "backend/good.cpp")
        << "#include \"backend/good.h\"\n#include \"qor/x.h\"\n";
    std::ofstream(root / "backend/bad.h") << "#pragma once\n  #  include \"client/inode_info.h\"\n";
    std::ofstream(root / "backend/tests/t_test.cpp")
        << "#include \"testing/qor_store/qor_store_server.h\"\n#include \"modes/qor/x.h\"\n";
    std::ofstream(root / "qor/q.cpp") << "#include <client/system.h>\n#include \"q.h\"\n";
    std::ofstream(root / "client/c.cpp") << "#include \"backend/fs_backend.h\"\n";

    auto found = layerViolations(root);
    std::sort(found.begin(), found.end());
    const std::vector<std::string> expected = {
        "backend/bad.h:2: includes \"client/inode_info.h\"",
        "backend/tests/t_test.cpp:2: includes \"modes/qor/x.h\"",
    };
    EXPECT_EQ(found, expected);
    fs::remove_all(root);
}

}  // namespace
