// Cross-checks the wrappers against flatc, an independent reader and writer of the schema:
// buffers the wrappers encode are printed by `flatc --json`, and buffers flatc builds from JSON
// are read by the wrappers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/generated/configuration_info_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/user_request_header_proto.h"
#include "common/string_ptr.h"
#include "testing/test_paths.h"

namespace kestrun::protocol::type {
namespace {

namespace fs = std::filesystem;
using StringPtr = std::shared_ptr<std::string>;

// Drops the whitespace outside string literals.
std::string compact(const std::string& json) {
    // Copies characters one by one while tracking whether it is inside a string; outside one,
    // spaces, tabs and line breaks are dropped. Example: {"a b": 1} becomes {"a b":1}.
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            out.push_back(c);
            // An escape is copied as a pair, so \" does not end the string; a backslash as the
            // last character is copied alone.
            if (c == '\\' && i + 1 < json.size()) {
                out.push_back(json[++i]);
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
            out.push_back(c);
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out.push_back(c);
        }
    }
    return out;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class FlatcOracleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the pattern string itself becomes the new
        // directory's path, one per test.
        std::string pattern = (fs::temp_directory_path() / "kestrun-flatc-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing in TearDown.
        fs::remove_all(dir_, ec);
    }

    // Runs flatc through the shell with the schema directory as include path and the test
    // directory as output. All its output goes to flatc.log for the failure messages. Returns the
    // raw status of std::system, which is 0 on success.
    int runFlatc(const std::string& args) {
        const std::string cmd = std::string("'") + KESTRUN_FLATC + "' --no-warnings -I '" +
                                KESTRUN_SCHEMA_DIR + "' -o '" + dir_.string() + "' " + args +
                                " >'" + (dir_ / "flatc.log").string() + "' 2>&1";
        return std::system(cmd.c_str());
    }

    static std::string schema(const char* stem) {
        return std::string("'") + KESTRUN_SCHEMA_DIR + "/" + stem + ".fbs'";
    }

    // The JSON that flatc prints for `buf` read as `table` of `stem`.fbs, every scalar included.
    std::string toJson(const char* stem, const char* table, const std::string& buf) {
        writeFile(dir_ / "in.bin", buf);
        // --raw-binary reads a buffer without checking for a file identifier, and --defaults-json
        // prints scalars at their default. flatc writes the result as in.json beside in.bin.
        const int rc = runFlatc(std::string("--json --strict-json --defaults-json --raw-binary ") +
                                "--root-type kestrun.protocol.type." + table + " " + schema(stem) +
                                " -- '" + (dir_ / "in.bin").string() + "'");
        EXPECT_EQ(rc, 0) << readFile(dir_ / "flatc.log");
        // Compacting both sides means only field order and values are compared, not flatc's
        // layout.
        return compact(readFile(dir_ / "in.json"));
    }

    // The binary flatc builds from `json` as `table` of `stem`.fbs.
    StringPtr fromJson(const char* stem, const char* table, const std::string& json) {
        writeFile(dir_ / "doc.json", json);
        const int rc = runFlatc(std::string("--binary --root-type kestrun.protocol.type.") + table +
                                " " + schema(stem) + " '" + (dir_ / "doc.json").string() + "'");
        EXPECT_EQ(rc, 0) << readFile(dir_ / "flatc.log");
        // flatc names the output after the input file, so doc.json gives doc.bin.
        return S(readFile(dir_ / "doc.bin"));
    }

