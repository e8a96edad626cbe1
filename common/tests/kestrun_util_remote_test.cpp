#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/generated/configuration_info_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_configuration.h"
#include "common/kestrun_uri.h"
#include "common/kestrun_url.h"
#include "common/kestrun_util.h"
#include "common/string_ptr.h"
#include "common/tests/capture_sink.h"

namespace {

using kestrun::protocol::type::ConfigurationInfoProto;
using kestrun::protocol::type::NamespaceInfoProto;
using kestrun::testing::ScopedCaptureLogger;

std::shared_ptr<NamespaceInfoProto> namespaceInfo(const char* name, const char* uri,
                                                  const char* key, const char* secret) {
    auto info = std::make_shared<NamespaceInfoProto>();
    info->setName(S(name));
    if (uri) info->setUri(S(uri));
    if (key) info->setAccessKey(S(key));
    if (secret) info->setAccessSecret(S(secret));
    return info;
}

// A namespace table as a namespace service would push it, through a real flatbuffer.
std::shared_ptr<KestrunConfiguration> pushedTable() {
    ConfigurationInfoProto config;
    config.setVersion(1);
    auto list = std::make_shared<std::vector<std::shared_ptr<NamespaceInfoProto>>>();
    list->push_back(namespaceInfo("ns1", "qor://bucket1.endpoint.com/root/", "AK1", "SK1/x+y"));
    list->push_back(namespaceInfo("plain", "qor://bucket2.endpoint.com", nullptr, nullptr));
    list->push_back(namespaceInfo("halfkey", "qor://ak0:sk0@bucket3/base", "AK3", ""));
    list->push_back(namespaceInfo("hdfs", "hdfs://nn:8020/warehouse/", "user", "pw"));
    list->push_back(namespaceInfo("nouri", nullptr, "AK", "SK"));
    list->push_back(namespaceInfo("emptyuri", "", "AK", "SK"));
    list->push_back(namespaceInfo("baduri", "no-scheme/x", "AK", "SK"));
    config.setNamespaces(list);
    auto table = std::make_shared<KestrunConfiguration>();
    ScopedCaptureLogger quiet("%v", spdlog::level::err);
    table->decode(
        ConfigurationInfoProto::fromData(std::make_shared<std::string>(*config.encode())));
    return table;
}

TEST(KestrunUtilRemoteTest, MapsProductPathsToBackendUrls) {
    auto table = pushedTable();
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> remote;  // toString of getRemoteUrl; nullopt for null
        bool valid;
    };
    const std::vector<Case> cases = {
        {"vnf://ns1/a/b", "qor://AK1:SK1/x+y@bucket1.endpoint.com/root/a/b", true},
        {"vnf://ns1/a/b/", "qor://AK1:SK1/x+y@bucket1.endpoint.com/root/a/b", true},
        {"vnf://ns1", "qor://AK1:SK1/x+y@bucket1.endpoint.com/root", true},
        {"vnf://ns1/", "qor://AK1:SK1/x+y@bucket1.endpoint.com/root", true},
        {"vnf://ns1/my file #1.txt", "qor://AK1:SK1/x+y@bucket1.endpoint.com/root/my file #1.txt",
         true},
        {"vnf://plain/k", "qor://bucket2.endpoint.com/k", true},
        {"vnf://halfkey/k", "qor://ak0:sk0@bucket3/base/k", true},
        {"vnf://hdfs/t/p", "hdfs://user:pw@nn:8020/warehouse/t/p", true},
        {"vnf://baduri/k", "", false},
        {"vnf://nouri/k", std::nullopt, false},
        {"vnf://emptyuri/k", std::nullopt, false},
        {"vnf://missing/k", std::nullopt, false},
        {"qor://b1.e1/k/x", "qor://b1.e1/k/x", true},
        {"qor://ak:sk@b1/k", "qor://ak:sk@b1/k", true},
        {"hdfs://nn/x", std::nullopt, false},
        {"s3://b/k", std::nullopt, false},
        {"vnf ://ns1/a", std::nullopt, false},
        {"1vnf://ns1/a", std::nullopt, false},
        {"", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.value_or("<null>"));
        StringPtr path = c.path ? S(*c.path) : nullptr;
        ScopedCaptureLogger quiet("%v", spdlog::level::err);
        auto url = KestrunUtil::getRemoteUrl(path, table);
        ASSERT_EQ(url != nullptr, c.remote.has_value());
        StringPtr backend = KestrunUtil::getBackendPath(path, table);
        StringPtr full = KestrunUtil::getBackendFullPath(path, table);
        if (!url) {
            EXPECT_EQ(backend, nullptr);
            EXPECT_EQ(full, nullptr);
            continue;
        }
        EXPECT_EQ(url->isValid(), c.valid);
        EXPECT_EQ(url->toString(), *c.remote);
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(*backend, *c.remote);
        if (c.valid) {
            ASSERT_NE(full, nullptr);
            EXPECT_EQ(*full, *c.remote);
        } else {
            EXPECT_EQ(full, nullptr);
        }
    }
}

