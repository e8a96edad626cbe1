// s3-cli: puts, gets, lists, copies and deletes S3 objects through the S3 SDK.
//
//   s3-cli [options] mb BUCKET
//   s3-cli [options] put BUCKET KEY FILE|-
//   s3-cli [options] get BUCKET KEY [FILE|-]
//   s3-cli [options] head BUCKET KEY
//   s3-cli [options] ls BUCKET [PREFIX] [--delimiter D]
//   s3-cli [options] cp SRC_BUCKET SRC_KEY DST_BUCKET DST_KEY
//   s3-cli [options] rm BUCKET KEY...
//   s3-cli [options] location BUCKET
//
// Options: --endpoint HOST[:PORT] (required), --path-style, --https, --ca-file FILE,
// --sig 2|4 (default 4), --region R (default us-east-1), --retries N (retries after the first
// attempt, default 2), --timeout-ms N (per request, default 30000), --anonymous.
// Keys come from the environment, never from the command line (which other users can see):
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and optionally AWS_SESSION_TOKEN, or
// S3_CREDENTIAL_URL naming a credential service that hands out temporary keys. Without keys the
// program refuses to run (exit 2) unless --anonymous asks for unsigned requests.
// get streams the object to its destination in ranged pieces, so memory stays bounded at any
// object size; rm deletes in requests of at most 1,000 keys.
// Exit status: 0 success, 1 the store refused or failed, 2 wrong usage.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/dezev_credential_info.h"
#include "rpc/iobuf.h"
#include "s3/call/s3_client_factory.h"
#include "s3/call/s3_request_options.h"
#include "s3/common/s3_http_client.h"
#include "s3/model/base/s3_list_operations.h"
#include "s3/model/base/s3_object_operations.h"
#include "s3/model/s3_delete_objects.h"
#include "tools/cli_args.h"
#include "tools/cli_io.h"

namespace {

// Bytes per ranged GET of a whole-object read, and keys per multi-delete request (the most
// S3 accepts in one).
constexpr int64_t kGetPiece = 8 << 20;
constexpr size_t kDeleteBatch = 1000;

// Prints the command summary and the shared request-limit help to standard error and returns 2,
// the wrong-usage exit status, so callers can simply write return usage(); the --help path in main
// calls it too but exits 0 instead.
int usage() {
    std::cerr << "usage: s3-cli --endpoint HOST[:PORT] [--path-style] [--https] [--ca-file F]\n"
                 "              [--sig 2|4] [--region R] [--retries N] [--timeout-ms N]\n"
                 "              [--anonymous]\n"
                 "              COMMAND ARGS\n"
                 "commands: mb BUCKET | put BUCKET KEY FILE|- | get BUCKET KEY [FILE|-] |\n"
                 "          head BUCKET KEY | ls BUCKET [PREFIX] [--delimiter D] |\n"
                 "          cp SRC_BUCKET SRC_KEY DST_BUCKET DST_KEY | rm BUCKET KEY... |\n"
                 "          location BUCKET\n"
                 "keys: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY [, AWS_SESSION_TOKEN] or "
                 "S3_CREDENTIAL_URL;\n"
                 "      --anonymous sends unsigned requests instead\n"
              << cli::requestLimitsHelp();
    return 2;
}

// Returns an empty string for an unset variable, so an unset and an empty variable look the same
// to the key checks in main.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Holds one HTTP client built from the shared request options: run() picks the subcommand, and
// each subcommand builds requests with make(), sends them with send() and reports failures through
// ok(). The options stay alive as long as the Cli and are applied to every request.
class Cli {
  public:
    explicit Cli(std::shared_ptr<S3RequestOptions> options) : options_(std::move(options)) {
        // Built once and reused for every request of the command, so a paged ls, a piecewise get
        // or a batched rm all go through the same client.
        client_ = S3ClientFactory::getInstance()->getHttpClient(options_);
    }

