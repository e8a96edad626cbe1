// By-hand figures, not a test: the block-mode writer and reader driven from C++ in the process of
// the "vnf_bench" scenario, over the same root, peers and request tables as the natives beside
// them, so that the two sets of figures differ only by the binding. Each returns MB/s, or -1 (with
// a line on stderr) when a step failed.

#include <jni.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_call_base.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_open_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "modes/vnf/block_read_context.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/call/block/block_calls.h"
#include "modes/vnf/halvex_vnf_impl.h"
#include "modes/vnf/lib_vnf_main.h"

namespace {

namespace vb_pt = kestrun::protocol::type;
namespace vb_vnf = kestrun::modes::vnf;

StringPtr vnfBenchBytes(JNIEnv* env, jobject buffer) {
    auto* data = static_cast<const char*>(env->GetDirectBufferAddress(buffer));
    const jlong size = env->GetDirectBufferCapacity(buffer);
    if (data == nullptr || size <= 0) return nullptr;
    return std::make_shared<std::string>(data, static_cast<size_t>(size));
}

bool vnfBenchRun(ClientCallBase& call, const char* what) {
    call._waiter.wait();
    const auto& request = call.getClientRequest();
    if (request->_errorCode == 0) return true;
    std::fprintf(stderr, "%s failed: %d %s\n", what, request->_errorCode,
                 request->_errorMsg ? request->_errorMsg->c_str() : "");
    return false;
}

std::shared_ptr<SimpleRequest> vnfBenchRequest(const ClientRequestBase::RequestHeaderPtr& header,
                                               char* data, uint64_t length) {
    auto request = std::make_shared<SimpleRequest>();
    request->_requestHeader = header;
    request->_buffer = data;
    request->_bufferLength = length;
    return request;
}

// Sends the table's bytes under the call's method; the status the reply carries, or null.
template <typename Call, typename Proto>
std::shared_ptr<InodeInfo> vnfBenchStatus(const std::shared_ptr<LibclientMain>& main,
                                          const std::shared_ptr<Proto>& table,
                                          std::shared_ptr<SimpleRequest>& request,
                                          const char* what) {
    request = std::make_shared<SimpleRequest>(table);
    auto call = std::make_shared<Call>(main, request);
    call->execute();
    if (!vnfBenchRun(*call, what)) return nullptr;
    auto status = request->_data ? vb_pt::FileletStatusProto::fromData(request->_data) : nullptr;
    return status ? InodeInfo::convertFrom(status) : nullptr;
}

double vnfBenchMbps(int64_t bytes, std::chrono::steady_clock::time_point start) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(bytes) / 1e6 / seconds;
}

}  // namespace

// Creates the file of `createRequest` (a NssFileletCreateRequest), writes `total` bytes in writes
// of `block` bytes and finalizes it.
extern "C" JNIEXPORT jdouble JNICALL Java_HalvexVnfDriver_vnfBenchCppWrite(JNIEnv* env, jclass,
                                                                           jobject createRequest,
                                                                           jint block,
                                                                           jlong total) {
    std::shared_ptr<LibVnfMain> root = vb_vnf::obtainLibVnfMain();
    auto table = vb_pt::NssFileletCreateRequestProto::fromData(vnfBenchBytes(env, createRequest));
    if (!root || !table || block <= 0) return -1;
    auto main = root->getLibclientMain();
    std::shared_ptr<SimpleRequest> created;
    auto inode = vnfBenchStatus<vb_vnf::clBlockCreateFileletCall>(main, table, created, "create");
    if (!inode) return -1;
    auto context =
        std::make_shared<BlockWriteContext>(inode->fileName, created->_requestHeader, inode);
    context->bufferSize = table->getAttrInt4();
    auto writer = std::make_shared<HalvexWriterVnfImpl>(root);
    if (writer->init(context, std::make_shared<HandleCtx>()) != 0) return -1;

    std::string data(static_cast<size_t>(block), 'w');
    const auto start = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < total; done += block) {
        auto request =
            vnfBenchRequest(created->_requestHeader, data.data(),
                            static_cast<uint64_t>(std::min<int64_t>(block, total - done)));
        auto call = std::make_shared<BlockletWriterWriteCall>(main, request);
        writer->write(call);
        if (!vnfBenchRun(*call, "write")) return -1;
    }
    auto finalize = std::make_shared<BlockletWriterFinalizeCall>(
        main, vnfBenchRequest(created->_requestHeader, nullptr, 0));
    writer->close(finalize);
    if (!vnfBenchRun(*finalize, "finalize")) return -1;
    const double mbps = vnfBenchMbps(total, start);
    writer->cleanUp();
    return mbps;
}

// Opens the file of `openRequest` (a NssFileletOpenRequest) and reads `total` bytes from its
// start in positional reads of `block` bytes.
extern "C" JNIEXPORT jdouble JNICALL Java_HalvexVnfDriver_vnfBenchCppRead(JNIEnv* env, jclass,
                                                                          jobject openRequest,
                                                                          jint block, jlong total) {
    std::shared_ptr<LibVnfMain> root = vb_vnf::obtainLibVnfMain();
    auto table = vb_pt::NssFileletOpenRequestProto::fromData(vnfBenchBytes(env, openRequest));
    if (!root || !table || block <= 0) return -1;
    auto main = root->getLibclientMain();
    std::shared_ptr<SimpleRequest> opened;
    auto inode = vnfBenchStatus<vb_vnf::clBlockOpenFileletCall>(main, table, opened, "open");
    if (!inode) return -1;
    auto context =
        std::make_shared<BlockReadContext>(root, inode->fileName, inode, table->getAttrFlag2(),
                                           table->getAttrFlag3(), false, opened->_requestHeader);
    context->readBufferSize = table->getAttrInt6();
    auto reader = std::make_shared<HalvexReaderVnfImpl>(root);
    if (reader->init(context, std::make_shared<HandleCtx>()) != 0) return -1;

    std::string into(static_cast<size_t>(block), '\0');
    const auto start = std::chrono::steady_clock::now();
    for (int64_t offset = 0; offset + block <= total; offset += block) {
        auto request =
            vnfBenchRequest(opened->_requestHeader, into.data(), static_cast<uint64_t>(block));
        auto call = std::make_shared<BlockletReaderReadCall>(main, request);
        call->offset = offset;
        call->length = block;
        call->randomRead = true;
        call->destination = into.data();
        reader->randomRead(call);
        if (!vnfBenchRun(*call, "read")) return -1;
    }
    const double mbps = vnfBenchMbps(total - total % block, start);
    reader->close();
    return mbps;
}
