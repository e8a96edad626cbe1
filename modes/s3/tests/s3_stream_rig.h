#pragma once

// A client runtime for the S3 reader and writer tests: the cache-mode call rig (runtime, backend
// service, namespace manager, optionally the fake namespace service) with namespace "ns1" mapped
// to a bucket of moto_server (from the ctest pool, or started here) or of a ScriptedS3Server, an
// S3 root bound to it, the memory quota and the temporary data directories, and helpers that make
// write contexts, read contexts and calls and read objects back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/tests/object_store_peers.h"
#include "client/blocklet_stream_calls.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/qor/tests/qor_read_fixture.h"
#include "modes/s3/lib_s3_main.h"
#include "s3/tests/moto_process.h"
#include "s3/tests/scripted_s3_server.h"

namespace kestrun::s3_stream_test {

namespace pt = kestrun::protocol::type;
using namespace kestrun::modes::qor;
using kestrun::testing::CallRig;
using kestrun::testing::RigSettings;

constexpr size_t kMiB = 1048576;
constexpr size_t kPart = 8 * kMiB;

// The moto_server of this test program (the pool's, or one started on first use and stopped at
// exit).
inline s3test::MotoProcess& moto() {
    static s3test::MotoProcess server;
    return server;
}

struct StreamRigOptions {
    // Address of the S3 peer; empty: moto.
    std::string endpoint{};
    bool withService = false;
    bool metaCache = false;
    bool dataCache = false;
    bool sliceCache = false;
    // "fake" installs the fake cache connector.
    std::string cacheType{};
    // Temporary data directories; empty: one below the rig's directory. "-" alone: none.
    std::vector<std::string> tempDirs{};
    int32_t maxPendingTasks = 10;
    int64_t memoryLimit = int64_t{1} << 30;
    int32_t readaheadCount = 4;
    int64_t readaheadSize = 1048576;
    int64_t parallelBlockSize = 524288;
};

struct OutcomeOf {
    bool completed = false;
    int32_t code = 0;
    std::string message;
    std::string reply;
};

struct S3StreamRig {
    explicit S3StreamRig(StreamRigOptions o = {})
        : options(std::move(o)), bucket(testBucketName()), calls(settingsFor(options, bucket)) {
        endpoint = options.endpoint.empty() ? moto().address() : options.endpoint;
        calls.endpoint = endpoint;
        auto opts = calls.main->getLibclientOptions();
        partsDir = (std::filesystem::path(calls.dir.path()) / "parts").string();
        auto dirs = std::make_shared<StringPtrList>();
        if (options.tempDirs.empty()) {
            mkdir(partsDir.c_str(), 0700);
            dirs->push_back(S(partsDir));
        } else if (!(options.tempDirs.size() == 1 && options.tempDirs[0] == "-")) {
            for (const auto& d : options.tempDirs) dirs->push_back(S(d));
        }
        opts->setDataDirs(dirs);
        opts->set(&LibclientSettings::qorUploadMaxPendingTasksPerStream, options.maxPendingTasks);
        opts->set(&LibclientSettings::readQorReadaheadBufferCount, options.readaheadCount);
        opts->set(&LibclientSettings::readQorReadaheadBufferSize, options.readaheadSize);
        opts->set(&LibclientSettings::hdfsParallelBlockSize, options.parallelBlockSize);
        calls.main->setBufferManager(
            std::make_shared<MemoryBufferManager>(options.memoryLimit, 0.9f));
        root = std::make_shared<LibS3Main>();
        root->bind(calls.main);
        if (options.endpoint.empty()) {
            S3Backend backend{S3BackendConf()};
            EXPECT_EQ(backend_test::makeS3Bucket(backend, context(), bucket), 0);
        }
    }

    static std::string testBucketName() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name = name.substr(0, name.find('/'));
        std::string out = "s3rw-";
        for (char c : name) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        // Each rig has a bucket of its own, so that no bucket location is known before it.
        static std::atomic<int> made{0};
        return out.substr(0, 54) + "-" + std::to_string(made++);
    }

