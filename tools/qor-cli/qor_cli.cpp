// qor-cli: runs object-store operations end to end through the SDK's calls.
//
//   export QOR_ACCESS_KEY_ID=... QOR_ACCESS_KEY_SECRET=...   (or --credentials FILE)
//   qor-cli --endpoint 127.0.0.1:9000 put demo dir/a.txt ./a.txt
//   qor-cli --endpoint 127.0.0.1:9000 ls demo dir/ --delimiter /
//
// Keys are read from the environment or from a file holding "ID SECRET [TOKEN]", never from
// the command line, where other users could see them. Exit status: 0 done, 1 the store or the
// transport failed (the status goes to standard error), 2 bad usage.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/dezev_credential_info.h"
#include "qor/call/qor_list_calls.h"
#include "qor/call/qor_multipart_calls.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_request_options.h"
#include "rpc/iobuf.h"
#include "tools/cli_args.h"
#include "tools/cli_io.h"

namespace {

const char* kUsage =
    "usage: qor-cli --endpoint HOST[:PORT] [--https] [--virtual-host] [--retries N]\n"
    "               [--timeout-ms N] [--credentials FILE] COMMAND ARGS...\n"
    "commands:\n"
    "  put BUCKET KEY FILE|- [--storage-class C]\n"
    "  get BUCKET KEY [FILE|-] [--range FIRST-LAST]\n"
    "  head BUCKET KEY\n"
    "  ls BUCKET [PREFIX] [--delimiter D] [--max-keys N] [--versions]\n"
    "  mpu BUCKET KEY FILE|- [--part-size BYTES] [--parallel N]\n"
    "  uploads BUCKET [PREFIX]\n"
    "  abort BUCKET KEY UPLOAD_ID\n"
    "  cp SRC_BUCKET SRC_KEY DST_BUCKET DST_KEY [--forbid-overwrite] [--storage-class C]\n"
    "  rm BUCKET KEY...\n"
    "  restore BUCKET KEY\n"
    "keys: QOR_ACCESS_KEY_ID, QOR_ACCESS_KEY_SECRET [, QOR_SECURITY_TOKEN] or --credentials\n";

using cli::Args;

const std::map<std::string, bool> kFlagTakesValue = {
    {"--endpoint", true},   {"--https", false},      {"--virtual-host", false},
    {"--retries", true},    {"--credentials", true}, {"--storage-class", true},
    {"--range", true},      {"--delimiter", true},   {"--max-keys", true},
    {"--versions", false},  {"--part-size", true},   {"--forbid-overwrite", false},
    {"--parallel", true},
    {"--timeout-ms", true}, {"--help", false},
};

// Bytes per ranged GET of get: a read of any size holds one piece at a time.
constexpr int64_t kGetPiece = 8 << 20;

bool readAll(const std::string& path, std::string* data) { return cli::readWhole(path, data); }

int fail(const QorStatusPtr& st) {
    std::cerr << "failed: " << st->toString() << "\n";
    return 1;
}

int usage(const std::string& why) {
    if (!why.empty()) std::cerr << "qor-cli: " << why << "\n";
    std::cerr << kUsage << cli::requestLimitsHelp();
    return 2;
}

class Cli {
  public:
    Cli(Args args, std::shared_ptr<QorRequestOptions> options)
        : args_(std::move(args)), options_(std::move(options)) {}

    int run() {
        const auto& p = args_.positional;
        const std::string cmd = p.empty() ? "" : p[0];
        if (cmd == "put" && p.size() == 4) return put(p[1], p[2], p[3]);
        if (cmd == "get" && (p.size() == 3 || p.size() == 4)) {
            return get(p[1], p[2], p.size() == 4 ? p[3] : "-");
        }
        if (cmd == "head" && p.size() == 3) return head(p[1], p[2]);
        if (cmd == "ls" && (p.size() == 2 || p.size() == 3)) {
            return ls(p[1], p.size() == 3 ? p[2] : "");
        }
        if (cmd == "mpu" && p.size() == 4) return mpu(p[1], p[2], p[3]);
        if (cmd == "uploads" && (p.size() == 2 || p.size() == 3)) {
            return uploads(p[1], p.size() == 3 ? p[2] : "");
        }
        if (cmd == "abort" && p.size() == 4) return abort(p[1], p[2], p[3]);
        if (cmd == "cp" && p.size() == 5) return cp(p[1], p[2], p[3], p[4]);
        if (cmd == "rm" && p.size() >= 3) return rm(p[1], {p.begin() + 2, p.end()});
        if (cmd == "restore" && p.size() == 3) return restore(p[1], p[2]);
        return usage(cmd.empty() ? "no command" : "bad arguments for " + cmd);
    }

