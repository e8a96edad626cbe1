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

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
#include "tools/cli_io.h"

namespace {

// Printed to standard error with exit status 2 on bad usage, or to standard output on --help;
// every use appends cli::requestLimitsHelp(), which is why the text ends on a colon that
// introduces those limits.
const char* kUsage =
    "usage: fsbackend-cli [--endpoint HOST[:PORT]] [--https] [--path-style] [--retries N]\n"
    "                     [--timeout-ms N] [--credentials FILE] COMMAND URL [ARGS]\n"
    "commands:\n"
    "  ls URL [--recursive]          entries of a directory: type, size, URL\n"
    "  stat URL [--meta]             status of a path (--meta: from the object's head alone)\n"
    "  cat URL                       the object's bytes to standard output\n"
    "  put URL FILE|- [--part-size BYTES]\n"
    "                                write an object; larger than the part size: multipart,\n"
    "                                read and uploaded part by part\n"
    "  mkdir URL                     create a directory\n"
    "  mv SRC_URL DST_URL            rename a file or directory\n"
    "  rm URL [--recursive]          delete a file or directory\n"
    "  du URL                        total size, files and directories below a path\n"
    "keys: FSBACKEND_ACCESS_KEY_ID, FSBACKEND_ACCESS_KEY_SECRET [, FSBACKEND_SECURITY_TOKEN]\n"
    "      or --credentials FILE (not needed for hdfs:// URLs)\n"
    "qor:// and s3:// requests (hdfs:// takes its time-out from hdfs-site.xml and tries each\n"
    "name node once):\n";

constexpr int64_t kDefaultPartSize = 8 << 20;
constexpr int kHdfsPiece = 4 << 20;  // bytes per write of an HDFS stream
constexpr int kCatPiece = 8 << 20;   // bytes per read of cat
// Parts of a multipart put that are uploaded at once; with the part being read, they bound the
// memory of a put to (kPartsInFlight + 1) parts.
constexpr size_t kPartsInFlight = 3;

// rfind from position 0 only tests the prefix, and the test is case-sensitive. It decides both
// whether keys are needed in main and which write path put takes.
bool isHdfs(const std::string& url) { return url.rfind("hdfs://", 0) == 0; }

using cli::Args;

// true marks a flag that takes the following argument as its value. Flags of every command share
// this one table, so a command simply ignores flags meant for another.
const std::map<std::string, bool> kFlagTakesValue = {
    {"--endpoint", true},    {"--https", false},     {"--path-style", false}, {"--retries", true},
    {"--credentials", true}, {"--recursive", false}, {"--meta", false},       {"--part-size", true},
    {"--timeout-ms", true},  {"--help", false},
};

// A failed result: its code and message (URLs without user info) on standard error.
int failed(const HandleCtxPtr& result) {
    std::cerr << "code " << result->code << ": "
              << displayUrl(result->message ? *result->message : std::string()) << "\n";
    // Exit status 1 marks a store or transport failure. A null message prints as an empty one.
    return 1;
}

// Only type 0 is printed as a directory; any other value prints as a file.
const char* typeName(int32_t type) { return type == 0 ? "d" : "f"; }

// Built once per process. It routes each command through one FsBackend holding all three backends
// and returns the exit status that main passes on.
class Cli {
  public:
    // args_ is kept by reference, so the Args must outlive this Cli; main's local does.
    Cli(const Args& args, QorOpContextPtr context) : args_(args), context_(std::move(context)) {
        router_.setQorBackend(std::make_shared<QorBackend>());
        router_.setS3Backend(std::make_shared<S3Backend>(S3BackendConf()));
        router_.setHdfsBackend(std::make_shared<HdfsBackend>());
    }

    // mv and put need exactly two positional arguments and every other command exactly one. An
    // unknown command or a wrong count ends in usage() with status 2.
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
        std::cerr << kUsage << cli::requestLimitsHelp();
        return 2;
    }
    bool has(const char* flag) const { return args_.flags.count(flag) != 0; }