TEST(KestrunUtilRemoteTest, MappedUrlCarriesTheNamespaceCredentials) {
    auto url = KestrunUtil::getRemoteUrl(S("vnf://ns1/d/f"), pushedTable());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->getBucket(), "bucket1");
    EXPECT_EQ(url->getEndpoint(), "endpoint.com");
    EXPECT_EQ(url->getPath(), "/root/d/f");
    std::string id, secret, token = "kept";
    url->getQorAuth(id, secret, token);
    EXPECT_TRUE(url->isValid());
    EXPECT_EQ(id, "AK1");
    EXPECT_EQ(secret, "SK1/x+y");
    EXPECT_EQ(token, "kept");
}

TEST(KestrunUtilRemoteTest, MissingBackendWarnsWithoutSecrets) {
    auto table = pushedTable();
    ScopedCaptureLogger capture("%L %v");
    EXPECT_EQ(KestrunUtil::getRemoteUrl(S("vnf://missing/k"), table), nullptr);
    EXPECT_EQ(KestrunUtil::getRemoteUrl(S("vnf://nouri/k"), table), nullptr);
    EXPECT_EQ(KestrunUtil::getRemoteUrl(S("vnf://ns1/k"), nullptr), nullptr);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"W Uri of missing is Empty", "W Uri of nouri is Empty",
                                        "W Uri of ns1 is Empty"}));
}

TEST(KestrunUtilRemoteTest, SetRemoteUrlAppendsThePath) {
    struct Case {
        std::string base;
        std::string productPath;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"qor://b/", "vnf://ns/a/b", "/a/b"},
        {"qor://b/root/", "vnf://ns/a", "/root/a"},
        {"qor://b/root/", "vnf://ns/", "/root"},
        {"qor://b/root", "vnf://ns/a/", "/root/a"},
        {"qor://b", "vnf://ns", "/"},
        {"qor://b/r//", "vnf://ns/a", "/r/a"},
    };
    auto info = namespaceInfo("ns", "qor://b/", "k", "s");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.productPath);
        KestrunUrl url(c.base);
        url.setRemoteUrl(c.productPath, info);
        EXPECT_EQ(url.getRawPath(), c.path);
        EXPECT_EQ(url.getUserInfo(), "k:s");
    }

    ScopedCaptureLogger capture("%L %v");
    KestrunUrl unchanged("qor://u:p@b/root/");
    unchanged.setRemoteUrl("VNF://ns/a", info);
    EXPECT_EQ(unchanged.toString(), "qor://u:p@b/root/");

    KestrunUrl noUri("qor://u:p@b/root/");
    noUri.setRemoteUrl("vnf://ns/a", namespaceInfo("ns", "", "k", "s"));
    EXPECT_EQ(noUri.toString(), "qor://u:p@b/root/a") << "the path changes, the credentials not";
    KestrunUrl noInfo("qor://b/root/");
    noInfo.setRemoteUrl("vnf://ns2/a", nullptr);
    EXPECT_EQ(noInfo.toString(), "qor://b/root/a");
    KestrunUrl withUserInfo("qor://b/");
    withUserInfo.setRemoteUrl("vnf://key:secret@ns3/a", nullptr);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"W Not valid uri VNF://ns/a, ns , scheme ",
                                        "W Uri of ns is Empty", "W Uri of ns2 is Empty",
                                        "W Uri of ***@ns3 is Empty"}));
}