    // The plain S3AbstractHttpRequest is default-constructed while the typed requests take the
    // string "CLI" in their constructors; the shared options are applied before bucket and object
    // are set.
    template <class Req>
    std::shared_ptr<Req> make(const std::string& bucket, const std::string& key = "") {
        std::shared_ptr<Req> r;
        if constexpr (std::is_same_v<Req, S3AbstractHttpRequest>) {
            r = std::make_shared<Req>();
        } else {
            r = std::make_shared<Req>("CLI");
        }
        options_->applyTo(*r);
        r->setBucket(S(bucket));
        // An empty key makes a bucket-level request, as mb, ls, location and rm's multi-delete
        // use.
        if (!key.empty()) r->setObject(S(key));
        return r;
    }

    // Returns the response object handed to the client; callers check it with ok() before parsing
    // or reading anything from it.
    template <class Req, class Resp>
    std::shared_ptr<Resp> send(const std::shared_ptr<Req>& req) {
        auto resp = std::make_shared<Resp>();
        // Only typed requests get prepareRequest(); the plain request used by mb goes out as
        // make() and setMethod left it.
        if constexpr (!std::is_same_v<Req, S3AbstractHttpRequest>) req->prepareRequest();
        client_->sendS3Request(req, resp);
        return resp;
    }

    // Reports a failed status; true when the exchange succeeded.
    static bool ok(const S3AbstractHttpResponse& resp, const std::string& what) {
        const auto& status = resp.getStatus();
        // A zero code is success; any other code is printed with the optional message and, when
        // the store returned a non-empty one, the request id, e.g. "s3-cli: get failed: code 404",
        // which the smoke test looks for.
        if (status->code == 0) return true;
        std::cerr << "s3-cli: " << what << " failed: code " << status->code;
        if (status->message) std::cerr << ": " << *status->message;
        if (resp.getRequestId() && !resp.getRequestId()->empty()) {
            std::cerr << " (request id " << *resp.getRequestId() << ")";
        }
        std::cerr << "\n";
        return false;
    }

    // Dispatches on the command word and the argument count, args[0] being the command (main
    // guarantees args is not empty): "get B K" has size 3 and writes to "-". Any unknown command
    // or wrong count falls through to usage() and exit 2.
    int run(const std::vector<std::string>& args) {
        const std::string& cmd = args[0];
        if (cmd == "mb" && args.size() == 2) {
            auto req = make<S3AbstractHttpRequest>(args[1]);
            // mb is a PUT on the bucket built from the plain request type, with no typed request
            // class behind it.
            req->setMethod(S3_PUT);
            return ok(*send<S3AbstractHttpRequest, S3AbstractHttpResponse>(req), "mb") ? 0 : 1;
        }
        if (cmd == "put" && args.size() == 4) return put(args[1], args[2], args[3]);
        if (cmd == "get" && (args.size() == 3 || args.size() == 4)) {
            return get(args[1], args[2], args.size() == 4 ? args[3] : "-");
        }
        if (cmd == "head" && args.size() == 3) return head(args[1], args[2]);
        // ls and rm take variable tails, so list() and remove() get the whole vector and read from
        // args[1] on.
        if (cmd == "ls" && args.size() >= 2) return list(args);
        if (cmd == "cp" && args.size() == 5) return copy(args);
        if (cmd == "rm" && args.size() >= 3) return remove(args);
        if (cmd == "location" && args.size() == 2) {
            auto resp = send<S3GetBucketLocationRequest, S3GetBucketLocationResponse>(
                make<S3GetBucketLocationRequest>(args[1]));
            if (!ok(*resp, "location")) return 1;
            // The location is parsed from the body text, whereas put, get, head and copy parse
            // their answer from the headers.
            std::string body = resp->getRespBodyText();
            resp->parseXml(body);
            std::cout << *resp->getLocation() << "\n";
            return 0;
        }
        return usage();
    }

  private:
    // The file argument, which the usage allows to be "-", is read whole into memory before
    // sending, so unlike get the memory used grows with the object; a read failure exits 1 before
    // any request exists.
    int put(const std::string& bucket, const std::string& key, const std::string& file) {
        std::string data;
        if (!cli::readWhole(file, &data)) {
            std::cerr << "s3-cli: cannot read " << file << "\n";
            return 1;
        }
        auto req = make<S3PutObjectRequest>(bucket, key);
        req->setBody(S(std::move(data)));
        auto resp = send<S3PutObjectRequest, S3PutObjectResponse>(req);
        if (!ok(*resp, "put")) return 1;
        // The etag comes from the response headers, so they are parsed before getEtag() is read.
        resp->parseXml(resp->getHeaders());
        std::cout << "etag " << *resp->getEtag() << "\n";
        return 0;
    }

