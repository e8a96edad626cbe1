// Transfer-service handlers of FakeCacheNode: transmit pieces into a tmp container per call id
// (3), register it on close (4), serve ranges of held blocklets (5, 7) and seeded slicelets (8).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "client/brpc_util.h"
#include "client/reading_slot.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_close_transmit_request_proto.h"
#include "common/generated/sts_download_blocklet_request_proto.h"
#include "common/generated/sts_get_slicelet_request_proto.h"
#include "common/generated/sts_transmit_blocklet_request_proto.h"
#include "rpc/iobuf.h"
#include "testing/cache_node/fake_cache_node_state.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

namespace {

using Node = FakeCacheNode;

// The id must end in "-N" with something before the dash. "r-0" passes; "-0" fails because its
// last '-' is at 0; "r" fails because it has no dash; "a/b-1" and "a..b-1" fail on their
// characters.
bool validBlockletName(const std::string& id) {
    return !id.empty() && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos && id.find("..") == std::string::npos &&
           id.rfind('-') != std::string::npos && id.rfind('-') > 0;
}

// The bytes [offset, offset + length) of a whole of `size` bytes; -1 offset or length mean "from
// the start" and "to the end". False for a range outside the whole.
bool resolveRange(int64_t size, int64_t& offset, int64_t& length) {
    // With size 10: (-1, -1) becomes (0, 10); (4, 6) is accepted; (4, 7) is refused; (10, -1)
    // becomes the empty range (10, 0); an offset of 11 is refused.
    if (offset < 0) {
        offset = 0;
    }
    if (offset > size) {
        return false;
    }
    if (length < 0) {
        length = size - offset;
    }
    return length <= size - offset;
}

// Each transfer is keyed by the call id. Its first piece creates the tmp container, and later
// pieces append to the current blocklet or start a new one.
FakeOutcome transmitPiece(FakeCacheNode::State& st, const ReceivedCall& call) {
    rpc::IOBuf frame;
    frame.append(call.body);
    pt::StsTransmitBlockletRequestProtoPtr request;
    std::shared_ptr<rpc::IOBuf> payload;
    // Either a non-zero parse result or a null request counts as undecodable.
    if (BrpcUtil::parseTransmitBuf(frame, request, payload) != 0 || !request) {
        return FakeOutcome::failure(Node::kUndecodable, "transmit frame does not parse");
    }
    auto header = request->getRequestHeader();
    if (!header) {
        return FakeOutcome::failure(Node::kNoHeader, "request without header");
    }
    if (!call.hasCallId) {
        return FakeOutcome::failure(Node::kBadRequest, "transmit without call id");
    }
    const StringPtr& id = request->getBlockletId();
    if (!id || !validBlockletName(*id)) {
        return FakeOutcome::failure(Node::kBadRequest, "bad blocklet id");
    }
    const std::string bytes = payload->to_string();
    // The declared length must equal the attached payload size exactly; a negative length is
    // refused before the cast.
    if (request->getLength() < 0 || static_cast<size_t>(request->getLength()) != bytes.size()) {
        return FakeOutcome::failure(Node::kBadRequest, "piece length differs from its bytes");
    }

    // The mutex is held for the rest of the call, file write included. Idle transfers are dropped
    // first, so they do not count toward `maxTransfers`.
    std::lock_guard<std::mutex> lock(st.mutex);
    st.dropIdleLocked();
    auto it = st.transmits.find(call.callId);
    if (it == st.transmits.end()) {
        // Refusals before the emplace leave no state behind; a failed open creates no entry.
        if (st.transmits.size() >= st.options.maxTransfers) {
            return FakeOutcome::failure(Node::kBadRequest, "too many open transfers");
        }
        FakeTransmit t;
        t.path = st.newTmpPath();
        // O_EXCL and O_NOFOLLOW make the open fail if the path already exists or is a link. The
        // file is readable and writable only by its owner.
        t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (t.fd < 0) {
            return FakeOutcome::failure(Node::kBadRequest, "cannot create tmp container");
        }
        StringPtr ns = header->getNsName();
        // The namespace comes from the first piece's header only; later pieces cannot change it.
        t.nsName = ns ? *ns : "";
        it = st.transmits.emplace(call.callId, std::move(t)).first;
    }
    FakeTransmit& t = it->second;
    t.lastUsed = std::chrono::steady_clock::now();
    // After the entry exists, every refusal goes through `fail`, which discards the container and
    // erases the transfer. A single bad piece therefore ends the whole call id.
    auto fail = [&](const char* text) {
        FakeCacheNode::State::discard(t);
        st.transmits.erase(it);
        return FakeOutcome::failure(Node::kBadRequest, text);
    };
    // A piece of another blocklet ends the one being received.
    if (!t.currentId.empty() && t.currentId != *id) {
        t.endCurrent();
    }
    if (t.currentId.empty()) {
        // At most 63 finished blocklets may precede a new one, and an id already finished in this
        // container is refused.
        if (t.done.size() >= 63) {
            return fail("too many blocklets in one container");
        }
        for (const auto& b : t.done) {
            if (b.id == *id) {
                return fail("blocklet sent twice");
            }
        }
        t.currentId = *id;
        t.currentSize = 0;
        t.currentThumbnail.clear();
    }
    // The offset is the piece's place in the file (blocklet index x 8 MiB + its place in the
    // blocklet), as its low 32 bits.
    const int64_t index = std::strtoll(id->c_str() + id->rfind('-') + 1, nullptr, 10);
    // Example: for "r-1" with 100000 bytes already received, expected is kFakeSlotSize + 100000,
    // truncated to 32 bits. Both sides are compared as uint32, so large indexes wrap alike.
    const auto expected = static_cast<uint32_t>(static_cast<uint64_t>(index) * kFakeSlotSize +
                                                static_cast<uint64_t>(t.currentSize));
    if (static_cast<uint32_t>(request->getOffset()) != expected) {
        return fail("piece offset is not where the blocklet ends");
    }
    if (t.currentSize + static_cast<int64_t>(bytes.size()) > kFakeSlotSize) {
        return fail("blocklet longer than a slot");
    }
    // The position comes from arrival order, not from the id's index. The container packs
    // blocklets slot by slot, so a second blocklet "r-5" starts at kFakeSlotSize.
    const off_t at = static_cast<off_t>(t.done.size()) * kFakeSlotSize + t.currentSize;
    // An empty piece skips the write but has still passed the offset check.
    if (!bytes.empty() &&
        ::pwrite(t.fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size())) {
        return fail("write to tmp container failed");
    }
    // The thumbnail collects the first kFakeThumbnailBytes across pieces; later pieces add nothing
    // once it is full.
    if (t.currentThumbnail.size() < kFakeThumbnailBytes) {
        t.currentThumbnail += bytes.substr(0, kFakeThumbnailBytes - t.currentThumbnail.size());
    }
    t.currentSize += static_cast<int64_t>(bytes.size());
    return FakeOutcome::reply("");
}

// The transfer is moved out and erased under the lock; ending and registering it then run without
// the mutex.
FakeOutcome closeTransmit(FakeCacheNode::State& st, const ReceivedCall& call) {
    auto request = pt::StsCloseTransmitRequestProto::fromData(S(call.body));
    if (!request) {
        return FakeOutcome::failure(Node::kUndecodable, "request body does not verify");
    }
    if (!request->getRequestHeader()) {
        return FakeOutcome::failure(Node::kNoHeader, "request without header");
    }
    FakeTransmit t;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        // A close without a call id is treated as an unknown transfer.
        auto it = call.hasCallId ? st.transmits.find(call.callId) : st.transmits.end();
        if (it == st.transmits.end()) {
            return FakeOutcome::failure(Node::kBadRequest, "close of an unknown transfer");
        }
        t = std::move(it->second);
        st.transmits.erase(it);
    }
    // The blocklet being received ends with the stream.
    t.endCurrent();
    int32_t code = 0;
    // `registerTransmit` reports failure through `code`. On success the reply body is the infos
    // string it returns.
    std::string infos = st.registerTransmit(t, code);
    if (code != 0) {
        return FakeOutcome::failure(Node::kBadRequest, "registration refused");
    }
    return FakeOutcome::reply(infos);
}

