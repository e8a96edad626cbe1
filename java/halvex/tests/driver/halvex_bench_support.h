#pragma once

// What the by-hand C++ figures of the bench scenarios share (halvex_qor_bench_natives.cpp,
// halvex_s3_bench_natives.cpp, halvex_vnf_bench_natives.cpp): the request table out of a Java
// buffer, running a call to its end, the status a create or open answers, and the timed write and
// read loops over a mode's backend writer and reader. A step that fails prints a line on stderr
// and the figure is -1.

#include <jni.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_call_base.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "java/halvex/tests/driver/halvex_driver_support.h"

namespace halvex_bench {

using halvex_driver::capacityBytes;

// Waits for `call` (already running); false with a line on stderr.
inline bool run(ClientCallBase& call, const char* what) {
    call._waiter.wait();
    const auto& request = call.getClientRequest();
    if (request->_errorCode == 0) return true;
    std::fprintf(stderr, "%s failed: %d %s\n", what, request->_errorCode,
                 request->_errorMsg ? request->_errorMsg->c_str() : "");
    return false;
}

// A request with only a header and a data buffer, as the stream natives make them.
inline std::shared_ptr<SimpleRequest> streamRequest(
    const ClientRequestBase::RequestHeaderPtr& header, char* data, uint64_t length) {
    auto request = std::make_shared<SimpleRequest>();
    request->_requestHeader = header;
    request->_buffer = data;
    request->_bufferLength = length;
    return request;
}

// Sends the table under `Call` (with `method` when not 0) and gives the file status it answers,
// or null. `request` keeps the request (its header and reply) and `call` the call, for as long as
// the caller reads or writes the file, as the stream natives' open keeps them.
template <typename Call, typename Proto>
std::shared_ptr<InodeInfo> statusOf(const std::shared_ptr<LibclientMain>& main,
                                    const std::shared_ptr<Proto>& table,
                                    std::shared_ptr<SimpleRequest>& request,
                                    std::shared_ptr<ClientCallBase>& call, const char* what,
                                    int32_t method = 0) {
    request = std::make_shared<SimpleRequest>(table);
    auto made = std::make_shared<Call>(main, request);
    call = made;
    if (method != 0) made->setMethodId(method);
    made->execute();
    if (!run(*made, what)) return nullptr;
    auto status = request->_data
                      ? kestrun::protocol::type::FileletStatusProto::fromData(request->_data)
                      : nullptr;
    return status ? InodeInfo::convertFrom(status) : nullptr;
}

inline double mbps(int64_t bytes, std::chrono::steady_clock::time_point start) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(bytes) / 1e6 / seconds;
}

// Opens `writer` over `context`, writes `total` bytes in writes of `block` bytes and finalizes;
// MB/s or -1.
template <typename Writer, typename Context>
double writeBlocks(const std::shared_ptr<LibclientMain>& main, Writer& writer,
                   const std::shared_ptr<Context>& context,
                   const ClientRequestBase::RequestHeaderPtr& header, int32_t block,
                   int64_t total) {
    if (writer.init(context, std::make_shared<HandleCtx>()) != 0) return -1;
    std::string data(static_cast<size_t>(block), 'w');
    const auto start = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < total; done += block) {
        auto request = streamRequest(header, data.data(),
                                     static_cast<uint64_t>(std::min<int64_t>(block, total - done)));
        auto call = std::make_shared<BlockletWriterWriteCall>(main, request);
        writer.write(call);
        if (!run(*call, "write")) return -1;
    }
    auto finalize =
        std::make_shared<BlockletWriterFinalizeCall>(main, streamRequest(header, nullptr, 0));
    writer.close(finalize);
    if (!run(*finalize, "finalize")) return -1;
    const double figure = mbps(total, start);
    writer.cleanUp();
    return figure;
}

// Opens `reader` over `context` and reads `total` bytes from the start in random reads of
// `block` bytes, each given `settings` when set; MB/s or -1.
template <typename Reader, typename Context>
double readBlocks(const std::shared_ptr<LibclientMain>& main, Reader& reader,
                  const std::shared_ptr<Context>& context,
                  const ClientRequestBase::RequestHeaderPtr& header, int32_t block, int64_t total,
                  const ObjectStoreRequestSettings* settings = nullptr) {
    if (reader.init(context, std::make_shared<HandleCtx>()) != 0) return -1;
    std::string into(static_cast<size_t>(block), '\0');
    const auto start = std::chrono::steady_clock::now();
    for (int64_t offset = 0; offset + block <= total; offset += block) {
        auto request = streamRequest(header, into.data(), static_cast<uint64_t>(block));
        auto call = std::make_shared<BlockletReaderReadCall>(main, request);
        call->offset = offset;
        call->length = block;
        call->randomRead = true;
        if (settings != nullptr) call->settings = *settings;
        call->destination = into.data();
        reader.randomRead(call);
        if (!run(*call, "read")) return -1;
    }
    const double figure = mbps(total - total % block, start);
    reader.close();
    return figure;
}

}  // namespace halvex_bench
