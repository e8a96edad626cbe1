// fsbackend-cli: runs file-system operations through the backend router, so that one program
// reaches the Qor object store (qor://), S3-compatible stores (s3://, cos://, obs://) and HDFS
// (hdfs://[user@]namenode-http-host:port/path, over WebHDFS) the way the client library does.
//
//   export FSBACKEND_ACCESS_KEY_ID=... FSBACKEND_ACCESS_KEY_SECRET=...   (or --credentials FILE)
//   fsbackend-cli --endpoint 127.0.0.1:9000 --path-style ls qor://bucket/dir/
//
// Keys come from the environment or from a file holding "ID SECRET [TOKEN]", never from the
// command line or the URL, where other users could see them; hdfs:// commands need none (the HDFS
// client reads $BRIGHTLOOM_CONF_DIR/hdfs-site.xml). Exit status: 0 done, 1 the store or the
// transport failed (code and message on standard error), 2 bad usage.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "backend/backend_url_parser.h"
#include "backend/fs_backend.h"
#include "backend/hdfs_backend.h"
#include "backend/qor_backend.h"
#include "backend/s3_backend.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "qor/qor_records.h"
#include "rpc/iobuf.h"
#include "tools/cli_args.h"

namespace {

const char* kUsage =
    "usage: fsbackend-cli [--endpoint HOST[:PORT]] [--https] [--path-style] [--retries N]\n"
    "                     [--credentials FILE] COMMAND URL [ARGS]\n"
    "commands:\n"
    "  ls URL [--recursive]          entries of a directory: type, size, URL\n"
    "  stat URL [--meta]             status of a path (--meta: from the object's head alone)\n"
    "  cat URL                       the object's bytes to standard output\n"
    "  put URL FILE|- [--part-size BYTES]\n"
    "                                write an object; larger than the part size: multipart\n"
    "  mkdir URL                     create a directory\n"
    "  mv SRC_URL DST_URL            rename a file or directory\n"
    "  rm URL [--recursive]          delete a file or directory\n"
    "  du URL                        total size, files and directories below a path\n"
    "keys: FSBACKEND_ACCESS_KEY_ID, FSBACKEND_ACCESS_KEY_SECRET [, FSBACKEND_SECURITY_TOKEN]\n"
    "      or --credentials FILE (not needed for hdfs:// URLs)\n";

constexpr int64_t kDefaultPartSize = 8 << 20;
constexpr int kHdfsPiece = 4 << 20;  // bytes per read and write of an HDFS stream

bool isHdfs(const std::string& url) { return url.rfind("hdfs://", 0) == 0; }

using cli::Args;

const std::map<std::string, bool> kFlagTakesValue = {
    {"--endpoint", true},    {"--https", false},     {"--path-style", false}, {"--retries", true},
    {"--credentials", true}, {"--recursive", false}, {"--meta", false},       {"--part-size", true},
};

// A failed result: its code and message (URLs without user info) on standard error.
int failed(const HandleCtxPtr& result) {
    std::cerr << "code " << result->code << ": "
              << displayUrl(result->message ? *result->message : std::string()) << "\n";
    return 1;
}

const char* typeName(int32_t type) { return type == 0 ? "d" : "f"; }

class Cli {
  public:
    Cli(const Args& args, QorOpContextPtr context) : args_(args), context_(std::move(context)) {
        router_.setQorBackend(std::make_shared<QorBackend>());
        router_.setS3Backend(std::make_shared<S3Backend>(S3BackendConf()));
        router_.setHdfsBackend(std::make_shared<HdfsBackend>());
    }

    int run(const std::string& command, const std::vector<std::string>& rest) {
        if (command == "mv") return rest.size() == 2 ? mv(rest[0], rest[1]) : usage();
        if (command == "put") return rest.size() == 2 ? put(rest[0], rest[1]) : usage();
        if (rest.size() != 1) return usage();
        const std::string& url = rest[0];
        if (command == "ls") return ls(url);
        if (command == "stat") return stat(url);
        if (command == "cat") return cat(url);
        if (command == "mkdir") return mkdir(url);
        if (command == "rm") return rm(url);
        if (command == "du") return du(url);
        return usage();
    }

  private:
    static int usage() {
        std::cerr << kUsage;
        return 2;
    }
    bool has(const char* flag) const { return args_.flags.count(flag) != 0; }

