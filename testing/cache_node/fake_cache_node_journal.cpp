// FakeCacheNode::journal: the received calls with their request bodies decoded.

#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/cache_blocklet_batch_list_proto.h"
#include "common/generated/cache_blocklet_batch_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/short_circuit_read_blocklet_request_proto.h"
#include "common/generated/sts_add_blacklist_path_request_proto.h"
#include "common/generated/sts_batch_cache_filelet_request_proto.h"
#include "common/generated/sts_download_blocklet_request_proto.h"
#include "common/generated/sts_get_slicelet_request_proto.h"
#include "common/generated/sts_register_blocklets_request_proto.h"
#include "common/generated/sts_renew_read_lock_request_proto.h"
#include "common/generated/sts_short_circuit_read_request_proto.h"
#include "common/generated/sts_transmit_blocklet_request_proto.h"
#include "client/brpc_util.h"
#include "rpc/iobuf.h"
#include "testing/cache_node/fake_cache_node.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

namespace {

template <typename Proto>
void takeHeader(Proto& request, FakeNodeCall& out) {
    auto header = request.getRequestHeader();
    if (header && header->getNsName()) {
        out.nsName = *header->getNsName();
    }
}

// Fills only the fields that belong to the method. When the body does not parse, decoded stays
// false and the defaults remain (offset -1, no ids). Unknown methods keep only the method and call
// id.
void decodeBody(const ReceivedCall& call, FakeNodeCall& out) {
    const StringPtr body = S(call.body);
    switch (call.method) {
        case 3: {
            // Method 3's body is a transmit frame rather than a plain encoded request, so
            // parseTransmitBuf splits it into request and payload; the payload is not used here.
            rpc::IOBuf frame;
            frame.append(call.body);
            pt::StsTransmitBlockletRequestProtoPtr r;
            std::shared_ptr<rpc::IOBuf> payload;
            if (BrpcUtil::parseTransmitBuf(frame, r, payload) == 0 && r) {
                out.decoded = true;
                takeHeader(*r, out);
                if (r->getBlockletId()) {
                    out.ids.push_back(*r->getBlockletId());
                }
                // An absent path is recorded as "", the same as an empty one.
                out.path = r->getPath() ? *r->getPath() : "";
                out.offset = r->getOffset();
                out.length = r->getLength();
                out.flushedOnRead = r->getFlushedOnRead();
            }
            break;
        }
        // Methods 5 and 7 share one download request format.
        case 5:
        case 7:
            if (auto r = pt::StsDownloadBlockletRequestProto::fromData(body)) {
                out.decoded = true;
                takeHeader(*r, out);
                if (r->getBlockletId()) {
                    out.ids.push_back(*r->getBlockletId());
                }
                out.offset = r->getOffset();
                out.length = r->getLength();
            }
            break;
        case 8:
            // takeHeader is not called for method 8, so nsName stays empty.
            if (auto r = pt::StsGetSliceletRequestProto::fromData(body)) {
                out.decoded = true;
                out.path = r->getPath() ? *r->getPath() : "";
                out.offset = r->getOffset();
                out.length = r->getLength();
            }
            break;
        case 2009:
            if (auto r = pt::StsRegisterBlockletsRequestProto::fromData(body)) {
                out.decoded = true;
                takeHeader(*r, out);
                if (auto infos = r->getRegisterInfos()) {
                    out.path = infos->getPath() ? *infos->getPath() : "";
                    if (infos->getInfos()) {
                        for (const auto& i : *infos->getInfos()) {
                            // A missing id is recorded as "" so ids stay aligned by index with the
                            // registered infos.
                            out.ids.push_back(i->getBlockletId() ? *i->getBlockletId() : "");
                        }
                    }
                }
            }
            break;
        case 2010:
            if (auto r = pt::StsShortCircuitReadRequestProto::fromData(body)) {
                out.decoded = true;
                takeHeader(*r, out);
                if (r->getBlocklets()) {
                    for (const auto& b : *r->getBlocklets()) {
                        out.ids.push_back(b->getBlockletId() ? *b->getBlockletId() : "");
                    }
                }
            }
            break;
        case 2005:
            if (auto r = pt::StsRenewReadLockRequestProto::fromData(body)) {
                out.decoded = true;
                takeHeader(*r, out);
                if (r->getBlockletId()) {
                    out.ids.push_back(*r->getBlockletId());
                }
            }
            break;
        case 2012:
            if (auto r = pt::StsAddBlacklistPathRequestProto::fromData(body)) {
                out.decoded = true;
                takeHeader(*r, out);
                out.path = r->getPath() ? *r->getPath() : "";
            }
            break;
        case 2014:
            // ids lists the whole files first, then one file name per blocklet batch, in the same
            // order as the handler's items; missing names become "".
            if (auto r = pt::StsBatchCacheFileletRequestProto::fromData(body)) {
                out.decoded = true;
                takeHeader(*r, out);
                out.command = r->getCmd() ? *r->getCmd() : "";
                if (r->getFiles()) {
                    for (const auto& f : *r->getFiles()) {
                        auto inode = f ? f->getInode() : nullptr;
                        out.ids.push_back(inode && inode->getFileName() ? *inode->getFileName()
                                                                        : "");
                    }
                }
                // The batch list is read only when the data flag is set, as in the handler.
                auto batches = r->getBlockletBatchesData() ? r->getBlockletBatches() : nullptr;
                if (batches && batches->getBatches()) {
                    for (const auto& b : *batches->getBatches()) {
                        auto status = b ? b->getFileletStatus() : nullptr;
                        auto inode = status ? status->getInode() : nullptr;
                        out.ids.push_back(inode && inode->getFileName() ? *inode->getFileName()
                                                                        : "");
                    }
                }
            }
            break;
        default:
            break;
    }
}

}  // namespace

// Decodes from received() on every call with nothing cached, so later calls also include calls
// that arrived since.
std::vector<FakeNodeCall> FakeCacheNode::journal() const {
    std::vector<FakeNodeCall> out;
    for (const auto& call : received()) {
        FakeNodeCall c;
        c.method = call.method;
        c.callId = call.callId;
        decodeBody(call, c);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace kestrun::testing
