// GET of one large object from the local Qor store through each transport of the SDK (plain
// HTTP over the RPC channel, HTTPS over libcurl, and the RPC channel over HTTPS), beside a bare
// libcurl GET of the same object with the same signed headers, in MB/s. Not part of CI.
//
//   qor_qor_transport_bench [MiB [row]]   (default 256 MiB, every row; `row`: part of a name)
#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/dezev_credential_info.h"
#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_brpc_http_client.h"
#include "qor/qor_curl_http_client.h"
#include "qor/qor_http_client.h"
#include "qor/tests/test_tls.h"
#include "rpc/http_settings.h"
#include "rpc/http_tls.h"
#include "rpc/iobuf.h"
#include "rpc/settings.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both the PUT and every GET row build their request here, so each row reads object "big" in
// bucket "bench" from the endpoint it is given.
std::shared_ptr<QorAbstractHttpRequest> request(HTTP_METHOD m, const std::string& endpoint,
                                                bool https) {
    auto r = std::make_shared<QorAbstractHttpRequest>();
    r->setMethod(m);
    r->setEndpoint(S(endpoint));
    r->setSecondLevelDomain(true);
    r->setEnableHttps(https);
    r->setBucket(S("bench"));
    r->setObject(S("big"));
    return r;
}

// libcurl write callback that only counts received bytes into the size_t behind total; returning
// size * n tells libcurl the data was consumed, and a smaller value would abort the transfer.
size_t discard(char*, size_t size, size_t n, void* total) {
    *static_cast<size_t*>(total) += size * n;
    return size * n;
}

// A bare libcurl GET with the headers the SDK signed.
double curlGet(const std::shared_ptr<QorAbstractHttpRequest>& r, const std::string& ca,
               size_t* bytes) {
    *bytes = 0;
    // Signed with the same key and secret the servers were given, and prepared before its headers,
    // host and URL are read below.
    r->setAuth(S("BENCH"), S("benchsecret"), S(""));
    r->internalPrepareRequest();
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : r->getHeaders()) {
        headers = curl_slist_append(headers, (name + ": " + *value).c_str());
    }
    // The Host header is appended separately from the signed headers.
    headers = curl_slist_append(headers, ("Host: " + *r->getHost()).c_str());
    curl_easy_setopt(h, CURLOPT_URL, r->getUrl()->c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, bytes);
    // Only the HTTPS row passes the test CA, so libcurl can verify the test server's certificate;
    // the plain row passes an empty string.
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // Only curl_easy_perform is timed; a transfer that fails shows up as a byte count below the
    // object size, which report flags.
    const auto start = Clock::now();
    curl_easy_perform(h);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return s;
}

// The byte count is the body size only when the status is 0 and a body exists, otherwise 0, so a
// failed read is printed to stderr and reported as short.
double sdkGet(QorHttpClient& client, const std::shared_ptr<QorAbstractHttpRequest>& r,
              size_t* bytes) {
    auto resp = std::make_shared<QorAbstractHttpResponse>();
    const auto start = Clock::now();
    client.sendQORRequest(r, resp);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    *bytes = resp->getStatus()->code == 0 && resp->getRespBody() ? resp->getRespBody()->size() : 0;
    if (resp->getStatus()->code != 0)
        std::fprintf(stderr, "%s\n", resp->getStatus()->toString().c_str());
    return s;
}

// Same as sdkGet but through a transport object directly, and without printing the error status.
double transportGet(QorTransport& t, const std::shared_ptr<QorAbstractHttpRequest>& r,
                    size_t* bytes) {
    auto resp = std::make_shared<QorAbstractHttpResponse>();
    const auto start = Clock::now();
    t.sendQorRequest(r, resp);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    *bytes = resp->getStatus()->code == 0 && resp->getRespBody() ? resp->getRespBody()->size() : 0;
    return s;
}