    template <class Req>
    std::shared_ptr<Req> req(const std::string& url) {
        auto r = std::make_shared<Req>();
        r->path = S(url);
        r->context = context_;
        return r;
    }

    int ls(const std::string& url) {
        std::vector<InodeInfo> entries;
        auto r = req<BeListRequest>(url);
        r->recursive = has("--recursive");
        r->entries = &entries;
        auto result = router_.list(r);
        if (result->code != 0) return failed(result);
        for (const auto& e : entries) {
            std::cout << typeName(e.type) << " " << e.size << " " << displayUrl(e.fileName) << "\n";
        }
        return 0;
    }

    int stat(const std::string& url) {
        InodeInfo info;
        auto r = req<BeGetStatusRequest>(url);
        r->info = &info;
        r->metaOnly = has("--meta") ? 1 : 0;
        auto result = router_.getStatus(r);
        if (result->code != 0) return failed(result);
        std::cout << "type " << typeName(info.type) << "\nsize " << info.size << "\nmtime "
                  << info.mtime << "\netag " << (info.etag ? *info.etag : "") << "\npolicy "
                  << info.storagePolicy << "\n";
        return 0;
    }

    int cat(const std::string& url) {
        if (isHdfs(url)) return catPieces(url);
        BackendFileInputStreamPtr stream;
        auto result = router_.open(req<BeOpenRequest>(url), stream);
        if (result->code != 0) return failed(result);
        IOBufPtr chain;
        result = stream->readFully(chain);
        stream->close();
        if (result->code != 0) return failed(result);
        const std::string bytes = chain->to_string();
        std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return std::cout.good() ? 0 : 1;
    }

    // HDFS streams read no whole file at once: the file's length, then pieces of it.
    int catPieces(const std::string& url) {
        InodeInfo info;
        auto st = req<BeGetStatusRequest>(url);
        st->info = &info;
        auto result = router_.getStatus(st);
        if (result->code != 0) return failed(result);
        BackendFileInputStreamPtr stream;
        result = router_.open(req<BeOpenRequest>(url), stream);
        if (result->code != 0) return failed(result);
        std::vector<char> buf(kHdfsPiece);
        for (int64_t done = 0; done < info.size && result->code == 0;) {
            int n = static_cast<int>(std::min<int64_t>(kHdfsPiece, info.size - done));
            result = stream->readFully(buf.data(), n);
            if (result->code == 0) std::cout.write(buf.data(), n);
            done += n;
        }
        stream->close();
        if (result->code != 0) return failed(result);
        return std::cout.good() ? 0 : 1;
    }

    // HDFS files are written through an output stream; the file is complete once close says so.
    int putStream(const std::string& url, const std::string& data) {
        auto r = std::make_shared<BeCreateRequest>();
        r->path = S(url);
        BackendFileOutputStreamPtr stream;
        auto result = router_.create(r, stream);
        if (result->code != 0) return failed(result);
        for (size_t at = 0; at < data.size() && result->code == 0; at += kHdfsPiece) {
            size_t n = std::min<size_t>(kHdfsPiece, data.size() - at);
            result = stream->write(data.data() + at, static_cast<long>(n));
        }
        HandleCtxPtr closed = stream->close();
        if (result->code != 0) return failed(result);
        if (closed->code != 0) return failed(closed);
        std::cout << "size " << data.size() << "\n";
        return 0;
    }

    int put(const std::string& url, const std::string& file) {
        std::string data;
        if (file == "-") {
            data.assign(std::istreambuf_iterator<char>(std::cin), {});
        } else {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::cerr << "cannot read " << file << "\n";
                return 2;
            }
            data.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (isHdfs(url)) return putStream(url, data);
        int64_t partSize = kDefaultPartSize;
        if (has("--part-size")) partSize = std::stoll(args_.flags.at("--part-size"));
        if (partSize <= 0) return usage();
        QorPutResult putResult;
        if (static_cast<int64_t>(data.size()) <= partSize) {
            auto r = req<BePutRequest>(url);
            r->buffer = data.data();
            r->size = static_cast<int64_t>(data.size());
            r->result = &putResult;
            auto result = router_.put(r);
            if (result->code != 0) return failed(result);
        } else {
            int rc = multipart(url, data, partSize, putResult);
            if (rc != 0) return rc;
        }
        std::cout << "etag " << (putResult.getEtag() ? *putResult.getEtag() : "") << "\n";
        return 0;
    }