    // Every request built here gets the URL as its path and the shared context, which carries
    // keys, endpoint, retries and time-outs.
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
        // --meta sets metaOnly to 1, so the status comes from the object's head alone.
        r->metaOnly = has("--meta") ? 1 : 0;
        auto result = router_.getStatus(r);
        if (result->code != 0) return failed(result);
        // A missing etag prints as an empty value rather than failing.
        std::cout << "type " << typeName(info.type) << "\nsize " << info.size << "\nmtime "
                  << info.mtime << "\netag " << (info.etag ? *info.etag : "") << "\npolicy "
                  << info.storagePolicy << "\n";
        return 0;
    }

    // The file's length, then pieces of it written out one by one: memory stays bounded at any
    // size.
    int cat(const std::string& url) {
        // The size from getStatus bounds the read loop. A zero-length file opens and closes the
        // stream but reads nothing.
        InodeInfo info;
        auto st = req<BeGetStatusRequest>(url);
        st->info = &info;
        auto result = router_.getStatus(st);
        if (result->code != 0) return failed(result);
        BackendFileInputStreamPtr stream;
        result = router_.open(req<BeOpenRequest>(url), stream);
        if (result->code != 0) return failed(result);
        bool written = true;
        // The loop stops on the first read failure, short read or failed write, whichever comes
        // first.
        for (int64_t done = 0; done < info.size && result->code == 0 && written;) {
            // Each read takes min(8 MiB, remaining). For a 20 MiB + 1 byte file the reads are 8
            // MiB, 8 MiB and 4 MiB + 1.
            const int n = static_cast<int>(std::min<int64_t>(kCatPiece, info.size - done));
            IOBufPtr chain;
            result = stream->readFully(chain, n);
            if (result->code != 0) break;
            // A missing chain or a short chain is turned into a kShortReadCode failure that names
            // the offset, so truncated output is never reported as success.
            if (!chain || chain->size() != static_cast<size_t>(n)) {
                result = std::make_shared<HandleCtx>(
                    kShortReadCode,
                    ("Short read: received " + std::to_string(chain ? chain->size() : 0) + " of " +
                     std::to_string(n) + " bytes at offset " + std::to_string(done))
                        .c_str());
                break;
            }
            // Each backing block is written straight to standard output, so the chain is never
            // copied into one buffer.
            for (size_t i = 0; i < chain->backing_block_num() && written; ++i) {
                const std::string_view b = chain->backing_block(i);
                written = cli::writeAll(STDOUT_FILENO, b.data(), b.size());
            }
            done += n;
        }
        // close runs on every path after a successful open. Its own result is ignored.
        stream->close();
        // A store failure is reported ahead of a write failure; errno there is the one left by
        // writeAll.
        if (result->code != 0) return failed(result);
        if (!written) std::cerr << "cannot write standard output: " << std::strerror(errno) << "\n";
        return written ? 0 : 1;
    }

    // HDFS files are written through an output stream; the file is complete once close says so.
    // `first` holds the bytes already read from `fd`.
    int putStream(const std::string& url, int fd, std::vector<char> first) {
        auto r = std::make_shared<BeCreateRequest>();
        r->path = S(url);
        BackendFileOutputStreamPtr stream;
        // This create request is built by hand rather than through req, so its context is not set
        // here.
        auto result = router_.create(r, stream);
        if (result->code != 0) return failed(result);
        std::vector<char> piece = std::move(first);
        int64_t total = 0;
        bool readFailed = false;
        while (!piece.empty() && result->code == 0) {
            result = stream->write(piece.data(), static_cast<long>(piece.size()));
            // total counts the bytes handed to write. It is printed only when every write, the
            // close and every read succeeded.
            total += static_cast<int64_t>(piece.size());
            if (result->code != 0) break;
            readFailed = !cli::readUpTo(fd, kHdfsPiece, &piece);
            if (readFailed) break;
        }
        // close runs even after a failed write or read. A failed write is reported ahead of a
        // failed close.
        HandleCtxPtr closed = stream->close();
        if (result->code != 0) return failed(result);
        if (closed->code != 0) return failed(closed);
        if (readFailed) {
            std::cerr << "cannot read the input: " << std::strerror(errno) << "\n";
            return 1;
        }
        std::cout << "size " << total << "\n";
        return 0;
    }

    // Up to one part is read first: a shorter input is written with one put; otherwise the
    // input is uploaded part by part while the next part is read.
    int put(const std::string& url, const std::string& file) {
        int64_t partSize = kDefaultPartSize;
        if (has("--part-size")) partSize = std::stoll(args_.flags.at("--part-size"));
        // Zero or a negative part size counts as bad usage, exit status 2.
        if (partSize <= 0) return usage();
        const int fd = cli::openInput(file);
        if (fd < 0) {
            std::cerr << "cannot read " << file << "\n";
            // An input that cannot be opened is bad usage (status 2), not a store failure.
            return 2;
        }
        const int rc = putFrom(url, fd, isHdfs(url) ? kHdfsPiece : static_cast<size_t>(partSize));
        cli::closeFile(fd);
        return rc;
    }

    // With 8 MiB parts, an input of exactly 8 MiB fills `first` and leaves `second` empty, so it
    // goes up as one put. With 8 MiB + 1 byte, `second` holds 1 byte and the upload becomes
    // multipart with two parts.
    int putFrom(const std::string& url, int fd, size_t partSize) {
        std::vector<char> first, second;
        bool read = cli::readUpTo(fd, partSize, &first);
        // A second part is read only when the first is full. A non-empty `second` therefore always
        // means `first` is a full part.
        if (read && !isHdfs(url) && first.size() == partSize) {
            read = cli::readUpTo(fd, partSize, &second);
        }
        if (!read) {
            std::cerr << "cannot read the input: " << std::strerror(errno) << "\n";
            return 1;
        }
        // HDFS streams from `first` onwards whatever its size; it never uses a single put or a
        // multipart upload.
        if (isHdfs(url)) return putStream(url, fd, std::move(first));
        QorPutResult putResult;
        if (second.empty()) {
            auto r = req<BePutRequest>(url);
            r->buffer = first.data();
            r->size = static_cast<int64_t>(first.size());
            r->result = &putResult;
            auto result = router_.put(r);
            if (result->code != 0) return failed(result);
        } else {
            int rc = multipart(url, fd, partSize, std::move(first), std::move(second), putResult);
            if (rc != 0) return rc;
        }
        // The etag comes from either the single put or completeUpload, both of which fill
        // putResult.
        std::cout << "etag " << (putResult.getEtag() ? *putResult.getEtag() : "") << "\n";
        return 0;
    }

    // One part's outcome, carried back through its future. etag is filled by uploadPart through
    // the pointer in the request.
    struct PartDone {
        HandleCtxPtr result;
        StringPtr etag;
        int64_t size = 0;
    };

    // Uploads `data` as part `number` on a thread of its own.
    std::future<PartDone> uploadAsync(const std::string& url, const StringPtr& uploadId,
                                      int32_t number, std::vector<char> data) {
        return std::async(std::launch::async,
                          [this, url, uploadId, number, data = std::move(data)]() mutable {
                              PartDone done;
                              auto part = req<BeUploadPartRequest>(url);
                              part->uploadId = uploadId;
                              part->partNumber = number;
                              part->buffer = data.data();
                              part->size = static_cast<int64_t>(data.size());
                              part->etag = &done.etag;
                              done.size = part->size;
                              done.result = router_.uploadPart(part);
                              return done;
                          });
    }

    // Parts go up kPartsInFlight at a time while the next ones are read; the first failure
    // (upload or read) stops the reading, waits for the parts under way and aborts the upload.
    int multipart(const std::string& url, int fd, size_t partSize, std::vector<char> first,
                  std::vector<char> second, QorPutResult& putResult) {
        StringPtr uploadId;
        auto init = req<BeInitUploadRequest>(url);
        init->uploadId = &uploadId;
        auto result = router_.initUpload(init);
        if (result->code != 0) return failed(result);
        auto parts = std::make_shared<QorPartInfoList>();
        std::deque<std::pair<int32_t, std::future<PartDone>>> inFlight;
        HandleCtxPtr failure;
        bool readFailed = false;
        // Takes the oldest part first, so successful parts are appended in part-number order. Only
        // the first failure is kept, and parts finishing after it are waited for but not listed.
        auto collect = [&] {
            auto [number, future] = std::move(inFlight.front());
            inFlight.pop_front();
            PartDone done = future.get();
            if (done.result->code != 0) {
                if (!failure) failure = done.result;
                return;
            }
            auto info = std::make_shared<QorPartInfo>();
            info->setPartNum(number);
            info->setPartEtag(done.etag);
            info->setPartSize(done.size);
            parts->push_back(info);
        };
        int32_t number = 1;
        // Part numbers start at 1 and rise by one per part.
        inFlight.emplace_back(number, uploadAsync(url, uploadId, number, std::move(first)));
        std::vector<char> next = std::move(second);
        while (!next.empty() && !failure) {
            ++number;
            // Whether the part is full is read before `next` is moved from, because a moved-from
            // vector's size is unspecified; clear() then makes it empty before the next read.
            const bool full = next.size() == partSize;
            inFlight.emplace_back(number, uploadAsync(url, uploadId, number, std::move(next)));
            while (inFlight.size() >= kPartsInFlight && !failure) collect();
            next.clear();
            // A short part can only be the last. With 8 MiB parts and 20 MiB of input, part 3
            // holds 4 MiB and ends the loop.
            if (!full || failure) break;
            if (!cli::readUpTo(fd, partSize, &next)) {
                readFailed = true;
                break;
            }
        }
        while (!inFlight.empty()) collect();
        if (failure || readFailed) {
            abort(url, uploadId);
            if (failure) return failed(failure);
            std::cerr << "cannot read the input: " << std::strerror(errno) << "\n";
            return 1;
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
        // The part count goes to standard error so that standard output carries only the etag.
        std::cerr << "parts " << parts->size() << "\n";
        return 0;
    }

    // An upload that cannot be completed is not left behind at the store.
    void abort(const std::string& url, const StringPtr& uploadId) {
        auto r = req<BeAbortUploadRequest>(url);
        r->uploadId = uploadId;
        // The abort's result is ignored; the earlier failure is what gets reported.
        router_.abortUpload(r);
    }

    int mkdir(const std::string& url) {
        auto result = router_.mkdir(req<BeMkdirRequest>(url));
        return result->code != 0 ? failed(result) : 0;
    }

    int mv(const std::string& src, const std::string& dst) {
        auto r = req<BeRenameRequest>(src);
        r->dstPath = S(dst);
        // The rename takes both URLs whole, so the destination may sit in another bucket.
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
        // The counts are read with load(); the line is total size, files, directories, then the
        // masked URL.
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
    // Set before parsing, so records from any later step already go to standard error.
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    Args args;
    std::string error;
    const bool parsed = cli::parseArgs(argc, argv, kFlagTakesValue, &args, &error);
    // --help is honoured only when parsing succeeded, and it prints to standard output with status
    // 0.
    if (parsed && args.flags.count("--help")) {
        std::cout << kUsage << cli::requestLimitsHelp();
        return 0;
    }
    cli::RequestLimits limits;
    // At least a command and one URL are needed here; run checks the exact count for each command.
    if (!parsed || args.positional.size() < 2 || !cli::parseRequestLimits(args, &limits, &error)) {
        if (!error.empty()) std::cerr << error << "\n";
        std::cerr << kUsage << cli::requestLimitsHelp();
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
    // --path-style is passed to the context as setUseSLD.
    context->setUseSLD(args.flags.count("--path-style") != 0);
    // The retry count of the SDK counts attempts.
    context->setRetryCount(limits.attempts());
    context->setTimeout(limits.timeoutMs);
    context->setConnectionTimeout(limits.connectTimeoutMs());
    const std::string command = args.positional[0];
    std::vector<std::string> rest(args.positional.begin() + 1, args.positional.end());
    // The temporary Cli lives until run returns, and `args` outlives it.
    return Cli(args, context).run(command, rest);
}
