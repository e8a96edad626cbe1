// The namespace-service steps of the cache-mode writers and listing walk.

#include "modes/qor/call/cache/cache_mode_hooks.h"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "modes/qor/cache_list_files_iterator.h"
#include "modes/qor/cache_writer_core.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "modes/qor/lib_qor_main.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {

// Gives the writers' close step its namespace-service registration. A missing call or path ends
// with kBadRequestCode and a message, and no request is sent. Otherwise the request's error code
// is handed back unchanged, with its message, or with an empty text when the service sent none.
// The result is 0 only when the finalize call reports no error.
int32_t finalizeWithNamespace(const std::shared_ptr<ClientCallBase>& call, const StringPtr& path,
                              InodeInfo& status, StringPtr& message) {
    if (!call || !path) {
        message = textOf("No call or path to register");
        return kBadRequestCode;
    }
    auto done = clCacheCallCommon::nssFinalizeFilelet(call, *path, status);
    const auto& request = done->getClientRequest();
    if (request->_errorCode != 0) {
        message = request->_errorMsg ? request->_errorMsg : textOf("");
        return request->_errorCode;
    }
    return 0;
}

// One directory level listed by the namespace service.
int listFromNamespace(const std::shared_ptr<LibQorMain>& root,
                      const CacheListFilesIterator::RequestHeaderPtr& header, const StringPtr& dir,
                      CacheListFilesIterator::EntryList& entries) {
    // The runtime comes from the root. With no runtime, no header or no directory, -1 is returned
    // and nothing is sent.
    auto main = root ? root->getLibclientMain() : nullptr;
    if (!main || !header || !dir) return -1;
    auto message = std::make_shared<NssFileletListRequestProto>();
    message->setRequestHeaderData(header->encode());
    message->setPath(dir);
    // Only one level is asked for. The walk itself descends by calling this again for each
    // directory.
    message->setRecursive(false);
    std::shared_ptr<ClientCallBase> done;
    try {
        auto call = std::make_shared<clCacheListFileletCall>(
            main, std::make_shared<SimpleRequest>(message));
        done = clCacheCallCommon::runAndWait(call);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    const auto& request = done->getClientRequest();
    if (request->_errorCode != 0) return request->_errorCode;
    auto list = FileletStatusListProto::fromData(request->_data);
    // A reply that does not decode as a FileletStatusListProto is kBadRequestCode, while a service
    // error code is returned as it came.
    if (!list) return kBadRequestCode;
    const auto& files = list->getFiles();
    // A reply without a file list still returns 0 and leaves `entries` as it was passed in.
    if (files) entries.assign(files->begin(), files->end());
    return 0;
}

}  // namespace

void installCacheModeHooks() {
    static std::once_flag once;
    // The once_flag makes the hooks install once per process; later calls do nothing.
    std::call_once(once, [] {
        CacheWriterCore::setNamespaceFinalizer(finalizeWithNamespace);
        // Null goes in the first lister slot and the namespace lister in the second.
        CacheListFilesIterator::setListers(nullptr, listFromNamespace);
    });
}

}  // namespace kestrun::modes::qor