// Download: once the slot is found, it is released on every path below, and the configured delay
// is applied to failures as well as data.
FakeOutcome download(FakeCacheNode::State& st, const ReceivedCall& call) {
    auto request = pt::StsDownloadBlockletRequestProto::fromData(S(call.body));
    if (!request) {
        return FakeOutcome::failure(Node::kUndecodable, "request body does not verify");
    }
    if (!request->getRequestHeader()) {
        return FakeOutcome::failure(Node::kNoHeader, "request without header");
    }
    if (!request->getBlockletId()) {
        return FakeOutcome::failure(Node::kBadRequest, "download without blocklet id");
    }
    auto slot = st.partition->getBlockletIndexing(request->getBlockletId());
    if (!slot) {
        return FakeOutcome::failure(Node::kNotHeld, "blocklet not held");
    }
    int64_t offset = request->getOffset();
    int64_t length = request->getLength();
    FakeOutcome out;
    if (!resolveRange(slot->getSize(), offset, length)) {
        out = FakeOutcome::failure(Node::kBadRequest, "range outside the blocklet");
    } else {
        // The buffer is exactly `length` bytes. A failed open or a short read gives `kNotHeld`,
        // not partial data.
        std::string bytes(static_cast<size_t>(length), '\0');
        int fd = ::open(slot->getPath()->c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), bytes.size(),
                                             static_cast<off_t>(slot->getOffset() + offset));
        if (fd >= 0) {
            ::close(fd);
        }
        out = got == static_cast<ssize_t>(bytes.size())
                  ? FakeOutcome::reply(std::move(bytes))
                  : FakeOutcome::failure(Node::kNotHeld, "container read failed");
    }
    // Releasing here covers both the range refusal and the read outcome.
    st.partition->releaseReadLock(slot);
    out.delayMs = st.options.downloadDelayMs;
    return out;
}