    // Answers the bucket-location question that precedes the first request of a bucket, so that
    // a scripted peer's script starts with the rig's first own request.
    void learnLocation(s3test::ScriptedS3Server& peer) {
        s3test::Reply location;
        location.body = "<?xml version=\"1.0\"?><LocationConstraint>us-east-1</LocationConstraint>";
        peer.push(location);
        get("warm-up");
        peer.clear();
    }

    static RigSettings settingsFor(const StreamRigOptions& o, const std::string& bucket) {
        RigSettings s;
        s.withService = o.withService;
        s.metaCache = o.metaCache;
        s.dataCache = o.dataCache;
        s.sliceCache = o.sliceCache;
        s.cacheType = o.cacheType;
        s.namespaces = {{"ns1", false, "", "s3://" + bucket + "/prefix"}};
        return s;
    }

    QorOpContextPtr context() const {
        auto c = std::make_shared<QorOpContext>(
            std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), S("")));
        c->setEndpoint(S(endpoint));
        c->setUseSLD(true);
        // moto now and then answers a concurrent write with 500 on a loaded machine; a scripted
        // peer's replies are counted, so it gets one attempt.
        c->setRetryCount(options.endpoint.empty() ? 4 : 1);
        return c;
    }

    std::string url(const std::string& key) const { return "s3://" + bucket + "/prefix/" + key; }

    void put(const std::string& key, const std::string& body) {
        auto r = std::make_shared<BePutRequest>();
        r->path = S(url(key));
        r->buffer = body.data();
        r->size = static_cast<int64_t>(body.size());
        r->context = context();
        QorPutResult result;
        r->result = &result;
        auto done = calls.main->getCacheService()->getFsBackend()->put(r);
        ASSERT_EQ(done->code, 0) << (done->message ? *done->message : "");
    }

    // The object's bytes, or "<missing>".
    std::string get(const std::string& key, int64_t length = int64_t{1} << 26) {
        IOBufPtr data;
        auto r = std::make_shared<BeReadRequest>();
        r->path = S(url(key));
        r->offset = 0;
        r->length = length;
        r->data = &data;
        r->context = context();
        auto done = calls.main->getCacheService()->getFsBackend()->read(r);
        if (done->code != 0) return "<missing>";
        return data ? data->to_string() : std::string();
    }

    // Keys of the open multipart uploads of the bucket.
    size_t openUploads() {
        std::vector<QorListUploadInfo> uploads;
        auto r = std::make_shared<BeListMultipartUploadRequest>();
        r->path = S("s3://" + bucket + "/");
        r->uploads = &uploads;
        r->context = context();
        auto done = calls.main->getCacheService()->getFsBackend()->listMultipartUpload(r);
        EXPECT_EQ(done->code, 0) << (done->message ? *done->message : "");
        return uploads.size();
    }

    std::shared_ptr<CacheWriteContext> writeContext(const std::string& key,
                                                    int32_t storageClass = 1) {
        auto c = std::make_shared<CacheWriteContext>(S("vnf://ns1/" + key), calls.header());
        c->inode = std::make_shared<InodeInfo>();
        c->inode->fileName = S("vnf://ns1/" + key);
        c->storageClass = storageClass;
        c->bufferSize = static_cast<int32_t>(kMiB);
        return c;
    }

    std::shared_ptr<CacheReadContext> readContext(const std::string& key, int64_t size,
                                                  const std::string& fileId = "f1") {
        auto i = std::make_shared<InodeInfo>();
        i->fileName = S("vnf://ns1/" + key);
        i->fileId = S(fileId);
        i->size = size;
        auto c =
            std::make_shared<CacheReadContext>(calls.main, S("/" + key), i, calls.header(), false);
        EXPECT_EQ(c->init(), 0);
        return c;
    }

    std::shared_ptr<BlockletWriterWriteCall> writeCall(const std::string& data) {
        auto call = std::make_shared<BlockletWriterWriteCall>(calls.main, S("ns1"), nullptr);
        auto request = std::make_shared<SimpleRequest>();
        callData.push_back(data);
        request->_buffer = callData.back().data();
        request->_bufferLength = callData.back().size();
        call->setClientRequest(request);
        return call;
    }
    std::shared_ptr<BlockletWriterFlushCall> flushCall() {
        auto call = std::make_shared<BlockletWriterFlushCall>(calls.main, S("ns1"), nullptr);
        call->setClientRequest(std::make_shared<SimpleRequest>());
        return call;
    }
    // A close call without a request header: registration takes the write context's.
    std::shared_ptr<BlockletWriterFinalizeCall> closeCall() {
        auto call = std::make_shared<BlockletWriterFinalizeCall>(calls.main, S("ns1"), nullptr);
        call->setClientRequest(std::make_shared<SimpleRequest>());
        return call;
    }
    static OutcomeOf outcomeOf(const std::shared_ptr<ClientCallBase>& call) {
        OutcomeOf r;
        r.completed = !call->_waiter.wait_for(std::chrono::milliseconds(1));
        const auto& request = call->getClientRequest();
        r.code = request->_errorCode;
        r.message = request->_errorMsg ? *request->_errorMsg : "";
        r.reply = request->_data ? *request->_data : "";
        return r;
    }

    // Writes `data` in pieces of at most `piece` bytes; the first failed call, or success.
    template <typename Writer>
    OutcomeOf writeAll(Writer& writer, const std::string& data, size_t piece = kMiB) {
        for (size_t at = 0; at < data.size(); at += piece) {
            auto call = writeCall(data.substr(at, std::min(piece, data.size() - at)));
            writer.write(call);
            auto r = outcomeOf(call);
            if (!r.completed || r.code != 0) return r;
        }
        return OutcomeOf{true, 0, "", ""};
    }

    // Regular files in the parts directory.
    std::vector<std::string> partFiles() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(partsDir, ec)) {
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Part files among them ("s3-write-...").
    std::vector<std::string> s3PartFiles() const {
        std::vector<std::string> out;
        for (const auto& name : partFiles()) {
            if (name.rfind("s3-write-", 0) == 0) out.push_back(name);
        }
        return out;
    }

    StreamRigOptions options;
    std::string bucket;
    CallRig calls;
    std::string endpoint;
    std::string partsDir;
    std::shared_ptr<LibS3Main> root;
    std::deque<std::string> callData;
};

