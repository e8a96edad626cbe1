// The store against the signature vectors of testing/qor_sigs (made by a separate Python signer):
// each vector's wire request, sent as it stands, passes the signature check; the same request
// with a signed part changed is refused as SignatureDoesNotMatch. The object-store SDK's tests
// pin its own signing to the same vectors.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/qor_store/tests/qor_store_fixture.h"
#include "testing/test_paths.h"

namespace kestrun::testing {
namespace {

rapidjson::Document LoadSignatureVectors() {
    std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/testing/qor_sigs/signature_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    return doc;
}

class QorSignatureVectorsTest : public QorStoreTest {
  protected:
    void Configure(QorStoreServerOptions& options) override {
        options.endpoints = {"qor.example.test"};
    }

    // Sends the vector's request with `change` applied to its header list.
    template <typename Change>
    TestReply SendChanged(const rapidjson::Value& c, Change change) {
        const auto& expect = c["expect"];
        Pairs headers;
        for (const auto& h : expect["headers"].GetArray()) {
            headers.emplace_back(h[0].GetString(), h[1].GetString());
        }
        change(headers);
        return client().Raw(c["method"].GetString(), expect["target"].GetString(),
                            expect["host"].GetString(), headers, c["body"].GetString());
    }
};

void SetHeader(Pairs& headers, const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers) {
        if (n == name) v = value;
    }
}

TEST_F(QorSignatureVectorsTest, StoreAcceptsEveryVectorAndRefusesChangedOnes) {
    const rapidjson::Document cases = LoadSignatureVectors();
    ASSERT_TRUE(cases.IsArray()) << "vector file missing or unreadable";
    ASSERT_GE(cases.Size(), 10u);
    for (const auto& c : cases.GetArray()) {
        SCOPED_TRACE(c["name"].GetString());
        server().credentials().Put(
            {c["access_key"].GetString(), c["secret"].GetString(), c["token"].GetString(), 0});

        const TestReply sent = SendChanged(c, [](Pairs&) {});
        EXPECT_NE(sent.status, 403) << sent.body;
        EXPECT_NE(sent.status, 400) << sent.body;

        // Another second in Date: the store's string to sign changes with it.
        const TestReply redated = SendChanged(c, [&](Pairs& h) {
            std::string date;
            for (const auto& [n, v] : h) {
                if (n == "Date") date = v;
            }
            ASSERT_FALSE(date.empty());
            const size_t last = date.find(" GMT") - 1;
            date[last] = date[last] == '9' ? '8' : static_cast<char>(date[last] + 1);
            SetHeader(h, "Date", date);
        });
        EXPECT_EQ(redated.status, 403);
        if (c["method"].GetString() != std::string("HEAD")) {
            EXPECT_EQ(redated.Code(), "SignatureDoesNotMatch");
            // The vector's string to sign with the changed date (and the token masked, as the
            // store never sends a token back).
            std::string expected = c["expect"]["string_to_sign"].GetString();
            const size_t dateEnd = expected.find(" GMT\n");
            expected[dateEnd - 1] = expected[dateEnd - 1] == '9' ? '8' : expected[dateEnd - 1] + 1;
            const std::string token = c["token"].GetString();
            if (!token.empty()) {
                expected.replace(expected.find(token), token.size(), "***");
            }
            EXPECT_EQ(redated.Xml("StringToSign"), XmlEscape(expected))
                << "the store's string to sign differs from the vector's";
        }

        // A signature made with another secret.
        const TestReply wrongKey = SendChanged(c, [&](Pairs& h) {
            for (auto& [n, v] : h) {
                if (n == "Authorization") v[v.size() - 2] = v[v.size() - 2] == 'A' ? 'B' : 'A';
            }
        });
        EXPECT_EQ(wrongKey.status, 403);
    }
}

// A canonical x-qor- header is signed: changing its value breaks the signature, while an
// x-qor- header spelled with capitals is not canonical and may change freely.
TEST_F(QorSignatureVectorsTest, CanonicalHeadersAreSignedAndCapitalisedOnesAreNot) {
    const rapidjson::Document cases = LoadSignatureVectors();
    ASSERT_TRUE(cases.IsArray());
    const rapidjson::Value* withMeta = nullptr;
    for (const auto& c : cases.GetArray()) {
        if (c["headers"].HasMember("X-Qor-Meta-Upper")) withMeta = &c;
    }
    ASSERT_NE(withMeta, nullptr);
    const auto& c = *withMeta;
    server().credentials().Put(
        {c["access_key"].GetString(), c["secret"].GetString(), c["token"].GetString(), 0});
    EXPECT_EQ(SendChanged(c, [](Pairs& h) { SetHeader(h, "X-Qor-Meta-Upper", "changed"); }).status,
              200);
    const TestReply changed = SendChanged(c, [](Pairs& h) { SetHeader(h, "x-qor-meta-b", "3"); });
    EXPECT_EQ(changed.status, 403);
    EXPECT_EQ(changed.Code(), "SignatureDoesNotMatch");
}

}  // namespace
}  // namespace kestrun::testing
