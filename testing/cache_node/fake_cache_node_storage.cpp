// Storage-service handlers of FakeCacheNode: connect and heartbeat, write directory, register,
// short-circuit read and the read locks, over the node's own partition.

#include "client/reading_slot.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"
#include "common/generated/nodelet_info_proto.h"
#include "common/generated/read_blocklet_lock_list_proto.h"
#include "common/generated/read_blocklet_lock_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/short_circuit_read_blocklet_reply_proto.h"
#include "common/generated/short_circuit_read_blocklet_request_proto.h"
#include "common/generated/sts_add_blacklist_path_request_proto.h"
#include "common/generated/sts_connect_reply_proto.h"
#include "common/generated/sts_connect_request_proto.h"
#include "common/generated/sts_dynamic_cache_request_proto.h"
#include "common/generated/sts_heartbeat_reply_proto.h"
#include "common/generated/sts_heartbeat_request_proto.h"
#include "common/generated/sts_register_blocklets_reply_proto.h"
#include "common/generated/sts_register_blocklets_request_proto.h"
#include "common/generated/sts_release_read_lock_request_proto.h"
#include "common/generated/sts_renew_read_lock_reply_proto.h"
#include "common/generated/sts_renew_read_lock_request_proto.h"
#include "common/generated/sts_short_circuit_read_reply_proto.h"
#include "common/generated/sts_short_circuit_read_request_proto.h"
#include "common/generated/sts_write_dir_reply_proto.h"
#include "common/generated/sts_write_dir_request_proto.h"
#include "testing/cache_node/fake_cache_node_state.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

namespace {

using Node = FakeCacheNode;

// Decodes the body as `Proto`; on failure `refusal` holds the outcome to answer with.
template <typename Proto>
std::shared_ptr<Proto> decodeWithHeader(const ReceivedCall& call, FakeOutcome& refusal) {
    // A null result means the body did not decode or verify; `refusal` is then set and each caller
    // returns it unchanged.
    auto proto = Proto::fromData(S(call.body));
    if (!proto) {
        refusal = FakeOutcome::failure(Node::kUndecodable, "request body does not verify");
        return nullptr;
    }
    // A decoded body still needs a header: the register handler later reads the namespace from it
    // without a null check.
    if (!proto->getRequestHeader()) {
        refusal = FakeOutcome::failure(Node::kNoHeader, "request without header");
        return nullptr;
    }
    return proto;
}

// The finished lock buffer of `slot`, its container path rewritten as the node's faults ask.
StringPtr lockOf(FakeCacheNode::State& st, const ReadingSlot& slot) {
    // The fault is copied under the state mutex so that the decode, rewrite and re-encode below
    // run without holding the lock.
    FakePathFault fault;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        fault = st.faults.lockPath;
    }
    // With no fault, or a slot without a path, the slot's own encoding is returned untouched;
    // otherwise it is decoded, its container path rewritten, and encoded again.
    if (fault == FakePathFault::None || !slot.getPath()) {
        return slot.encode();
    }
    auto proto = slot.toProto();
    proto->setContainerPath(S(st.rewritePath(*slot.getPath(), fault)));
    return S(*proto->encode());
}

// Copies each name into its own shared string, keeping the order; an empty vector gives an empty,
// non-null list.
StringPtrListPtr nodeList(const std::vector<std::string>& nodes) {
    auto list = std::make_shared<std::vector<std::shared_ptr<std::string>>>();
    for (const auto& n : nodes) {
        list->push_back(S(n));
    }
    return list;
}

}  // namespace