    fs::path dir_;
};

// Scalars never set still appear in flatc's output: useSLD false and the two timeouts at -1 are
// their schema defaults.
TEST_F(FlatcOracleTest, RequestHeaderEncodedByTheWrapper) {
    RequestHeaderProto header;
    header.setUser(S("alice"));
    header.setNsName(S("ns1"));
    header.setConnectorPtr(1234567890123);
    header.setEnableHttps(true);
    header.setRetryCount(3);
    auto pairs = std::make_shared<std::vector<UserRequestHeaderProtoPtr>>();
    for (const char* key : {"x-a", "x-b"}) {
        auto pair = std::make_shared<UserRequestHeaderProto>();
        pair->setKey(S(key));
        pair->setValue(S(std::string(key) + "-v"));
        pairs->push_back(pair);
    }
    header.setUserRequestHeaders(pairs);
    EXPECT_EQ(toJson("request_header", "RequestHeader", *header.encode()),
              compact(R"({"user": "alice", "nsName": "ns1", "connectorPtr": 1234567890123,
                          "useSLD": false, "enableHttps": true, "retryCount": 3, "timeout": -1,
                          "connectionTimeout": -1,
                          "userRequestHeaders": [{"key": "x-a", "value": "x-a-v"},
                                                 {"key": "x-b", "value": "x-b-v"}]})"));
}

TEST_F(FlatcOracleTest, InodeStatusEncodedByTheWrapper) {
    InodeStatusProto inode;
    inode.setType(FileletType::Directory);
    inode.setFileId(S("f-1"));
    inode.setSize(-5);
    inode.setPermission(0644);
    inode.setState(FsState::ColdAR);
    inode.setStoragePolicy(StoragePolicy::COLD_ARCHIVE);
    inode.setCompressionType(CompressionType::ZSTD);
    inode.setShard(1);
    // The expected values are the enums' numbers and the permission in decimal: 0644 is 420,
    // ColdAR is 23, COLD_ARCHIVE is 9 and ZSTD is 1. fileName, never set, is left out.
    EXPECT_EQ(toJson("file_status", "InodeStatus", *inode.encode()),
              compact(R"({"type": 0, "fileId": "f-1", "size": -5, "permission": 420,
                          "modificationTime": 0, "state": 23, "storagePolicy": 9,
                          "dcLoaded": false, "accessTime": 0, "compressionType": 1,
                          "shard": 1})"));
}

// An empty but non-null list is written and printed as []. A wrapper that never had a list leaves
// the field out, so only version appears.
TEST_F(FlatcOracleTest, EmptyListIsWrittenAndNullListIsNot) {
    ConfigurationInfoProto config;
    config.setVersion(7);
    config.setNamespaces(std::make_shared<std::vector<NamespaceInfoProtoPtr>>());
    EXPECT_EQ(toJson("namespace_table", "ConfigurationInfo", *config.encode()),
              compact(R"({"version": 7, "namespaces": []})"));
    ConfigurationInfoProto none;
    EXPECT_EQ(toJson("namespace_table", "ConfigurationInfo", *none.encode()),
              compact(R"({"version": 0})"));
}

TEST_F(FlatcOracleTest, BuffersBuiltByFlatcReadThroughTheWrappers) {
    // The first namespace omits attrFlag6 and the second omits uri and accessKey, so absent fields
    // are read in both.
    auto config = ConfigurationInfoProto::fromData(fromJson("namespace_table", "ConfigurationInfo",
                                                            R"({"version": 12, "namespaces": [
          {"name": "warehouse", "uri": "qor://bucket/dir", "mode": 1, "accessKey": "ak"},
          {"name": "logs", "mode": 3, "attrFlag6": false, "attrLong9": -9000000000}]})"));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->getVersion(), 12);
    const auto& list = config->getNamespaces();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    auto first = (*list)[0];
    EXPECT_EQ(*first->getName(), "warehouse");
    EXPECT_EQ(*first->getUri(), "qor://bucket/dir");
    EXPECT_EQ(first->getMode(), NamespaceMode::BLOCK_MODE);
    EXPECT_EQ(*first->getAccessKey(), "ak");
    // An absent string reads as null, not as an empty string.
    EXPECT_EQ(first->getAccessSecret(), nullptr);
    EXPECT_TRUE(first->getAttrFlag6());  // absent: its default, true
    auto second = (*list)[1];
    EXPECT_EQ(second->getMode(), NamespaceMode::STREAM_CACHE_MODE);
    EXPECT_FALSE(second->getAttrFlag6());
    // The value needs more than 32 bits, so this checks the field's 64-bit width.
    EXPECT_EQ(second->getAttrLong9(), -9000000000);

    // flatc leaves defaults out; the wrapper reads them as defaults and writes them back.
    auto inode = InodeStatusProto::fromData(
        fromJson("file_status", "InodeStatus", R"({"fileName": "a.txt", "state": 2})"));
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(*inode->getFileName(), "a.txt");
    EXPECT_EQ(inode->getState(), FsState::Finalized);
    // type and permission are absent from the JSON and read as their defaults: File, and 0775,
    // which is 509 in the JSON below.
    EXPECT_EQ(inode->getType(), FileletType::File);
    EXPECT_EQ(inode->getPermission(), 0775);
    // A field absent from flatc's buffer, set on the decoded wrapper, comes out in the new
    // encoding with every other value kept.
    inode->setSize(10);
    EXPECT_EQ(toJson("file_status", "InodeStatus", *inode->encode()),
              compact(R"({"type": 1, "fileName": "a.txt", "size": 10, "permission": 509,
                          "modificationTime": 0, "state": 2, "storagePolicy": 4,
                          "dcLoaded": false, "accessTime": 0, "compressionType": 0,
                          "shard": 0})"));
}

}  // namespace
}  // namespace kestrun::protocol::type
