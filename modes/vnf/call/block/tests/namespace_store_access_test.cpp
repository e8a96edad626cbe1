// Where a namespace's data is reached: endpoint, port, addressing and credential for namespaces
// with and without keys and with and without a configured endpoint, a header credential with
// and without its own endpoint, and no credential at all.

#include <gtest/gtest.h>

#include "common/endpoint_style.h"
#include "common/error_msg.h"
#include "modes/vnf/call/block/tests/block_call_rig.h"
#include "modes/vnf/namespace_store_access.h"
#include "qor/qor_request_options.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::vnf::NamespaceStore;
using kestrun::modes::vnf::NamespaceStoreAccess;

BlockRigSettings accessSettings() {
    BlockRigSettings s;
    s.namespaces = {
        {"withport", "qor://bkt.{store}/data", pt::NamespaceMode::BLOCK_MODE, "AKID", "secret"},
        {"domain", "qor://bkt.store.example.com/data/", pt::NamespaceMode::BLOCK_MODE, "AKID",
         "secret"},
        {"configured", "qor://bkt.store.example.com/data", pt::NamespaceMode::BLOCK_MODE, "AKID",
         "secret"},
        {"nokeys", "qor://bkt.store.example.com/data", pt::NamespaceMode::BLOCK_MODE, "", ""},
        {"root", "qor://bkt.store.example.com/", pt::NamespaceMode::BLOCK_MODE, "AKID", "secret"},
    };
    s.clientConfig = "client.namespaces.configured.qor.access.endpoint = 10.1.2.3:81\n";
    return s;
}

TEST(NamespaceStoreAccessTest, EndpointAddressingAndCredential) {
    BlockRig rig(accessSettings());
    struct Case {
        const char* name;
        std::string ns;
        bool headerCredential;
        std::string headerEndpoint;
        std::string endpoint;
        bool pathStyle;
        std::string keyId;  // of the credential used
        std::string dataDir;
    };
    const std::vector<Case> cases = {
        {"uri endpoint keeps its port", "withport", true, "", rig.endpoint, true, "AKID", "/data"},
        {"domain endpoint, virtual-hosted", "domain", true, "", "store.example.com", false, "AKID",
         "/data"},
        {"namespace keys ignore the header endpoint", "domain", true, "other.example.com:9",
         "store.example.com", false, "AKID", "/data"},
        {"configured endpoint wins", "configured", true, "", "10.1.2.3:81", true, "AKID", "/data"},
        {"header credential with its endpoint", "nokeys", true, "h.example.com:7",
         "h.example.com:7", true, "HDRKEY", "/data"},
        {"header credential without endpoint", "nokeys", true, "", "store.example.com", false,
         "HDRKEY", "/data"},
        {"namespace at the bucket root", "root", false, "", "store.example.com", false, "AKID",
         "/"},
        {"no endpoint at all", "ns1", false, "", "", false, "AKID", "/prefix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = std::make_shared<pt::RequestHeaderProto>();
        header->setNsName(S(c.ns));
        if (c.headerCredential) {
            auto credential = std::make_shared<pt::DezevCredentialProto>();
            credential->setUseToken(true);
            auto keys = std::make_shared<pt::DezevCredentialTokenProto>();
            keys->setAccessKeyId(S("HDRKEY"));
            keys->setAccessKeySecret(S("hdrsecret"));
            keys->setSecurityToken(S(""));
            credential->setTokenData(keys->encode());
            header->setCredentialsData(credential->encode());
        }
        header->setQorEndpoint(S(c.headerEndpoint));
        NamespaceStore store;
        std::string message;
        ASSERT_EQ(NamespaceStoreAccess::resolve(rig.main, S(c.ns), header, store, message), 0)
            << message;
        EXPECT_EQ(*store.bucket, "bkt");
        EXPECT_EQ(*store.dataDir, c.dataDir);
        EXPECT_EQ(store.endpoint, c.endpoint);
        EXPECT_EQ(store.pathStyle, c.pathStyle);
        ASSERT_TRUE(store.credential);
        ASSERT_TRUE(store.credential->isTokenCredential);
        EXPECT_EQ(*store.credential->loadToken()->accessKeyId, c.keyId);

        auto options = NamespaceStoreAccess::makeOptions(rig.main, store);
        EXPECT_EQ(*options->getEndpoint(), c.endpoint);
        EXPECT_EQ(options->getSecondLevelDomain(), c.pathStyle);
        EXPECT_EQ(options->getRetryCount(), 1) << "the client's retry setting";
    }
}

TEST(NamespaceStoreAccessTest, FailuresAreReported) {
    BlockRig rig(accessSettings());
    struct Case {
        const char* name;
        std::string ns;
        int32_t code;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"namespace without keys, header without credential", "nokeys",
              ErrorCode::kNoCredentials, "No credential for the object store of namespace nokeys"},
             {"unknown namespace", "missing", ErrorCode::kInvalidArguments,
              "Failed to parse backend qor uri"}}) {
        SCOPED_TRACE(c.name);
        auto header = std::make_shared<pt::RequestHeaderProto>();
        header->setNsName(S(c.ns));
        header->setQorEndpoint(S("h.example.com:7"));
        NamespaceStore store;
        std::string message;
        EXPECT_EQ(NamespaceStoreAccess::resolve(rig.main, S(c.ns), header, store, message), c.code);
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(store.credential);
    }
}

TEST(NamespaceStoreAccessTest, PathStyleEndpoints) {
    for (const auto& [endpoint, pathStyle] : std::vector<std::pair<std::string, bool>>{
             {"127.0.0.1", true},
             {"localhost", true},
             {"store.example.com:9000", true},
             {"http://10.0.0.1/x", true},
             {"store.example.com", false},
             {"https://store.example.com", false}}) {
        EXPECT_EQ(endpointNeedsPathStyle(endpoint), pathStyle) << endpoint;
    }
}

}  // namespace
}  // namespace kestrun::testing