    // The object's size from its head, then ranged pieces written out in order, so that at most
    // one piece is held at a time.
    int get(const std::string& bucket, const std::string& key, const std::string& file) {
        // The head gives the size that bounds the loop; a missing object fails here with the
        // store's code, before the output is opened or created.
        auto head =
            send<S3HeadObjectRequest, S3HeadObjectResponse>(make<S3HeadObjectRequest>(bucket, key));
        if (!ok(*head, "get")) return 1;
        head->parseXml(head->getHeaders());
        // A size of 0 sends no ranged GET at all: the output is opened and closed empty.
        const int64_t size = head->getSize();
        const int fd = cli::openOutput(file);
        if (fd < 0) {
            std::cerr << "s3-cli: cannot write " << file << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        int rc = 0;
        for (int64_t at = 0; at < size && rc == 0;) {
            // last is inclusive: for a 9 MiB object (9,437,184 bytes) the pieces are 0..8,388,607
            // and 8,388,608..9,437,183, the second cut short by min(size, ...).
            const int64_t last = std::min(size, at + kGetPiece) - 1;
            auto req = make<S3GetObjectRequest>(bucket, key);
            req->setRange(at, last);
            auto resp = send<S3GetObjectRequest, S3GetObjectResponse>(req);
            if (!ok(*resp, "get")) {
                rc = 1;
                break;
            }
            resp->parseXml(resp->getHeaders());
            resp->parseBody(resp->getRespBody());
            // ok() is asked again after parsing, so a status set while parsing headers or body
            // also stops the loop.
            if (!ok(*resp, "get")) {
                rc = 1;
                break;
            }
            const auto& data = resp->getObjectData();
            // The next range always starts at last + 1 whatever arrived, so a short or long piece
            // stops the copy instead of leaving a gap or an overlap in the output.
            if (static_cast<int64_t>(data->size()) != last - at + 1) {
                std::cerr << "s3-cli: get failed: " << data->size() << " bytes at offset " << at
                          << " where " << (last - at + 1) << " were asked for\n";
                rc = 1;
                break;
            }
            // The body may sit in several blocks; each is written in order without joining them
            // into one buffer.
            for (size_t i = 0; i < data->backing_block_num() && rc == 0; ++i) {
                const std::string_view b = data->backing_block(i);
                if (!cli::writeAll(fd, b.data(), b.size())) {
                    std::cerr << "s3-cli: cannot write " << file << ": " << std::strerror(errno)
                              << "\n";
                    rc = 1;
                }
            }
            at = last + 1;
        }
        // closeFile runs on every path after a successful open, even after an earlier failure,
        // because it sits left of &&; its error is reported only when nothing failed before, so
        // the first error stays the one shown.
        if (!cli::closeFile(fd) && rc == 0) {
            std::cerr << "s3-cli: cannot write " << file << ": " << std::strerror(errno) << "\n";
            rc = 1;
        }
        return rc;
    }

    int head(const std::string& bucket, const std::string& key) {
        auto resp =
            send<S3HeadObjectRequest, S3HeadObjectResponse>(make<S3HeadObjectRequest>(bucket, key));
        if (!ok(*resp, "head")) return 1;
        resp->parseXml(resp->getHeaders());
        std::cout << "size " << resp->getSize() << "\netag " << *resp->getEtag() << "\nmtime_ms "
                  << resp->getModifyTime() << "\nstorage_class " << *resp->getStorageClass()
                  << "\n";
        return 0;
    }

    // Arguments after the bucket are read in order: "--delimiter D" sets the delimiter and any
    // other word becomes the prefix, so of two prefixes the last wins, and a trailing
    // "--delimiter" with no value is taken as the prefix.
    int list(const std::vector<std::string>& args) {
        std::string prefix, delimiter;
        for (size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--delimiter" && i + 1 < args.size()) {
                delimiter = args[++i];
            } else {
                prefix = args[i];
            }
        }
        // Paging starts from an empty marker and asks for at most 1,000 keys per page; common
        // prefixes print as "PRE p" and objects as "size key".
        StringPtr marker = S("");
        std::set<std::string> printedPrefixes;
        for (;;) {
            auto req = make<S3ListObjectsRequest>(args[1]);
            req->setPrefix(S(prefix));
            req->setDelimter(S(delimiter));
            req->setMarker(marker);
            req->setMaxKeys(1000);
            auto resp = send<S3ListObjectsRequest, S3ListObjectsResponse>(req);
            if (!ok(*resp, "ls")) return 1;
            std::string body = resp->getRespBodyText();
            resp->parseXml(body);
            if (!ok(*resp, "ls")) return 1;
            // Some stores repeat a common prefix on later pages: print each once.
            for (const auto& p : *resp->getCommonPrefix()) {
                if (printedPrefixes.insert(*p).second) std::cout << "PRE " << *p << "\n";
            }
            for (const auto& o : *resp->getObjectList()) {
                std::cout << o->getSize() << " " << *o->getKey() << "\n";
            }
            // A page that is not truncated ends the listing with success, an empty bucket
            // included.
            if (!resp->getIsTruncated()) return 0;
            StringPtr next = resp->nextPageMarker();
            // A marker that does not advance would request the same page forever, so the loop
            // stops with exit 1 instead.
            if (!S3ListObjectsResponse::markerAdvances(marker, next)) {
                std::cerr << "s3-cli: ls stopped: the store's page marker does not advance\n";
                return 1;
            }
            marker = next;
        }
    }