// Replies of a scripted S3 peer.
inline s3test::Reply initiated(const std::string& uploadId = "UP1") {
    s3test::Reply r;
    r.body =
        "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
        "<UploadId>" +
        uploadId + "</UploadId></InitiateMultipartUploadResult>";
    r.headers = {{"Content-Type", "application/xml"}};
    return r;
}
inline s3test::Reply etagged(const std::string& etag = "\"e1\"") {
    s3test::Reply r;
    r.headers = {{"ETag", etag}, {"x-amz-request-id", "REQ-1"}};
    return r;
}
inline s3test::Reply completed() {
    s3test::Reply r;
    r.body =
        "<?xml version=\"1.0\"?><CompleteMultipartUploadResult><ETag>\"done\"</ETag>"
        "</CompleteMultipartUploadResult>";
    r.headers = {{"Content-Type", "application/xml"}, {"x-amz-request-id", "REQ-2"}};
    return r;
}
inline s3test::Reply failure(int status, const std::string& code) {
    s3test::Reply r;
    r.status = status;
    r.body = "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + code +
             " here</Message></Error>";
    r.headers = {{"Content-Type", "application/xml"}};
    return r;
}
inline s3test::Reply noContent() {
    s3test::Reply r;
    r.status = 204;
    return r;
}

// Requests of the journal with this method whose target holds `part`.
inline size_t countSeen(const std::vector<s3test::SeenRequest>& seen, const std::string& method,
                        const std::string& part = "") {
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& r) {
        return r.method == method && r.target.find(part) != std::string::npos;
    }));
}

}  // namespace kestrun::s3_stream_test