  private:
    std::string flag(const std::string& name, const std::string& def = "") const {
        auto it = args_.flags.find(name);
        return it == args_.flags.end() ? def : it->second;
    }
    bool has(const std::string& name) const { return args_.flags.count(name) > 0; }

    int put(const std::string& bucket, const std::string& key, const std::string& file) {
        std::string data;
        if (!readAll(file, &data)) return usage("cannot read " + file);
        PutObjectCall call(options_);
        call.getRequest()->setBucket(S(bucket));
        call.getRequest()->setObject(S(key));
        call.getRequest()->setBody(S(std::move(data)));
        if (has("--storage-class")) call.getRequest()->setStorageClass(S(flag("--storage-class")));
        auto st = call.execute();
        if (st->code != 0) return fail(st);
        std::cout << "etag " << *call.getResponse()->getEtag() << "\n";
        return 0;
    }

    // The asked range (default: the whole object, its size from a head request) in ranged
    // pieces, each written out before the next is fetched.
    int get(const std::string& bucket, const std::string& key, const std::string& file) {
        int64_t first = 0, last = -1;
        if (has("--range")) {
            const std::string r = flag("--range");
            const auto dash = r.find('-');
            if (dash == std::string::npos) return usage("--range is FIRST-LAST or FIRST-");
            first = std::stoll(r.substr(0, dash));
            const std::string end = r.substr(dash + 1);
            if (!end.empty()) last = std::stoll(end);
            if (first < 0 || (last >= 0 && last < first)) return usage("--range is out of order");
        }
        if (last < 0) {
            HeadObjectCall head(options_);
            head.getRequest()->setBucket(S(bucket));
            head.getRequest()->setObject(S(key));
            auto st = head.execute();
            if (st->code != 0) return fail(st);
            last = head.getResponse()->getSize() - 1;
            if (first > 0 && first > last) {
                std::cerr << "failed: the range starts past the end of the object (" << last + 1
                          << " bytes)\n";
                return 1;
            }
        }
        const int fd = cli::openOutput(file);
        if (fd < 0) return usage("cannot write " + file);
        for (int64_t at = first; at <= last;) {
            const int64_t pieceLast = std::min(last, at + kGetPiece - 1);
            GetObjectCall call(options_);
            call.getRequest()->setBucket(S(bucket));
            call.getRequest()->setObject(S(key));
            call.getRequest()->setRange(at, pieceLast);
            auto st = call.execute();
            if (st->code != 0) {
                cli::closeFile(fd);
                return fail(st);
            }
            const auto data = call.getResponse()->getObjectData();
            const size_t got = data ? data->size() : 0;
            if (got == 0 || static_cast<int64_t>(got) > pieceLast - at + 1) {
                cli::closeFile(fd);
                std::cerr << "failed: " << got << " bytes at offset " << at << " where "
                          << (pieceLast - at + 1) << " were asked for\n";
                return 1;
            }
            for (size_t i = 0; i < data->backing_block_num(); ++i) {
                const std::string_view b = data->backing_block(i);
                if (!cli::writeAll(fd, b.data(), b.size())) {
                    cli::closeFile(fd);
                    return usage("cannot write " + file);
                }
            }
            at += static_cast<int64_t>(got);
        }
        return cli::closeFile(fd) ? 0 : usage("cannot write " + file);
    }

    int head(const std::string& bucket, const std::string& key) {
        HeadObjectCall call(options_);
        call.getRequest()->setBucket(S(bucket));
        call.getRequest()->setObject(S(key));
        auto st = call.execute();
        if (st->code != 0) return fail(st);
        const auto& r = *call.getResponse();
        std::cout << "size " << r.getSize() << "\netag " << *r.getEtag() << "\nlast-modified-ms "
                  << r.getModifyTime() << "\nstorage-class " << *r.getStorageClass() << "\nrestore "
                  << r.getRestoreStatus() << "\n";
        return 0;
    }