TEST(KestrunUtilRemoteTest, NamespaceNames) {
    auto ns = [](const std::optional<std::string>& path) {
        ScopedCaptureLogger quiet("%v", spdlog::level::err);
        return *KestrunUtil::getNsNameFromPath(path ? S(*path) : nullptr);
    };
    EXPECT_EQ(ns("qor://b1/k"), "cache_ns");
    EXPECT_EQ(ns("hdfs://nn/x"), "nn");
    EXPECT_EQ(ns("vnf://ns1"), "ns1");
    EXPECT_EQ(ns("b1/k"), "");
    EXPECT_EQ(ns(std::nullopt), "");
}

TEST(KestrunUtilRemoteTest, IsParent) {
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> parent;
        bool result;
    };
    const std::vector<Case> cases = {
        {"vnf://ns1/a/b", "vnf://ns1/a", true},  {"vnf://ns1/a", "vnf://ns1/a", true},
        {"vnf://ns1/a/", "vnf://ns1/a", true},   {"vnf://ns1/a", "vnf://ns1/a/", true},
        {"vnf://ns1/a", "vnf://ns1/", true},     {"vnf://ns1/a", "vnf://ns1", true},
        {"vnf://ns1//a", "vnf://ns1/a", true},   {"vnf://ns1/ab", "vnf://ns1/a", false},
        {"vnf://ns2/a/b", "vnf://ns1/a", false}, {"vnf://ns1/a", "vnf://ns1/a/b", false},
        {"qor://ns1/a", "vnf://ns1/a", false},   {"bad", "vnf://ns1/a", false},
        {"vnf://ns1/a", std::nullopt, false},    {std::nullopt, "vnf://ns1/a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.value_or("<null>") + " under " + c.parent.value_or("<null>"));
        ScopedCaptureLogger quiet("%v", spdlog::level::err);
        EXPECT_EQ(
            KestrunUtil::isParent(c.path ? S(*c.path) : nullptr, c.parent ? S(*c.parent) : nullptr),
            c.result);
    }

    ScopedCaptureLogger capture("%L %v");
    KestrunUtil::isParent(nullptr, S("vnf://ak:sk@ns1/a/ b"));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"W Path <null> or parent vnf://***@ns1/a/ b not valid"}));
}

// Operators find these warnings by the source they name: the product path, the URL and the
// shared helpers each have one.
TEST(KestrunUtilRemoteTest, WarningsNameTheirSourceFile) {
    auto table = pushedTable();
    ScopedCaptureLogger capture("%s|%v");
    KestrunUri badUri("VNF://ns1/a");
    KestrunUrl badUrl("b1/d1");
    KestrunUrl("qor://b/").setRemoteUrl("vnf://ns/a", nullptr);
    KestrunUtil::getRemoteUrl(S("vnf://missing/k"), table);
    KestrunUtil::isParent(S("bad"), S("vnf://ns1/a"));
    KestrunUtil::blockletId2BlobId(S("b1"));
    KestrunUtil::blockletId2BlockletIdx(S("b1"));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "kestrun_uri.cpp|Not valid uri VNF://ns1/a, ns , scheme ",
                  "kestrun_url.cpp|Path b1/d1 valid 0", "kestrun_url.cpp|Uri of ns is Empty",
                  "kestrun_util.cpp|Uri of missing is Empty",
                  "kestrun_uri.cpp|Not valid uri bad, ns , scheme ",
                  "kestrun_util.cpp|Path bad or parent vnf://ns1/a not valid",
                  "kestrun_util.cpp|Failed to parse blockletId to blobId, wrong format for "
                  "blockletId b1",
                  "kestrun_util.cpp|Failed to parse blockletId to blockletIdx, wrong format for "
                  "blockletId b1"}));
}

}  // namespace
