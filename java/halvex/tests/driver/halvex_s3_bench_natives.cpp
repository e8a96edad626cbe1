// By-hand figures, not a test: the S3 cache-mode writer and reader driven from C++ in the process
// of the "s3_bench" scenario, over the same root, peers and request tables as
// the natives beside them, so that the two sets of figures differ only by the binding. Each
// returns MB/s, or -1 (with a line on stderr) when a step failed.

#include <jni.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_call_base.h"
#include "client/libclient_read_context.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/halvex_reader_s3_impl.h"
#include "modes/s3/halvex_writer_s3_impl.h"
#include "modes/s3/lib_s3_main.h"

namespace s3b_pt = kestrun::protocol::type;
namespace s3b_mq = kestrun::modes::qor;
namespace s3b_ms3 = kestrun::modes::s3;

namespace halvex_s3_bench {

StringPtr s3BenchBytesOf(JNIEnv* env, jobject buffer) {
    auto* data = static_cast<const char*>(env->GetDirectBufferAddress(buffer));
    const jlong size = env->GetDirectBufferCapacity(buffer);
    if (data == nullptr || size <= 0) return nullptr;
    return std::make_shared<std::string>(data, static_cast<size_t>(size));
}

// Runs `call` (already given its request) and waits for it; false with a line on stderr.
bool s3BenchRun(ClientCallBase& call, const char* what) {
    call._waiter.wait();
    const auto& request = call.getClientRequest();
    if (request->_errorCode == 0) return true;
    std::fprintf(stderr, "%s failed: %d %s\n", what, request->_errorCode,
                 request->_errorMsg ? request->_errorMsg->c_str() : "");
    return false;
}

// A request with only a header and a data buffer, as the stream natives make them.
std::shared_ptr<SimpleRequest> s3BenchStreamRequest(const ClientRequestBase::RequestHeaderPtr& header,
                                                  char* data, uint64_t length) {
    auto request = std::make_shared<SimpleRequest>();
    request->_requestHeader = header;
    request->_buffer = data;
    request->_bufferLength = length;
    return request;
}

std::shared_ptr<InodeInfo> s3BenchInodeOf(const StringPtr& reply) {
    auto status = reply ? s3b_pt::FileletStatusProto::fromData(reply) : nullptr;
    return status ? InodeInfo::convertFrom(status) : nullptr;
}

double s3BenchMbps(int64_t bytes, std::chrono::steady_clock::time_point start) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(bytes) / 1e6 / seconds;
}

}  // namespace halvex_s3_bench

using namespace halvex_s3_bench;

// Creates the file of `createRequest` (a NssCacheFileletCreateRequest), writes `total` bytes in
// writes of `block` bytes and finalizes it.
extern "C" JNIEXPORT jdouble JNICALL Java_HalvexS3Driver_s3BenchCppWrite(JNIEnv* env, jclass,
                                                                           jobject createRequest,
                                                                           jint block,
                                                                           jlong total) {
    std::shared_ptr<LibS3Main> root = currentGlobalLibS3Main();
    auto table = s3b_pt::NssCacheFileletCreateRequestProto::fromData(s3BenchBytesOf(env, createRequest));
    if (!root || !table || block <= 0) return -1;
    auto main = root->getLibclientMain();
    auto created = std::make_shared<SimpleRequest>(table);
    auto create = std::make_shared<s3b_ms3::clS3CreateCall>(main, created);
    create->execute();
    if (!s3BenchRun(*create, "create")) return -1;
    auto inode = s3BenchInodeOf(created->_data);
    if (!inode) return -1;
    auto context = std::make_shared<CacheWriteContext>(inode->fileName, created->_requestHeader);
    context->inode = inode;
    context->bufferSize = table->getAttrInt5();
    context->storageClass = static_cast<int32_t>(table->getStorageClass());
    context->checksum = table->getChecksumType();
    context->flushInfo = table->getFlushInfo();
    auto writer = std::make_shared<s3b_ms3::HalvexWriterS3Impl>(root);
    if (writer->init(context, std::make_shared<HandleCtx>()) != 0) return -1;

    std::string data(static_cast<size_t>(block), 'w');
    const auto start = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < total; done += block) {
        auto request =
            s3BenchStreamRequest(created->_requestHeader, data.data(),
                               static_cast<uint64_t>(std::min<int64_t>(block, total - done)));
        auto call = std::make_shared<BlockletWriterWriteCall>(main, request);
        writer->write(call);
        if (!s3BenchRun(*call, "write")) return -1;
    }
    auto finalize = std::make_shared<BlockletWriterFinalizeCall>(
        main, s3BenchStreamRequest(created->_requestHeader, nullptr, 0));
    writer->close(finalize);
    if (!s3BenchRun(*finalize, "finalize")) return -1;
    const double mbps = s3BenchMbps(total, start);
    writer->cleanUp();
    return mbps;
}

// Opens the file of `openRequest` (a NssCacheFileletOpenRequest) and reads `total` bytes from its
// start in random reads of `block` bytes.
extern "C" JNIEXPORT jdouble JNICALL Java_HalvexS3Driver_s3BenchCppRead(JNIEnv* env, jclass,
                                                                          jobject openRequest,
                                                                          jint block, jlong total) {
    std::shared_ptr<LibS3Main> root = currentGlobalLibS3Main();
    auto table = s3b_pt::NssCacheFileletOpenRequestProto::fromData(s3BenchBytesOf(env, openRequest));
    if (!root || !table || block <= 0) return -1;
    auto main = root->getLibclientMain();
    auto opened = std::make_shared<SimpleRequest>(table);
    auto open = std::make_shared<s3b_ms3::clS3OpenObjectCall>(main, opened);
    open->setMethodId(s3b_mq::kNssCacheOpen);
    open->execute();
    if (!s3BenchRun(*open, "open")) return -1;
    auto inode = s3BenchInodeOf(opened->_data);
    if (!inode) return -1;
    auto context =
        std::make_shared<CacheReadContext>(main, inode->fileName, inode, opened->_requestHeader,
                                           table->getAttrFlag3(), table->getAttrInt4());
    auto reader = std::make_shared<s3b_ms3::HalvexReaderS3Impl>(root);
    if (reader->init(context, std::make_shared<HandleCtx>()) != 0) return -1;

    std::string into(static_cast<size_t>(block), '\0');
    const auto settings = ObjectStoreRequestSettings::fromHeader(opened->_requestHeader);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t offset = 0; offset + block <= total; offset += block) {
        auto request =
            s3BenchStreamRequest(opened->_requestHeader, into.data(), static_cast<uint64_t>(block));
        auto call = std::make_shared<BlockletReaderReadCall>(main, request);
        call->offset = offset;
        call->length = block;
        call->randomRead = true;
        call->settings = settings;
        call->destination = into.data();
        reader->randomRead(call);
        if (!s3BenchRun(*call, "read")) return -1;
    }
    const double mbps = s3BenchMbps(total - total % block, start);
    reader->close();
    return mbps;
}