    int ls(const std::string& bucket, const std::string& prefix) {
        StringPtr marker = S("");
        for (int page = 0;; ++page) {
            ListObjectsCall call(options_);
            call.getRequest()->setBucket(S(bucket));
            call.getRequest()->setPrefix(S(prefix));
            if (has("--delimiter")) call.getRequest()->setDelimter(S(flag("--delimiter")));
            if (has("--max-keys")) call.getRequest()->setMaxKeys(std::stoi(flag("--max-keys")));
            if (has("--versions")) {
                call.getRequest()->setVersions();
                call.setVersions(true);
            }
            call.getRequest()->setMarker(marker);
            auto st = call.execute();
            if (st->code != 0) return fail(st);
            const auto& r = *call.getResponse();
            for (const auto& p : *r.getCommonPrefix()) std::cout << "DIR  " << *p << "\n";
            for (const auto& o : *r.getObjectList()) {
                std::cout << "OBJ  " << *o->getKey() << " " << o->getSize();
                if (o->getVersionId()) std::cout << " " << *o->getVersionId();
                std::cout << "\n";
            }
            if (!r.getIsTruncated()) return 0;
            if (!r.getNextMarker() || *r.getNextMarker() <= *marker) {
                std::cerr << "failed: the listing does not move on from " << *marker << "\n";
                return 1;
            }
            marker = r.getNextMarker();
        }
    }

    // Parts go up `--parallel` at a time (4 by default); a regular file is read part by part, so
    // memory stays at one part per upload in flight.
    int mpu(const std::string& bucket, const std::string& key, const std::string& file) {
        const size_t partSize = std::stoull(flag("--part-size", std::to_string(8 << 20)));
        if (partSize == 0) return usage("--part-size must be positive");
        const int parallel = std::stoi(flag("--parallel", "4"));
        if (parallel <= 0) return usage("--parallel must be positive");
        cli::PartSource source;
        if (!source.open(file)) return usage("cannot read " + file);
        const size_t count = source.size() == 0 ? 1 : (source.size() + partSize - 1) / partSize;
        InitiateMultipartUploadCall init(options_);
        init.getRequest()->setBucket(S(bucket));
        init.getRequest()->setObject(S(key));
        auto st = init.execute();
        if (st->code != 0) return fail(st);
        const auto id = init.getResponse()->getUploadId();

        std::vector<StringPtr> etags(count);
        std::mutex mu;
        size_t next = 0;
        QorStatusPtr failure;
        auto worker = [&] {
            for (;;) {
                size_t index;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    if (failure || next == count) return;
                    index = next++;
                }
                std::string body;
                if (!source.read(index * partSize, partSize, &body)) {
                    std::lock_guard<std::mutex> lock(mu);
                    if (!failure) {
                        failure = std::make_shared<QorStatus>();
                        failure->code = -1;
                        failure->message = S("cannot read " + file);
                    }
                    return;
                }
                UploadPartCall part(options_);
                part.getRequest()->setBucket(S(bucket));
                part.getRequest()->setObject(S(key));
                part.getRequest()->setUploadId(id);
                part.getRequest()->setPartNum(static_cast<int32_t>(index + 1));
                part.getRequest()->setBody(S(std::move(body)));
                auto got = part.execute();
                std::lock_guard<std::mutex> lock(mu);
                if (got->code != 0) {
                    if (!failure) failure = got;
                    return;
                }
                etags[index] = part.getResponse()->getEtag();
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < parallel && static_cast<size_t>(i) < count; ++i) threads.emplace_back(worker);
        for (auto& t : threads) t.join();
        if (failure) return abortAfter(bucket, key, id, failure);

        auto parts = std::make_shared<QorPartInfoList>();
        for (size_t i = 0; i < count; ++i) {
            auto info = std::make_shared<QorPartInfo>();
            info->setPartNum(static_cast<int32_t>(i + 1));
            info->setPartEtag(etags[i]);
            parts->push_back(info);
        }
        CompleteMultipartUploadCall done(options_);
        done.getRequest()->setBucket(S(bucket));
        done.getRequest()->setObject(S(key));
        done.getRequest()->setUploadId(id);
        done.getRequest()->setParts(parts);
        st = done.execute();
        if (st->code != 0) return abortAfter(bucket, key, id, st);
        std::cout << "upload " << *id << " parts " << parts->size() << " etag "
                  << *done.getResponse()->getEtag() << "\n";
        return 0;
    }

