// The request base's signing against the vectors of testing/qor_sigs, which a separate Python
// signer computed for fixed requests: the URL, the host, every header sent and the Authorization
// value must match, whether a request's headers come from its class or from the caller's user
// headers. The local Qor store's tests hold the store to the same vectors.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "qor/qor_abstract_http_request.h"
#include "testing/test_paths.h"

namespace {

// Shared with vectorClock, so each case can set the time its vector was signed at before
// preparation reads the clock.
int64_t vectorTime = 0;
int64_t vectorClock() { return vectorTime; }

// Any name not listed here falls back to GET.
HTTP_METHOD methodOf(const std::string& name) {
    if (name == "HEAD") return HEAD;
    if (name == "PUT") return PUT;
    if (name == "POST") return POST;
    if (name == "DELETE") return DELETE;
    return GET;
}

// Reads the JSON file from the source tree. A missing file gives an empty text, rapidjson then
// fails to parse it, and the resulting non-array document is caught by the tests' IsArray
// assertions.
rapidjson::Document loadVectors() {
    std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/testing/qor_sigs/signature_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    return doc;
}

TEST(QorSignatureVectors, RequestBaseSignsLikeTheIndependentSigner) {
    const rapidjson::Document cases = loadVectors();
    ASSERT_TRUE(cases.IsArray()) << "vector file missing or unreadable";
    ASSERT_GE(cases.Size(), 10u);
    // Every vector runs twice: once with the headers set on the request, and once with the same
    // headers passed as user headers. Both runs must give the same URL, host and headers.
    for (const bool asUserHeaders : {false, true}) {
        for (const auto& c : cases.GetArray()) {
            SCOPED_TRACE(std::string(c["name"].GetString()) +
                         (asUserHeaders ? " (user headers)" : " (class headers)"));
            QorAbstractHttpRequest r;
            vectorTime = c["time"].GetInt64();
            r.setClockForTesting(&vectorClock);
            r.setMethod(methodOf(c["method"].GetString()));
            r.setEndpoint(S(c["endpoint"].GetString()));
            r.setBucket(S(c["bucket"].GetString()));
            r.setObject(S(c["key"].GetString()));
            r.setSecondLevelDomain(c["path_style"].GetBool());
            for (const auto& q : c["query"].GetArray()) {
                r.setQueryParas(S(q[0].GetString()), S(q[1].GetString()));
            }
            auto user = std::make_shared<QorStringMap>();
            for (const auto& h : c["headers"].GetObject()) {
                if (asUserHeaders) {
                    (*user)[h.name.GetString()] = S(h.value.GetString());
                } else {
                    r.setHeader(S(h.name.GetString()), S(h.value.GetString()));
                }
            }
            if (asUserHeaders) r.setUserRequestHeaders(user);
            r.setBody(S(c["body"].GetString()));
            r.setAuth(S(c["access_key"].GetString()), S(c["secret"].GetString()),
                      S(c["token"].GetString()));
            r.internalPrepareRequest();
            ASSERT_EQ(r.prepareError(), nullptr);

            const auto& expect = c["expect"];
            EXPECT_EQ(*r.getUrl(), expect["url"].GetString());
            EXPECT_EQ(*r.getHost(), expect["host"].GetString());
            std::map<std::string, std::string> sent;
            // A header stored with a null value is compared as the empty string. Comparing the
            // whole maps catches missing headers and extra ones alike.
            for (const auto& [name, value] : r.getHeaders()) sent[name] = value ? *value : "";
            std::map<std::string, std::string> wanted;
            for (const auto& h : expect["headers"].GetArray()) {
                wanted[h[0].GetString()] = h[1].GetString();
            }
            EXPECT_EQ(sent, wanted);
        }
    }
}

// A retry after the clock moved signs again with the new date; the URL stays.
TEST(QorSignatureVectors, SecondAttemptSignsTheNewDate) {
    const rapidjson::Document cases = loadVectors();
    ASSERT_TRUE(cases.IsArray());
    const auto& c = cases[0];
    QorAbstractHttpRequest r;
    r.setClockForTesting(&vectorClock);
    r.setMethod(methodOf(c["method"].GetString()));
    r.setEndpoint(S(c["endpoint"].GetString()));
    r.setBucket(S(c["bucket"].GetString()));
    r.setObject(S(c["key"].GetString()));
    r.setAuth(S(c["access_key"].GetString()), S(c["secret"].GetString()), S(""));
    // The first preparation signs sixty seconds early, so its Authorization must differ from the
    // vector's. The second, at the vector time, must match the vector exactly, which shows the
    // Date is read again on each attempt.
    vectorTime = c["time"].GetInt64() - 60;
    r.internalPrepareRequest();
    const std::string early = *r.getHeader(S("Authorization"));
    vectorTime = c["time"].GetInt64();
    r.internalPrepareRequest();
    const std::string authorization = *r.getHeader(S("Authorization"));
    EXPECT_NE(authorization, early);
    // Only the Authorization entry of the expected headers is checked in this test.
    for (const auto& h : c["expect"]["headers"].GetArray()) {
        if (std::string(h[0].GetString()) == "Authorization") {
            EXPECT_EQ(authorization, h[1].GetString());
        }
    }
    EXPECT_EQ(*r.getUrl(), c["expect"]["url"].GetString());
}

}  // namespace