FakeOutcome slicelet(FakeCacheNode::State& st, const ReceivedCall& call) {
    auto request = pt::StsGetSliceletRequestProto::fromData(S(call.body));
    if (!request) {
        return FakeOutcome::failure(Node::kUndecodable, "request body does not verify");
    }
    if (!request->getPath()) {
        return FakeOutcome::failure(Node::kBadRequest, "slicelet without name");
    }
    // A file without etag asks without one: it matches a slicelet seeded with the empty etag.
    const std::string etag = request->getEtag() ? *request->getEtag() : std::string();
    std::lock_guard<std::mutex> lock(st.mutex);
    // Slicelets are keyed by path, a newline, and the etag.
    auto it = st.slicelets.find(*request->getPath() + "\n" + etag);
    if (it == st.slicelets.end()) {
        return FakeOutcome::failure(Node::kNotHeld, "slicelet not held");
    }
    int64_t offset = request->getOffset();
    int64_t length = request->getLength();
    // Unlike downloads, a negative offset or length is refused here, so -1 never means "whole
    // slicelet".
    if (offset < 0 || length < 0 || !resolveRange(static_cast<int64_t>(it->second.size()),
                                                  offset, length)) {
        return FakeOutcome::failure(Node::kBadRequest, "range outside the slicelet");
    }
    return FakeOutcome::reply(it->second.substr(static_cast<size_t>(offset),
                                                static_cast<size_t>(length)));
}

}  // namespace

// Methods 5 and 7 share one handler and differ only in the method number.
void installTransferHandlers(FakeService& service, FakeCacheNode::State& state) {
    FakeCacheNode::State* st = &state;
    service.setHandler(3, [st](const ReceivedCall& call) { return transmitPiece(*st, call); });
    service.setHandler(4, [st](const ReceivedCall& call) { return closeTransmit(*st, call); });
    service.setHandler(5, [st](const ReceivedCall& call) { return download(*st, call); });
    service.setHandler(7, [st](const ReceivedCall& call) { return download(*st, call); });
    // Downloads keep no state between calls, so closing one only needs recording.
    service.setHandler(6, [](const ReceivedCall&) { return FakeOutcome::reply(""); });
    service.setHandler(8, [st](const ReceivedCall& call) { return slicelet(*st, call); });
}

}  // namespace kestrun::testing
