// The depth-first listing walk of an HDFS-mode directory tree.

#include "modes/hdfs/stream/hdfs_list_files_iterator.h"

#include <stdexcept>

#include "client/client_call_base.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "modes/qor/depth_first_listing.h"

namespace kestrun::modes::hdfs {

namespace pt = kestrun::protocol::type;
using kestrun::modes::qor::clCacheCallCommon;
using kestrun::modes::qor::clCacheListFileletCall;

namespace {

// Masks user info in URLs before logging, and shows null as "<null>".
std::string shownPath(const StringPtr& s) {
    return s ? maskUrlUserInfo(*s) : std::string("<null>");
}

// The `files` of an encoded FileletStatusList; false when it does not decode.
bool takeListing(const StringPtr& data, HdfsListFilesIterator::EntryList& entries) {
    // Fails on null data or data that does not decode. A decoded list with no files returns true
    // and leaves `entries` untouched.
    auto list = data ? pt::FileletStatusListProto::fromData(data) : nullptr;
    if (!list) return false;
    if (const auto& files = list->getFiles()) entries.assign(files->begin(), files->end());
    return true;
}

}  // namespace

// Holds what every listing request needs (the header, the root and the choice of source) together
// with the walk's state across `nextBatch` calls.
class HdfsListFilesIterator::Impl {
  public:
    Impl(std::shared_ptr<LibHdfsMain> root, StringPtr path, RequestHeaderPtr requestHeader,
         bool nss)
        : header(std::move(requestHeader)),
          main(std::move(root)),
          fromNamespaceService(nss),
          walk(std::move(path)) {}

    int listPath(const StringPtr& dir, EntryList& entries) {
        KVLOG(99) << "Start to list path " << shownPath(dir);
        // A missing root, header or directory fails before any request is sent.
        if (!main || !header || !dir) {
            KLOG(WARNING) << "clHdfsListFileCall failed";
            return -1;
        }
        auto message = std::make_shared<pt::CltListRequestProto>();
        // Every request carries the same encoded header.
        message->setRequestHeaderData(header->encode());
        message->setPath(dir);
        // Each call lists one directory only; the depth-first walk does the descending itself.
        message->setRecursive(false);
        message->setSummary(false);
        auto call =
            std::make_shared<clHdfsListFileCall>(main, std::make_shared<SimpleRequest>(message));
        // Blocks until the call has finished, so `entries` is filled before the return.
        auto done = clCacheCallCommon::runAndWait(call);
        const auto& request = done->getClientRequest();
        // A call error and an undecodable reply both yield -1.
        if (request->_errorCode != 0 || !takeListing(request->_data, entries)) {
            KLOG(WARNING) << "clHdfsListFileCall failed";
            return -1;
        }
        return 0;
    }

    int listPathFromNss(const StringPtr& dir, EntryList& entries) {
        KVLOG(99) << "Start to list path " << shownPath(dir) << " from namespace service";
        // Listing from the namespace service goes through the runtime, whereas `listPath` passes
        // the root itself.
        auto runtime = main ? main->getLibclientMain() : nullptr;
        int code = -1;
        if (runtime && header && dir) {
            auto message = std::make_shared<pt::NssFileletListRequestProto>();
            message->setRequestHeaderData(header->encode());
            message->setPath(dir);
            message->setRecursive(false);
            message->setAttrFlag5(true);
            // An `invalid_argument` thrown while the call is made or run becomes -1. Other
            // exceptions propagate to the caller of `nextBatch`.
            try {
                auto call = std::make_shared<clCacheListFileletCall>(
                    runtime, std::make_shared<SimpleRequest>(message));
                auto done = clCacheCallCommon::runAndWait(call);
                const auto& request = done->getClientRequest();
                if (request->_errorCode == 0 && takeListing(request->_data, entries)) code = 0;
            } catch (const std::invalid_argument&) {
                code = -1;
            }
        }
        // One warning covers every cause, including a missing root, header or directory.
        if (code != 0) {
            KLOG(WARNING) << "Failed to list files from namespace service for path "
                          << shownPath(dir);
        }
        return code;
    }

    RequestHeaderPtr header;
    std::shared_ptr<LibHdfsMain> main;
    bool fromNamespaceService = false;
    DepthFirstListing walk;
};

HdfsListFilesIterator::HdfsListFilesIterator(std::shared_ptr<LibHdfsMain> main, StringPtr path,
                                             RequestHeaderPtr header, bool fromNamespaceService)
    : impl(std::make_shared<Impl>(std::move(main), std::move(path), std::move(header),
                                  fromNamespaceService)) {}

bool HdfsListFilesIterator::hasNext() const { return impl->walk.hasNext(); }

int32_t HdfsListFilesIterator::nextBatch(int32_t batchSize, EntryListPtr& batch) {
    Impl& self = *impl;
    // The walk hands each directory it reaches to this callback. The source for every directory
    // was chosen when the iterator was made.
    return self.walk.nextBatch(batchSize, batch, [&self](const StringPtr& dir, EntryList& entries) {
        return self.fromNamespaceService ? self.listPathFromNss(dir, entries)
                                         : self.listPath(dir, entries);
    });
}

}  // namespace kestrun::modes::hdfs