    int multipart(const std::string& url, const std::string& data, int64_t partSize,
                  QorPutResult& putResult) {
        StringPtr uploadId;
        auto init = req<BeInitUploadRequest>(url);
        init->uploadId = &uploadId;
        auto result = router_.initUpload(init);
        if (result->code != 0) return failed(result);
        auto parts = std::make_shared<QorPartInfoList>();
        for (int64_t offset = 0, number = 1; offset < static_cast<int64_t>(data.size());
             offset += partSize, ++number) {
            StringPtr etag;
            auto part = req<BeUploadPartRequest>(url);
            part->uploadId = uploadId;
            part->partNumber = static_cast<int32_t>(number);
            part->buffer = data.data() + offset;
            part->size = std::min<int64_t>(partSize, static_cast<int64_t>(data.size()) - offset);
            part->etag = &etag;
            result = router_.uploadPart(part);
            if (result->code != 0) {
                abort(url, uploadId);
                return failed(result);
            }
            auto info = std::make_shared<QorPartInfo>();
            info->setPartNum(static_cast<int32_t>(number));
            info->setPartEtag(etag);
            info->setPartSize(part->size);
            parts->push_back(info);
        }
        auto complete = req<BeCompleteUploadRequest>(url);
        complete->uploadId = uploadId;
        complete->parts = parts;
        complete->result = &putResult;
        result = router_.completeUpload(complete);
        if (result->code != 0) {
            abort(url, uploadId);
            return failed(result);
        }
        std::cerr << "parts " << parts->size() << "\n";
        return 0;
    }

    // An upload that cannot be completed is not left behind at the store.
    void abort(const std::string& url, const StringPtr& uploadId) {
        auto r = req<BeAbortUploadRequest>(url);
        r->uploadId = uploadId;
        router_.abortUpload(r);
    }

    int mkdir(const std::string& url) {
        auto result = router_.mkdir(req<BeMkdirRequest>(url));
        return result->code != 0 ? failed(result) : 0;
    }

    int mv(const std::string& src, const std::string& dst) {
        auto r = req<BeRenameRequest>(src);
        r->dstPath = S(dst);
        r->renameContext = std::make_shared<QorRenameOpContext>(false);
        auto result = router_.rename(r);
        return result->code != 0 ? failed(result) : 0;
    }

    int rm(const std::string& url) {
        auto r = req<BeRemoveRequest>(url);
        r->recursive = has("--recursive");
        auto result = router_.remove(r);
        return result->code != 0 ? failed(result) : 0;
    }

    int du(const std::string& url) {
        auto r = req<BeGetContentSummaryRequest>(url);
        r->result = std::make_shared<InodeInfoSummary>();
        auto result = router_.getContentSummary(r);
        if (result->code != 0) return failed(result);
        std::cout << r->result->fileSize.load() << " " << r->result->fileCount.load() << " "
                  << r->result->dirCount.load() << " " << displayUrl(url) << "\n";
        return 0;
    }

    const Args& args_;
    QorOpContextPtr context_;
    FsBackend router_;
};

}  // namespace

int main(int argc, char** argv) {
    // Standard output carries the command's result alone; the SDK's records go to standard
    // error, warnings and above.
    auto logger = spdlog::stderr_logger_mt("fsbackend-cli");
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    Args args;
    std::string error;
    if (!cli::parseArgs(argc, argv, kFlagTakesValue, &args, &error) || args.positional.size() < 2) {
        if (!error.empty()) std::cerr << error << "\n";
        std::cerr << kUsage;
        return 2;
    }
    DezevCredentialInfoPtr credential;
    if (isHdfs(args.positional[1])) {
        credential = std::make_shared<DezevCredentialInfo>(S(""), S(""), S(""));
    } else if (!(credential = cli::loadCredential(args, "FSBACKEND", &error))) {
        std::cerr << error << "\n";
        return 2;
    }
    auto context = std::make_shared<QorOpContext>(credential);
    if (args.flags.count("--endpoint")) context->setEndpoint(S(args.flags.at("--endpoint")));
    context->setEnableHttps(args.flags.count("--https") != 0);
    context->setUseSLD(args.flags.count("--path-style") != 0);
    if (args.flags.count("--retries"))
        context->setRetryCount(std::stoi(args.flags.at("--retries")));
    const std::string command = args.positional[0];
    std::vector<std::string> rest(args.positional.begin() + 1, args.positional.end());
    return Cli(args, context).run(command, rest);
}