    // The request is built for the destination (args[3], args[4]) and told the source (args[1],
    // args[2]), so no object data is read or written by this process.
    int copy(const std::vector<std::string>& args) {
        auto req = make<S3CopyObjectRequest>(args[3], args[4]);
        req->setSrcBucket(S(args[1]));
        req->setSrcObject(S(args[2]));
        auto resp = send<S3CopyObjectRequest, S3CopyObjectResponse>(req);
        if (!ok(*resp, "cp")) return 1;
        // The headers are parsed and the status checked a second time, so a failure found while
        // parsing still exits 1.
        resp->parseXml(resp->getHeaders());
        return ok(*resp, "cp") ? 0 : 1;
    }

    // One multi-delete request per 1,000 keys; every batch is sent even after one failed.
    int remove(const std::vector<std::string>& args) {
        int rc = 0;
        // Keys start at args[2]; for 1,003 keys args has 1,005 entries and the batches cover
        // indices 2..1001 and 1002..1004, that is 1,000 keys and then 3.
        for (size_t from = 2; from < args.size(); from += kDeleteBatch) {
            const size_t to = std::min(args.size(), from + kDeleteBatch);
            auto objects = std::make_shared<S3ObjectSummaryList>();
            for (size_t i = from; i < to; ++i) {
                auto s = std::make_shared<S3ObjectSummary>();
                s->setKey(S(args[i]));
                objects->push_back(s);
            }
            auto req = make<S3DeleteObjectsRequest>(args[1]);
            req->setObjects(objects);
            auto resp = send<S3DeleteObjectsRequest, S3DeleteObjectsResponse>(req);
            // A refused batch sets rc and moves on, so the exit is 1 but the remaining batches are
            // still sent.
            if (!ok(*resp, "rm")) {
                rc = 1;
                continue;
            }
            std::string body = resp->getRespBodyText();
            resp->parseXml(body);
            // Per-key errors are printed but do not change rc on their own; only the status
            // checked below does.
            for (const auto& e : resp->getErrors()) {
                std::cerr << "s3-cli: rm " << e.key << ": " << e.code << " " << e.message << "\n";
            }
            if (!ok(*resp, "rm")) rc = 1;
        }
        return rc;
    }

    std::shared_ptr<S3RequestOptions> options_;
    std::shared_ptr<S3HttpClient> client_;
};

}  // namespace