void report(const char* what, size_t want, size_t bytes, double best) {
    std::printf("%-28s %8.1f MB/s%s\n", what, bytes / best / 1e6,
                bytes == want ? "" : "  (short read!)");
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    // Shifting by 20 turns MiB into bytes, e.g. 256 becomes 268435456.
    const size_t size = mib << 20;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-bench-XXXXXX").string();
    const std::string dir = mkdtemp(tmpl.data());
    qortest::TestCertificates certs;
    if (!certs.make(dir)) return 1;
    rpc::SetHttpTlsOptions({certs.caCert, true});
    // 4 << 30 allows bodies up to 4 GiB.
    rpc::GetSettings().max_body_size = int64_t{4} << 30;
    // Room to keep the received blocks of one whole object for the next read.
    rpc::GetHttpSettings().max_cached_body_blocks = static_cast<int64_t>(mib) + 16;
    qorCurlPool().setTls(certs.caCert, true);

    // Each server gets its own root under dir and only the TLS one gets the certificate and key; a
    // failed start is only printed, and the server is still returned and used.
    auto start = [&](bool tls, const std::string& sub) {
        kestrun::testing::QorStoreServerOptions o;
        o.root = dir + "/" + sub;
        if (tls) {
            o.tls_cert_file = certs.serverCert;
            o.tls_key_file = certs.serverKey;
        }
        auto s = std::make_unique<kestrun::testing::QorStoreServer>(o);
        s->credentials().Put({"BENCH", "benchsecret", "", 0});
        std::string error;
        if (!s->Start(&error)) std::fprintf(stderr, "%s\n", error.c_str());
        return s;
    };
    auto plain = start(false, "plain");
    auto secure = start(true, "tls");
    const std::string ep = "127.0.0.1:" + std::to_string(plain->port());
    const std::string eps = "127.0.0.1:" + std::to_string(secure->port());
    auto cred = std::make_shared<DezevCredentialInfo>(S("BENCH"), S("benchsecret"), nullptr);
    QorHttpClient client(S(ep), cred, 1, 600000, 5000, 60000);

    const std::string body(size, 'b');
    // The object is uploaded to both servers because they keep separate roots; any PUT failure
    // ends the run before anything is timed.
    for (auto [endpoint, https] : {std::pair{ep, false}, std::pair{eps, true}}) {
        auto put = request(PUT, endpoint, https);
        put->setBody(S(body));
        auto resp = std::make_shared<QorAbstractHttpResponse>();
        client.sendQORRequest(put, resp);
        if (resp->getStatus()->code != 0) {
            std::fprintf(stderr, "PUT failed: %s\n", resp->getStatus()->toString().c_str());
            return 1;
        }
    }
    QorBrpcHttpClient rpcTls(600000, 5000, 60000);
    rpcTls.updateAuth(cred);

    std::printf("GET of a %zu MiB object, best of 3\n", mib);
    struct Row {
        const char* name;
        std::function<double(size_t*)> run;
    };
    const Row rows[] = {
        {"curl http", [&](size_t* b) { return curlGet(request(GET, ep, false), "", b); }},
        {"sdk http (rpc channel)",
         [&](size_t* b) { return sdkGet(client, request(GET, ep, false), b); }},
        {"curl https",
         [&](size_t* b) { return curlGet(request(GET, eps, true), certs.caCert, b); }},
        {"sdk https (libcurl)",
         [&](size_t* b) { return sdkGet(client, request(GET, eps, true), b); }},
        {"rpc channel https",
         [&](size_t* b) {
             // The client is reset before every run, not once, so each of the three timed reads
             // starts from the same client state.
             rpcTls.reset();
             return transportGet(rpcTls, request(GET, eps, true), b);
         }},
    };
    for (const auto& row : rows) {
        // argv[2] is matched as a substring of the row name; for example "https" keeps the three
        // HTTPS rows and skips "curl http" and "sdk http (rpc channel)".
        if (argc > 2 && std::string(row.name).find(argv[2]) == std::string::npos) continue;
        // Starting at 1e9 makes the first run always lower, so best ends as the fastest of the
        // three runs.
        double best = 1e9;
        size_t bytes = 0;
        for (int i = 0; i < 3; ++i) best = std::min(best, row.run(&bytes));
        report(row.name, size, bytes, best);
    }
    // Both servers are destroyed before their roots under dir are removed.
    plain.reset();
    secure.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
