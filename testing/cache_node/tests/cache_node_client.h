/*
 * A minimal test client for a fake cache node. `connect` opens the channel and builds both stubs,
 * and it must succeed before any call. Storage calls use call ids counted from 1001; transfer
 * calls take a caller-chosen id, so several pieces and their close share one transfer. Every call
 * puts the body in the request attachment and returns the failure code and text with the response
 * attachment. The free helpers build the header, header-only bodies, transmit frames and seeded
 * byte patterns.
 */
#pragma once

// A plain client of a fake cache node for the tests: a real rpc::Channel with the storage and
// transfer stubs, request bodies built by the message wrappers.

#include <cstdint>
#include <memory>
#include <string>

#include "client/brpc_util.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_transmit_blocklet_request_proto.h"
#include "common/kestrun_retry_policy.h"
#include "common/proto/kestrun_rpc_storage.pb.h"
#include "common/proto/transfer_file.pb.h"
#include "common/string_ptr.h"
#include "rpc/channel.h"
#include "rpc/channel_options.h"
#include "rpc/controller.h"
#include "rpc/iobuf.h"

namespace kestrun::testing::cachetest {

namespace pt = kestrun::protocol::type;

// `code` 0 means success, with `text` empty; `body` is read from the response attachment either
// way.
struct Reply {
    int code = 0;
    std::string text;
    std::string body;
};

class NodeClient {
  public:
    bool connect(const std::string& address, int timeoutMs = 10000) {
        rpc::ChannelOptions opts;
        opts.protocol = "vaviz_std";
        // With no retries, each call reaches the node at most once, so a refused transmit piece is
        // never resent.
        opts.max_retry = 0;
        opts.timeout_ms = timeoutMs;
        opts.retry_policy = &policy_;
        channel_ = std::make_unique<rpc::Channel>();
        if (channel_->Init(address.c_str(), &opts) != 0) {
            return false;
        }
        storage_ = std::make_unique<dozurovera::StorageService_Stub>(channel_.get());
        transfer_ = std::make_unique<dozurovera::TransferService_Stub>(channel_.get());
        return true;
    }

    Reply storage(int32_t method, const std::string& body) {
        rpc::Controller cntl;
        dozurovera::StorageRequest request;
        dozurovera::StorageReply reply;
        request.set_method(static_cast<dozurovera::StorageMethod>(method));
        request.set_callid(++callId_);
        // The body travels in the attachment; the request message carries only the method and the
        // call id.
        cntl.request_attachment().append(body);
        storage_->storageRpcCall(&cntl, &request, &reply, nullptr);
        return result(cntl);
    }

    Reply transfer(int32_t method, const std::string& body, uint64_t callId) {
        rpc::Controller cntl;
        dozurovera::TransferRequest request;
        dozurovera::TransferReply reply;
        request.set_method(static_cast<dozurovera::TransferMethod>(method));
        request.set_callid(callId);
        cntl.request_attachment().append(body);
        transfer_->z4iTransferCall(&cntl, &request, &reply, nullptr);
        return result(cntl);
    }

  private:
    static Reply result(rpc::Controller& cntl) {
        Reply out;
        out.code = cntl.Failed() ? cntl.ErrorCode() : 0;
        out.text = cntl.Failed() ? cntl.ErrorText() : std::string();
        out.body = cntl.response_attachment().to_string();
        return out;
    }

    KestrunRetryPolicy policy_;
    std::unique_ptr<rpc::Channel> channel_;
    std::unique_ptr<dozurovera::StorageService_Stub> storage_;
    std::unique_ptr<dozurovera::TransferService_Stub> transfer_;
    // Pre-increment makes the first storage call use 1001.
    uint64_t callId_ = 1000;
};

inline StringPtr header(const std::string& ns = "ns1") {
    pt::RequestHeaderProto h;
    h.setUser(S(std::string("alice")));
    // The default namespace "ns1" matches the path that `transmitFrame` sets.
    h.setNsName(S(ns));
    return h.encode();
}

// A request of table `Proto` with only a header.
template <typename Proto>
std::string headerOnly() {
    Proto p;
    p.setRequestHeaderData(header());
    return *p.encode();
}

// One transmit frame: the piece's bytes, the request, the six-digit footer. `offset` is the
// piece's place in the file (low 32 bits).
inline std::string transmitFrame(const std::string& blockletId, int32_t offset,
                                 const std::string& bytes, bool flushedOnRead) {
    auto request = std::make_shared<pt::StsTransmitBlockletRequestProto>();
    request->setRequestHeaderData(header());
    request->setPath(S(std::string("vnf://ns1/f")));
    request->setBlockletId(S(blockletId));
    request->setOffset(offset);
    // The length equals the payload size, which the node checks exactly.
    request->setLength(static_cast<int32_t>(bytes.size()));
    request->setFlushedOnRead(flushedOnRead);
    rpc::IOBuf payload;
    payload.append(bytes);
    rpc::IOBuf out;
    BrpcUtil::generateTransmitBuf(request, payload, out);
    return out.to_string();
}

// Bytes only `seed` produces.
inline std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The seed is mixed once, then stepped as a linear congruential sequence. Each byte takes bits
    // 16 to 23 of the state, so equal seeds give equal bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace kestrun::testing::cachetest
