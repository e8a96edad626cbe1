// Sequential write of one large file through the staged multipart writer to the local Qor store,
// beside one multipart upload of the same bytes by the SDK (parts sent one after the other on one
// thread, as qor-cli's mpu does), in MB/s. Not part of CI.
//
//   modes_qor_staged_writer_bench [MiB]   (default 1024)

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "common/dezev_credential_info.h"
#include "common/error_msg.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "modes/qor/cache_common_writer.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/qor_records.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

namespace pt = kestrun::protocol::type;
using Clock = std::chrono::steady_clock;
// 1048576 = 2^20, the size of each staged write and of the fill pattern.
constexpr size_t kMiB = 1048576;
// The size of each SDK part; only the last part can be shorter.
constexpr size_t kPart = 8 * kMiB;

double mbps(size_t bytes, Clock::duration took) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument parses as 0, which makes total 0, so nothing is written.
    const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const size_t total = mib * kMiB;
    // mkdtemp fills in the XXXXXX inside the string's own buffer, so dir ends up holding the
    // created path.
    std::string dir = (std::filesystem::temp_directory_path() / "staged-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 1;
    const std::string parts = dir + "/parts";
    // The staged writer's temporary part files go here, through client.temp-data-dirs below.
    mkdir(parts.c_str(), 0700);

    kestrun::testing::QorStoreServerOptions options;
    // The store keeps its data under the same temporary directory, which is removed at the end.
    options.root = dir + "/root";
    kestrun::testing::QorStoreServer server(options);
    // The key id and secret registered here are the ones both the writer's token and the SDK's op
    // context use.
    server.credentials().Put({"BENCH", "benchsecret", "", 0});
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "store: %s\n", error.c_str());
        return 1;
    }
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());

    auto runtime = std::make_shared<LibclientMain>(nullptr);
    runtime->getLibclientOptions()->loadConfig();
    // This JSON override is applied after loadConfig.
    runtime->getLibclientOptions()->loadExternalConf("{\"client.temp-data-dirs\": \"" + parts +
                                                     "\"}");
    runtime->setCacheService(std::make_shared<ClientBackendService>(runtime));
    // int64_t{2} << 30 is 2147483648 bytes (2 GiB).
    runtime->setBufferManager(std::make_shared<MemoryBufferManager>(int64_t{2} << 30, 0.9f));
    runtime->setNamespaceManager(std::make_shared<NamespaceManager>(runtime));
    auto root = std::make_shared<LibQorMain>();
    root->bind(runtime);

    std::string piece(kMiB, '\0');
    // The byte values vary: i = 0 gives 7, i = 1 gives 138, i = 2 gives 269, which stores as 13.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);

    // The staged writer: 1 MiB writes, parts uploaded in the background, close waits for all.
    // The request header names the store, the addressing and the keys, as the mount client's do.
    auto token = std::make_shared<pt::DezevCredentialTokenProto>();
    token->setAccessKeyId(S("BENCH"));
    token->setAccessKeySecret(S("benchsecret"));
    token->setSecurityToken(S(""));
    auto credential = std::make_shared<pt::DezevCredentialProto>();
    // The credential carries the token, which holds the key pair and an empty security token.
    credential->setUseToken(true);
    credential->setTokenData(token->encode());
    auto header = std::make_shared<pt::RequestHeaderProto>();
    header->setUser(S("bench"));
    header->setNsName(CACHE_MODE_NS_NAME);
    header->setCredentialsData(credential->encode());
    header->setQorEndpoint(S(endpoint));
    header->setUseSLD(true);
    const std::string fileUrl = "qor://bench/staged";
    // The writer's target URL; the inode carries the same name.
    auto context = std::make_shared<CacheWriteContext>(S(fileUrl), header);
    context->inode = std::make_shared<InodeInfo>();
    context->inode->fileName = S(fileUrl);
    CacheCommonWriter writer(root);
    // Timing starts before init, so the writer's setup is counted.
    auto start = Clock::now();
    if (writer.init(context, std::make_shared<HandleCtx>()) != 0) return 1;
    // total is always a whole number of MiB, so every write is one full piece; 1024 MiB takes 1024
    // writes.
    for (size_t done = 0; done < total; done += kMiB) {
        auto call = std::make_shared<BlockletWriterWriteCall>(runtime, CACHE_MODE_NS_NAME, nullptr);
        auto request = std::make_shared<SimpleRequest>();
        request->_buffer = piece.data();
        request->_bufferLength = piece.size();
        call->setClientRequest(request);
        writer.write(call);
        // write returns nothing, so a failure shows only in the request's error code and message.
        if (request->_errorCode != 0) {
            std::fprintf(stderr, "write: %s\n", request->_errorMsg->c_str());
            return 1;
        }
    }
    auto close = std::make_shared<BlockletWriterFinalizeCall>(runtime, CACHE_MODE_NS_NAME, nullptr);
    close->setClientRequest(std::make_shared<SimpleRequest>());
    writer.close(close);
    // The time is taken once close returns, so cleanUp is left out of the staged figure.
    const auto stagedTook = Clock::now() - start;
    writer.cleanUp();
    // The close result is checked only after cleanUp has run.
    if (close->getClientRequest()->_errorCode != 0) {
        std::fprintf(stderr, "close: %s\n", close->getClientRequest()->_errorMsg->c_str());
        return 1;
    }

    // One multipart upload by the SDK through the backend, part after part.
    auto opContext = std::make_shared<QorOpContext>(
        std::make_shared<DezevCredentialInfo>(S("BENCH"), S("benchsecret"), S("")));
    opContext->setEndpoint(S(endpoint));
    opContext->setUseSLD(true);
    auto backend = runtime->getCacheService()->getFsBackend();
    const StringPtr sdkUrl = S("qor://bench/sdk");
    std::string partData;
    // The 8 MiB part is eight copies of the piece, built before the clock starts.
    for (size_t i = 0; i < kPart / kMiB; ++i) partData += piece;
    start = Clock::now();
    StringPtr uploadId;
    auto init = std::make_shared<BeInitUploadRequest>();
    init->path = sdkUrl;
    // initUpload stores the new upload id through this pointer.
    init->uploadId = &uploadId;
    init->context = opContext;
    if (backend->initUpload(init)->code != 0) return 1;
    auto list = std::make_shared<QorPartInfoList>();
    // Part numbers start at 1. For 20 MiB the lengths are 8, 8 and 4 MiB; for 1024 MiB there are
    // 128 full parts.
    for (size_t done = 0, n = 1; done < total; done += kPart, ++n) {
        const size_t length = std::min(kPart, total - done);
        StringPtr etag;
        auto part = std::make_shared<BeUploadPartRequest>();
        part->path = sdkUrl;
        part->uploadId = uploadId;
        part->buffer = partData.data();
        part->size = static_cast<int64_t>(length);
        part->partNumber = static_cast<int32_t>(n);
        // The part's etag is written here and then recorded in the list with its number, for
        // completeUpload.
        part->etag = &etag;
        part->context = opContext;
        if (backend->uploadPart(part)->code != 0) return 1;
        auto info = std::make_shared<QorPartInfo>();
        info->setPartNum(static_cast<int32_t>(n));
        info->setPartEtag(etag);
        list->push_back(info);
    }
    QorPutResult result;
    auto complete = std::make_shared<BeCompleteUploadRequest>();
    complete->path = sdkUrl;
    complete->uploadId = uploadId;
    complete->parts = list;
    complete->result = &result;
    complete->context = opContext;
    if (backend->completeUpload(complete)->code != 0) return 1;
    const auto sdkTook = Clock::now() - start;

    // Labels are left-aligned in a 44-character column so the two rates line up.
    std::printf("%-44s %8.1f MB/s\n", ("staged writer, " + std::to_string(mib) + " MiB").c_str(),
                mbps(total, stagedTook));
    std::printf("%-44s %8.1f MB/s\n",
                ("SDK single multipart upload, " + std::to_string(mib) + " MiB").c_str(),
                mbps(total, sdkTook));
    // Root and runtime are released before the store stops. remove_all takes an error_code, so a
    // failed removal does not throw.
    root.reset();
    runtime.reset();
    server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