// Options may appear anywhere on the line: any word that is not a known option becomes a
// positional argument, so "head --sig 2 B K" and "--sig 2 head B K" read the same. An option
// missing its value exits 2.
int main(int argc, char** argv) {
    // Records of the SDK go to standard error, warnings and above only: standard output carries
    // object data.
    auto logger = spdlog::stderr_logger_mt("s3-cli");
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    std::string endpoint, region = "us-east-1", caFile;
    bool pathStyle = false, https = false, anonymous = false;
    int sig = 4;
    std::string retries, timeoutMs;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argv entry and advances i, so the outer loop does not see the value as
        // an argument.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--endpoint") {
            if (!value(&endpoint)) return usage();
        } else if (a == "--region") {
            if (!value(&region)) return usage();
        } else if (a == "--ca-file") {
            if (!value(&caFile)) return usage();
        } else if (a == "--sig") {
            if (!value(&v) || (v != "2" && v != "4")) return usage();
            sig = v == "2" ? 2 : 4;
        } else if (a == "--retries") {
            if (!value(&retries)) return usage();
        } else if (a == "--timeout-ms") {
            if (!value(&timeoutMs)) return usage();
        } else if (a == "--path-style") {
            pathStyle = true;
        } else if (a == "--https") {
            https = true;
        } else if (a == "--anonymous") {
            anonymous = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            args.push_back(a);
        }
    }
    // retries and timeoutMs are passed as strings, empty when absent, and parseRequestLimits turns
    // them into limits or an error message printed before the usage text.
    if (endpoint.empty() || args.empty()) return usage();
    cli::RequestLimits limits;
    std::string error;
    if (!cli::parseRequestLimits(retries, timeoutMs, &limits, &error)) {
        std::cerr << "s3-cli: " << error << "\n";
        return usage();
    }

    // Credentials are chosen in order: --anonymous, then S3_CREDENTIAL_URL, then the key pair,
    // which needs both AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY non-empty; otherwise the
    // program exits 2 before any client or request exists.
    std::shared_ptr<DezevCredentialInfo> credential;
    const bool haveKeys =
        !env("AWS_ACCESS_KEY_ID").empty() && !env("AWS_SECRET_ACCESS_KEY").empty();
    if (anonymous) {
        credential = std::make_shared<DezevCredentialInfo>(S(""), S(""), S(""));
    } else if (!env("S3_CREDENTIAL_URL").empty()) {
        credential = std::make_shared<DezevCredentialInfo>(S(env("S3_CREDENTIAL_URL")), S("JSON"));
    } else if (!haveKeys) {
        std::cerr << "s3-cli: no keys: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
                     "S3_CREDENTIAL_URL, or ask for unsigned requests with --anonymous\n";
        return 2;
    } else {
        // AWS_SESSION_TOKEN is optional: when unset it passes as an empty string.
        credential = std::make_shared<DezevCredentialInfo>(S(env("AWS_ACCESS_KEY_ID")),
                                                           S(env("AWS_SECRET_ACCESS_KEY")),
                                                           S(env("AWS_SESSION_TOKEN")));
    }
    auto options = std::make_shared<S3RequestOptions>(S(endpoint), credential);
    // Any other signature selector than 0, 1 and 2 sends the requests unsigned.
    constexpr int kUnsigned = 3;
    // --sig 4 selects 2 and --sig 2 selects 0; --anonymous overrides either with kUnsigned.
    options->setAuthType(anonymous ? kUnsigned : (sig == 4 ? 2 : 0));
    options->setLocation(S(region));
    options->setSecondLevelDomain(pathStyle);
    options->setEnableHttps(https);
    // The SDK's retry count counts attempts.
    options->setRetryCount(limits.attempts());
    options->setTimeout(limits.timeoutMs);
    options->setConnectionTimeout(limits.connectTimeoutMs());
    S3TlsOptions tls;
    tls.caFile = caFile;
    options->setTlsOptions(tls);
    // The command's result becomes the exit status: 0, 1 or 2.
    return Cli(options).run(args);
}