// Each handler captures raw pointers to `service` and `state`, so both must outlive every call the
// service dispatches. Every handler starts with `decodeWithHeader` and returns its refusal
// unchanged.
void installStorageHandlers(FakeService& service, FakeCacheNode::State& state) {
    FakeService* svc = &service;
    FakeCacheNode::State* st = &state;
    // Connect: answers with a nodelet whose storage id comes from the port (port 8010 gives
    // "node-8010") and whose transfer address is the service itself, plus the cluster view's
    // client id, start time and storage nodes.
    service.setHandler(1001, [svc](const ReceivedCall& call) {
        FakeOutcome refusal;
        if (!decodeWithHeader<pt::StsConnectRequestProto>(call, refusal)) {
            return refusal;
        }
        // The view is copied once, so every field of this reply comes from the same snapshot.
        const FakeClusterView view = svc->view();
        pt::StsConnectReplyProto reply;
        // The node is its own transfer address: a client connected to it reads its blocklets
        // by short circuit.
        pt::NodeletInfoProto nodelet;
        nodelet.setStorageId(S("node-" + std::to_string(svc->port())));
        nodelet.setTransferAddress(S(svc->address()));
        reply.setNodeletInfoData(nodelet.encode());
        reply.setClientId(view.clientId);
        reply.setStartTime(view.startTime);
        reply.setStorageNodes(nodeList(view.storageNodes));
        return FakeOutcome::reply(*reply.encode());
    });
    service.setHandler(1002, [svc](const ReceivedCall& call) {
        FakeOutcome refusal;
        if (!decodeWithHeader<pt::StsHeartbeatRequestProto>(call, refusal)) {
            return refusal;
        }
        const FakeClusterView view = svc->view();
        pt::StsHeartbeatReplyProto reply;
        reply.setStartTime(view.startTime);
        // An empty configuration leaves the field unset rather than sending an empty string.
        if (!view.configuration.empty()) {
            reply.setConfigurationData(S(view.configuration));
        }
        reply.setStorageNodes(nodeList(view.storageNodes));
        return FakeOutcome::reply(*reply.encode());
    });
    // Write directory: answers with the partition's tmp path, changed only by the `writeDir`
    // fault.
    service.setHandler(2011, [st](const ReceivedCall& call) {
        FakeOutcome refusal;
        if (!decodeWithHeader<pt::StsWriteDirRequestProto>(call, refusal)) {
            return refusal;
        }
        FakePathFault fault;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            fault = st->faults.writeDir;
        }
        pt::StsWriteDirReplyProto reply;
        std::string dir = *st->partition->getTmpPath();
        // For "/d/tmp" this gives "/d/tmp/../tmp", the same directory reached through a ".."
        // component. A path without '/' makes `rfind` return npos, and +1 wraps to 0, so "tmp"
        // becomes "tmp/../tmp".
        if (fault == FakePathFault::DotDot) {
            dir += "/../" + dir.substr(dir.rfind('/') + 1);
        } else if (fault == FakePathFault::Symlink) {
            // Any fault other than DotDot and Symlink leaves `dir` as the plain tmp path.
            dir = st->rewritePath(dir, fault);
        }
        reply.setWriteDir(S(dir));
        return FakeOutcome::reply(*reply.encode());
    });
    service.setHandler(2009, [st](const ReceivedCall& call) {
        FakeOutcome refusal;
        auto request = decodeWithHeader<pt::StsRegisterBlockletsRequestProto>(call, refusal);
        if (!request) {
            return refusal;
        }
        auto infos = request->getRegisterInfos();
        // A missing or empty list is refused before the partition is touched.
        if (!infos || !infos->getInfos() || infos->getInfos()->empty()) {
            return FakeOutcome::failure(Node::kBadRequest, "no blocklets to register");
        }
        // Every entry is checked before `registerBlocklets` runs. An entry without an id anywhere
        // in the list refuses the whole request, and nothing is registered.
        std::vector<std::pair<std::string, int64_t>> registered;
        for (const auto& info : *infos->getInfos()) {
            if (!info || !info->getBlockletId()) {
                return FakeOutcome::failure(Node::kBadRequest, "blocklet without id");
            }
            registered.emplace_back(*info->getBlockletId(), info->getSize());
        }
        StringPtr ns = request->getRequestHeader()->getNsName();
        // The partition refuses paths outside its tmp directory, links and bad ids.
        if (st->partition->registerBlocklets(ns ? ns : S(""), infos) != 0) {
            return FakeOutcome::failure(Node::kBadRequest, "registration refused");
        }
        pt::StsRegisterBlockletsReplyProto reply;
        // The reply carries the partition infos built from the (id, size) pairs, in request order.
        reply.setPartitionInfosData(S(st->partitionInfos(registered)));
        return FakeOutcome::reply(*reply.encode());
    });
    // Short-circuit read: a missing blocklet list gives an empty reply. Unknown blocklets are
    // skipped, so the reply can list fewer entries than the request.
    service.setHandler(2010, [st](const ReceivedCall& call) {
        FakeOutcome refusal;
        auto request = decodeWithHeader<pt::StsShortCircuitReadRequestProto>(call, refusal);
        if (!request) {
            return refusal;
        }
        auto out = std::make_shared<std::vector<pt::ShortCircuitReadBlockletReplyProtoPtr>>();
        if (request->getBlocklets()) {
            for (const auto& b : *request->getBlocklets()) {
                // An entry without an id fails the whole call, even after earlier entries were
                // found.
                if (!b || !b->getBlockletId()) {
                    return FakeOutcome::failure(Node::kBadRequest, "blocklet without id");
                }
                StringPtr thumbnail;
                auto slot = st->partition->getBlockletIndexing(b->getBlockletId(), thumbnail);
                if (!slot) {
                    continue;  // not held: omitted
                }
                auto entry = std::make_shared<pt::ShortCircuitReadBlockletReplyProto>();
                entry->setBlockletId(b->getBlockletId());
                // The lock goes through `lockOf`, so the `lockPath` fault also changes
                // short-circuit replies.
                entry->setReadLockData(lockOf(*st, *slot));
                // The thumbnail is always set, empty when the partition gave none.
                entry->setThumbnail(thumbnail ? thumbnail : S(""));
                out->push_back(entry);
            }
        }
        pt::StsShortCircuitReadReplyProto reply;
        reply.setBlocklets(out);
        return FakeOutcome::reply(*reply.encode());
    });
    // Renew: the new slot is looked up first, and only then is the client's old lock released. An
    // unknown blocklet therefore keeps the old lock and answers `kNotHeld`.
    service.setHandler(2005, [st](const ReceivedCall& call) {
        FakeOutcome refusal;
        auto request = decodeWithHeader<pt::StsRenewReadLockRequestProto>(call, refusal);
        if (!request) {
            return refusal;
        }
        if (!request->getBlockletId()) {
            return FakeOutcome::failure(Node::kBadRequest, "renewal without blocklet id");
        }
        auto slot = st->partition->getBlockletIndexing(request->getBlockletId());
        if (!slot) {
            return FakeOutcome::failure(Node::kNotHeld, "blocklet not held");
        }
        if (auto old = request->getReadLock()) {
            // The old lock bytes are wrapped in a ReadingSlot, because the partition releases by
            // slot.
            st->partition->releaseReadLock(std::make_shared<ReadingSlot>(old));
        }
        pt::StsRenewReadLockReplyProto reply;
        reply.setReadLockData(lockOf(*st, *slot));
        return FakeOutcome::reply(*reply.encode());
    });
    // Release: a present but empty lock list is accepted and releases nothing. The reply body is
    // always empty.
    service.setHandler(2004, [st](const ReceivedCall& call) {
        FakeOutcome refusal;
        auto request = decodeWithHeader<pt::StsReleaseReadLockRequestProto>(call, refusal);
        if (!request) {
            return refusal;
        }
        auto locks = request->getReadLocks();
        if (!locks || !locks->getLocks()) {
            return FakeOutcome::failure(Node::kBadRequest, "release without locks");
        }
        for (const auto& lock : *locks->getLocks()) {
            st->partition->releaseReadLock(std::make_shared<ReadingSlot>(lock));
        }
        return FakeOutcome::reply("");
    });
    // Recorded only (the journal keeps them); the client does not read these replies.
    service.setHandler(2012, [](const ReceivedCall& call) {
        FakeOutcome refusal;
        auto request = decodeWithHeader<pt::StsAddBlacklistPathRequestProto>(call, refusal);
        // Decoding is still checked, so an undecodable or headerless body gets the usual refusal
        // instead of an empty reply.
        return request ? FakeOutcome::reply("") : refusal;
    });
    service.setHandler(2015, [](const ReceivedCall& call) {
        FakeOutcome refusal;
        auto request = decodeWithHeader<pt::StsDynamicCacheRequestProto>(call, refusal);
        return request ? FakeOutcome::reply("") : refusal;
    });
}

}  // namespace kestrun::testing
