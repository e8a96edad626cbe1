/*
 * Checks that each way of building a DezevCredentialInfo leaves a token record with non-null
 * strings, plus a provider record with non-null endpoint and format for provider credentials.
 * Credentials come from caller strings or from a DezevCredentialProto decoded after a round trip
 * through encode and fromData. A token credential takes three strings and a provider credential
 * takes an endpoint and a format. The flag chooses the kind, and missing fields, unknown format
 * codes and unparsable nested records turn into empty strings rather than nulls. A threaded test
 * swaps token records with storeToken while readers call loadToken, and checks that they only ever
 * see a complete record.
 */
#include "common/dezev_credential_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_provider_proto.h"
#include "common/generated/dezev_credential_token_proto.h"

using kestrun::protocol::type::DezevCredentialProto;
using kestrun::protocol::type::DezevCredentialProviderProto;
using kestrun::protocol::type::DezevCredentialTokenProto;

namespace {

void expectNoNullStrings(const DezevCredentialInfo& c) {
    // An ASSERT failure here returns from this helper only; the calling test goes on with its
    // remaining checks.
    ASSERT_NE(c.token, nullptr);
    EXPECT_NE(c.token->accessKeyId, nullptr);
    EXPECT_NE(c.token->accessKeySecret, nullptr);
    EXPECT_NE(c.token->securityToken, nullptr);
    if (c.provider) {
        EXPECT_NE(c.provider->endpoint, nullptr);
        EXPECT_NE(c.provider->format, nullptr);
    }
}

// A received credential message: built, encoded and decoded again as the wire gives it.
std::shared_ptr<DezevCredentialProto> received(DezevCredentialProto& built) {
    // Encoding and then decoding makes the tests read every field through the decoder rather than
    // from the object it was set on.
    return DezevCredentialProto::fromData(std::make_shared<std::string>(*built.encode()));
}

TEST(DezevCredentialInfoTest, TokenCredentialKeepsTheCallersStrings) {
    auto id = S("");
    auto secret = S("s");
    // A null security token is replaced by an empty string, while non-null strings, even empty
    // ones, are kept by pointer.
    DezevCredentialInfo c(id, secret, StringPtr());
    EXPECT_TRUE(c.isTokenCredential);
    EXPECT_TRUE(c.staticKey());
    EXPECT_EQ(c.provider, nullptr);
    expectNoNullStrings(c);
    EXPECT_EQ(c.token->accessKeyId, id);  // the same object, also when empty
    EXPECT_EQ(c.token->accessKeySecret, secret);
    EXPECT_EQ(*c.token->securityToken, "");

    // With all three strings null the credential is still a token credential, and every string is
    // filled in.
    DezevCredentialInfo nulls{StringPtr(), StringPtr(), StringPtr()};
    EXPECT_TRUE(nulls.isTokenCredential);
    expectNoNullStrings(nulls);
}

TEST(DezevCredentialInfoTest, ProviderCredentialStartsWithEmptyKeys) {
    auto endpoint = S("http://127.0.0.1:1/cred");
    // A null format becomes an empty string, and the token record starts with all three keys
    // empty.
    DezevCredentialInfo c(endpoint, StringPtr());
    EXPECT_FALSE(c.isTokenCredential);
    EXPECT_FALSE(c.staticKey());
    ASSERT_NE(c.provider, nullptr);
    expectNoNullStrings(c);
    EXPECT_EQ(c.provider->endpoint, endpoint);
    EXPECT_EQ(*c.provider->format, "");
    EXPECT_EQ(*c.token->accessKeyId + *c.token->accessKeySecret + *c.token->securityToken, "");

    // Endpoint first, format second, whatever the member order.
    DezevCredentialProviderInfo p(S("E"), S("JSON"));
    EXPECT_EQ(*p.endpoint, "E");
    EXPECT_EQ(*p.format, "JSON");
}

TEST(DezevCredentialInfoTest, TokenMessage) {
    DezevCredentialTokenProto keys;
    keys.setAccessKeyId(S("id"));
    keys.setAccessKeySecret(S("secret"));  // no security token
    DezevCredentialProto built;
    built.setUseToken(true);
    built.setTokenData(keys.encode());

    DezevCredentialInfo c(received(built));
    EXPECT_TRUE(c.isTokenCredential);
    EXPECT_EQ(c.provider, nullptr);
    expectNoNullStrings(c);
    EXPECT_EQ(*c.token->accessKeyId, "id");
    EXPECT_EQ(*c.token->accessKeySecret, "secret");
    EXPECT_EQ(*c.token->securityToken, "");
}

TEST(DezevCredentialInfoTest, ProviderMessageFormats) {
    struct Case {
        const char* name;
        bool setFormat;
        int8_t code;
        const char* format;
    };
    // Format codes: absent and 0 give PLAIN, 1 gives JSON, and the other codes tried, 2 and -1,
    // give an empty format.
    const Case cases[] = {
        {"absent", false, 0, "PLAIN"}, {"zero", true, 0, "PLAIN"},  {"one", true, 1, "JSON"},
        {"two", true, 2, ""},          {"minus one", true, -1, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DezevCredentialProviderProto source;
        source.setEndpoint(S("NOX_ROLE"));
        // Skipping setFormat covers the absent field, which is checked apart from an explicit 0.
        if (tc.setFormat) source.setFormat(tc.code);
        DezevCredentialProto built;  // no flag field: a provider credential
        built.setProviderData(source.encode());

        DezevCredentialInfo c(received(built));
        EXPECT_FALSE(c.isTokenCredential);
        ASSERT_NE(c.provider, nullptr);
        expectNoNullStrings(c);
        EXPECT_EQ(*c.provider->endpoint, "NOX_ROLE");
        EXPECT_EQ(*c.provider->format, tc.format);
    }
}

// A missing or broken nested record never leaves a null pointer behind: the credential keeps
// the kind its flag chose, with empty strings.
TEST(DezevCredentialInfoTest, MissingOrInvalidNestedRecord) {
    // Bytes that the nested decoder cannot parse as a record.
    const auto junk = std::make_shared<std::string>("\x01\x02 not a buffer");
    struct Case {
        const char* name;
        bool useToken;
        StringPtr nested;
    };
    const Case cases[] = {
        {"token absent", true, nullptr},
        {"token invalid", true, junk},
        {"provider absent", false, nullptr},
        {"provider invalid", false, junk},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DezevCredentialProto built;
        if (tc.useToken) built.setUseToken(true);
        if (tc.nested) {
            if (tc.useToken) {
                built.setTokenData(tc.nested);
            } else {
                built.setProviderData(tc.nested);
            }
        }
        DezevCredentialInfo c(received(built));
        EXPECT_EQ(c.isTokenCredential, tc.useToken);
        // A token credential has no provider record, while a provider credential always has one,
        // even when its nested data was missing or invalid.
        EXPECT_EQ(c.provider == nullptr, tc.useToken);
        expectNoNullStrings(c);
        EXPECT_EQ(*c.token->accessKeyId, "");
        if (c.provider) {
            EXPECT_EQ(*c.provider->endpoint, "");
        }
    }

    // A null message is read as a provider credential, the same as a message whose flag is unset.
    DezevCredentialInfo none{std::shared_ptr<DezevCredentialProto>()};
    EXPECT_FALSE(none.isTokenCredential);
    ASSERT_NE(none.provider, nullptr);
    expectNoNullStrings(none);
}

// Readers on other threads always see a whole key record while a manager swaps them in.
TEST(DezevCredentialInfoTest, TokenSwapIsSeenWhole) {
    DezevCredentialInfo c(S("PYX"), S("JSON"));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto keys = c.loadToken();
                // Every stored record sets all three fields to the same value, so a null record or
                // an id that differs from its secret means a reader caught a partly replaced
                // token.
                if (!keys || *keys->accessKeyId != *keys->accessKeySecret) ++torn;
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        auto v = S(std::to_string(i));
        c.storeToken(std::make_shared<DezevCredentialTokenInfo>(v, v, v));
    }
    c.storeToken(nullptr);  // ignored: the token stays non-null
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    // The last store in the loop used 19999, and the null store after it left that record in
    // place.
    EXPECT_EQ(*c.loadToken()->accessKeyId, "19999");
}

}  // namespace