    int abortAfter(const std::string& bucket, const std::string& key, const StringPtr& id,
                   const QorStatusPtr& cause) {
        fail(cause);
        AbortMultipartUploadCall call(options_);
        call.getRequest()->setBucket(S(bucket));
        call.getRequest()->setObject(S(key));
        call.getRequest()->setUploadId(id);
        auto st = call.execute();
        if (st->code != 0)
            std::cerr << "abort of " << *id << " also failed: " << st->toString() << "\n";
        return 1;
    }

    int uploads(const std::string& bucket, const std::string& prefix) {
        StringPtr keyMarker = S(""), idMarker = S("");
        for (;;) {
            ListMultipartUploadsCall call(options_);
            call.getRequest()->setBucket(S(bucket));
            call.getRequest()->setPrefix(S(prefix));
            call.getRequest()->setKeyMarker(keyMarker);
            call.getRequest()->setUploadIdMarker(idMarker);
            auto st = call.execute();
            if (st->code != 0) return fail(st);
            const auto& r = *call.getResponse();
            for (const auto& u : r.getUploadList()) {
                std::cout << *u.getKey() << " " << *u.getUploadId() << "\n";
            }
            if (!r.isTruncated()) return 0;
            keyMarker = r.getNextKeyMarker();
            idMarker = r.getNextUploadIdMarker();
        }
    }

    int abort(const std::string& bucket, const std::string& key, const std::string& id) {
        AbortMultipartUploadCall call(options_);
        call.getRequest()->setBucket(S(bucket));
        call.getRequest()->setObject(S(key));
        call.getRequest()->setUploadId(S(id));
        auto st = call.execute();
        return st->code != 0 ? fail(st) : 0;
    }

    int cp(const std::string& sb, const std::string& sk, const std::string& db,
           const std::string& dk) {
        CopyObjectCall call(options_);
        call.getRequest()->setSrcBucket(S(sb));
        call.getRequest()->setSrcObject(S(sk));
        call.getRequest()->setDstBucket(S(db));
        call.getRequest()->setDstObject(S(dk));
        call.getRequest()->setQorForbidOverwrite(has("--forbid-overwrite"));
        if (has("--storage-class")) call.getRequest()->setStorageClass(S(flag("--storage-class")));
        auto st = call.execute();
        if (st->code != 0) return fail(st);
        std::cout << "etag " << *call.getResponse()->getEtag() << "\n";
        return 0;
    }

    int rm(const std::string& bucket, const std::vector<std::string>& keys) {
        if (keys.size() == 1) {
            DeleteObjectCall call(options_);
            call.getRequest()->setBucket(S(bucket));
            call.getRequest()->setObject(S(keys[0]));
            auto st = call.execute();
            return st->code != 0 ? fail(st) : 0;
        }
        auto list = std::make_shared<ObjectSummaryList>();
        for (const auto& k : keys) {
            auto s = std::make_shared<ObjectSummary>();
            s->setKey(S(k));
            list->push_back(s);
        }
        DeleteMultipleObjectsCall call(options_);
        call.getRequest()->setBucket(S(bucket));
        call.getRequest()->setObjects(list);
        auto st = call.execute();
        return st->code != 0 ? fail(st) : 0;
    }

    int restore(const std::string& bucket, const std::string& key) {
        RestoreObjectCall call(options_);
        call.getRequest()->setBucket(S(bucket));
        call.getRequest()->setObject(S(key));
        auto st = call.execute();
        return st->code != 0 ? fail(st) : 0;
    }

    Args args_;
    std::shared_ptr<QorRequestOptions> options_;
};

}  // namespace

int main(int argc, char** argv) {
    Args args;
    std::string error;
    if (!cli::parseArgs(argc, argv, kFlagTakesValue, &args, &error)) return usage(error);
    if (args.flags.count("--help")) {
        std::cout << kUsage << cli::requestLimitsHelp();
        return 0;
    }
    if (!args.flags.count("--endpoint")) return usage("--endpoint is required");
    auto credential = cli::loadCredential(args, "QOR", &error);
    if (!credential) return usage(error);
    cli::RequestLimits limits;
    if (!cli::parseRequestLimits(args, &limits, &error)) return usage(error);
    auto options = std::make_shared<QorRequestOptions>(S(args.flags["--endpoint"]), credential,
                                                       limits.attempts(), limits.timeoutMs,
                                                       limits.connectTimeoutMs());
    options->setSecondLevelDomain(!args.flags.count("--virtual-host"));
    options->setEnableHttps(args.flags.count("--https") > 0);
    try {
        return Cli(std::move(args), options).run();
    } catch (const std::exception& e) {
        return usage(e.what());
    }
}
