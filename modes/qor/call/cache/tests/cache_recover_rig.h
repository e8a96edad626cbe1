#pragma once

// Helpers of the recover-call tests: a CallRig whose runtime can run the recoverable writer
// (temporary data directories, buffer quota), a staged writer that writes and flushes a file
// without closing it, builders of recover requests, and the staging keys left in the store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/blocklet_stream_calls.h"
#include "client/crc64.h"
#include "client/memory_buffer_manager.h"
#include "common/generated/clt_recover_reply_proto.h"
#include "common/generated/clt_recover_request_proto.h"
#include "common/generated/flush_info_proto.h"
#include "common/generated/recover_info_list_proto.h"
#include "common/generated/recover_info_proto.h"
#include "common/inode_info.h"
#include "modes/qor/cache_recoverable_writer.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/call/cache/cache_recover_call.h"
#include "modes/qor/call/cache/tests/cache_admin_rig.h"

namespace kestrun::testing {

constexpr size_t kRecoverMiB = 1048576;

// Seeded bytes.
inline std::string seededBytes(size_t length, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(length, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

inline std::string crcText(const std::string& data) {
    return std::to_string(CRC64::CalcCRC(0, data.data(), data.size()));
}

// Makes `rig`'s runtime able to run the writers: part files under the rig's folder and a quota.
inline void enableWriters(CallRig& rig) {
    auto options = rig.main->getLibclientOptions();
    const std::string parts = rig.dir / "parts";
    std::filesystem::create_directories(parts);
    options->loadExternalConf("{\"client.temp-data-dirs\": \"" + parts +
                              "\", \"client.qor.upload.thread.concurrency\": \"4\"}");
    rig.main->setBufferManager(std::make_shared<MemoryBufferManager>(int64_t{1} << 30, 0.9f));
}

// A recoverable writer of one file, written in pieces of at most 1 MiB and flushed on demand.
class StagedFile {
  public:
    StagedFile(CallRig& rig, const std::string& key, const std::string& stagingDir = "/stage")
        : rig(rig), writer(rig.root) {
        auto context =
            std::make_shared<CacheWriteContext>(S("qor://bkt/prefix/" + key), rig.header());
        context->inode = std::make_shared<InodeInfo>();
        context->inode->fileName = context->path;
        auto info = std::make_shared<pt::FlushInfoProto>();
        info->setFlushEnabled(true);
        info->setStagingPath(S(stagingDir));
        context->flushInfo = info;
        EXPECT_EQ(writer.init(context, std::make_shared<HandleCtx>()), 0);
    }

    // 0, or the first failed call's code.
    int32_t write(const std::string& data) {
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min(kRecoverMiB, data.size() - at);
            kept.push_back(data.substr(at, n));
            auto call = std::make_shared<BlockletWriterWriteCall>(rig.main, S("ns1"), nullptr);
            auto request = std::make_shared<SimpleRequest>();
            request->_buffer = kept.back().data();
            request->_bufferLength = kept.back().size();
            call->setClientRequest(request);
            writer.write(call);
            if (call->getClientRequest()->_errorCode != 0)
                return call->getClientRequest()->_errorCode;
            at += n;
        }
        return 0;
    }

    int32_t flush() {
        auto call = std::make_shared<BlockletWriterFlushCall>(rig.main, S("ns1"), nullptr);
        call->setClientRequest(std::make_shared<SimpleRequest>());
        call->settings.useSLD = true;
        call->settings.retryCount = 1;
        writer.flush(call);
        return call->getClientRequest()->_errorCode;
    }

    // The close of a file whose request carries the caller's header.
    std::shared_ptr<ClientCallBase> close() {
        auto call = std::make_shared<BlockletWriterFinalizeCall>(rig.main, S("ns1"), nullptr);
        auto request = std::make_shared<SimpleRequest>();
        request->_requestHeader = rig.header();
        call->setClientRequest(request);
        writer.close(call);
        return call;
    }

    CallRig& rig;
    CacheRecoverableWriter writer;
    std::deque<std::string> kept;
};

inline std::shared_ptr<RecordingRequest> recoverRequest(
    CallRig& rig, const std::string& path, bool recursive = false,
    const std::string& stagingDir = "/stage", bool enabled = true,
    std::shared_ptr<pt::RequestHeaderProto> header = nullptr) {
    auto message = std::make_shared<pt::CltRecoverRequestProto>();
    if (!path.empty()) message->setPath(S(path));
    message->setRecursive(recursive);
    auto info = std::make_shared<pt::FlushInfoProto>();
    info->setFlushEnabled(enabled);
    info->setStagingPath(S(stagingDir));
    message->setFlushInfoData(info->encode());
    return CallRig::request(message, header ? header : rig.header());
}

inline std::shared_ptr<clCacheRecoverCall> recover(CallRig& rig, const std::string& path,
                                                   bool recursive = false,
                                                   const std::string& stagingDir = "/stage") {
    return runAdmin<clCacheRecoverCall>(rig, recoverRequest(rig, path, recursive, stagingDir));
}

// The whole object below "prefix/", read from the store's files; "<missing>" when absent.
inline std::string objectBytes(CallRig& rig, const std::string& key) {
    ObjectMeta meta;
    UniqueFd fd;
    if (!rig.store->store().Open("bkt", "prefix/" + key, &meta, &fd).ok()) return "<missing>";
    std::string out(static_cast<size_t>(meta.size), '\0');
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done, done);
        if (n <= 0) return "<read failed>";
        done += static_cast<size_t>(n);
    }
    return out;
}

struct Recorded {
    std::string path;
    std::string checksum;
};

// The files a successful recovery recorded.
inline std::vector<Recorded> recordedOf(const std::shared_ptr<ClientCallBase>& call) {
    std::vector<Recorded> out;
    auto reply = pt::CltRecoverReplyProto::fromData(CallRig::data(call));
    EXPECT_TRUE(reply) << "no reply";
    auto list = reply ? reply->getRecoverInfoList() : nullptr;
    EXPECT_TRUE(list) << "no list";
    auto infos = list ? list->getRecoverInfos() : nullptr;
    if (!infos) return out;
    for (const auto& info : *infos) {
        out.push_back({info->getPath() ? *info->getPath() : "",
                       info->getChecksum() ? *info->getChecksum() : ""});
    }
    return out;
}

// Keys of the bucket starting with `below` (the staging folders lie outside "prefix/").
inline std::vector<std::string> keysBelow(CallRig& rig, const std::string& below) {
    std::vector<std::string> keys;
    ListRequest request;
    request.prefix = below;
    request.max_keys = 100000;
    ListResult listed;
    rig.store->store().List("bkt", request, &listed);
    for (const auto& meta : listed.objects) keys.push_back(meta.key);
    return keys;
}

}  // namespace kestrun::testing
