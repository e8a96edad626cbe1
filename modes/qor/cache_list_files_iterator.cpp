// The depth-first listing walk of a cache-mode directory tree.

#include "modes/qor/cache_list_files_iterator.h"

#include <mutex>
#include <utility>

#include "backend/list_page.h"
#include "backend/qor_backend.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/namespace_manager.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "modes/qor/depth_first_listing.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/qor_status.h"

namespace pt = kestrun::protocol::type;

namespace {

// Guards the two process-wide listers. setListers writes them under it, and each listing copies
// its lister under it, then calls the copy outside the lock. A lister installed mid-walk is
// therefore used from the next directory listed.
std::mutex gListersMutex;
// Empty until setListers installs one; an empty function tests false, so listPath then falls back
// to listThroughBackend.
CacheListFilesIterator::Lister gObjectLister;
// Empty until setListers installs one; while empty, listPathFromNss has nothing to call and fails
// every directory.
CacheListFilesIterator::Lister gNamespaceLister;

// Paths are logged with their URL user info masked; a null path prints as "<null>".
std::string shown(const StringPtr& s) { return s ? maskUrlUserInfo(*s) : std::string("<null>"); }

// The object-store listing of one directory level, without the directory itself.
int listThroughBackend(const std::shared_ptr<LibQorMain>& main,
                       const CacheListFilesIterator::RequestHeaderPtr& header, const StringPtr& dir,
                       CacheListFilesIterator::EntryList& entries) {
    // Starts empty and is handed to formatCacheModeUrl by reference, then passed on unchanged to
    // listQorStatus.
    std::shared_ptr<QorOpContext> context;
    auto manager = main->getNamespaceManager();
    auto url = manager ? manager->formatCacheModeUrl(dir, header, context) : nullptr;
    auto service = main->getCacheService();
    auto backend = service ? service->getQorBackend() : nullptr;
    // A missing namespace manager, an invalid or absent URL, or no backend all fail before any
    // request is sent.
    if (!url || !url->isValid() || !backend) return -1;
    std::shared_ptr<FileletStatusProtoList> listed;
    auto status = backend->listQorStatus(std::make_shared<std::string>(url->toString()), false,
                                         context, 1000, nullptr, listed, nullptr);
    // A null status counts as failure just like a non-zero code.
    if (!status || status->code != 0) return -1;
    // assign replaces whatever `entries` held. A successful call with no list leaves `entries`
    // untouched, which for a fresh list is an empty directory.
    if (listed) entries.assign(listed->begin(), listed->end());
    return 0;
}

}  // namespace

class CacheListFilesIterator::Impl {
  public:
    int listPath(const StringPtr& dir, EntryList& entries) {
        KVLOG(99) << "Start to list path " << shown(dir);
        // The iterator's own step wins; the process-wide one is read only when the iterator was
        // built without one.
        Lister lister = listing.objectStore;
        if (!lister) {
            std::lock_guard<std::mutex> lock(gListersMutex);
            lister = gObjectLister;
        }
        // Any non-zero code from a lister is reported as -1.
        const int code = lister ? lister(main, requestHeader, dir, entries)
                                : listThroughBackend(main, requestHeader, dir, entries);
        if (code != 0) {
            // The warning text comes from the Listing, so another mode's iterator logs its own
            // call name.
            KLOG(WARNING) << listing.objectStoreFailure;
            return -1;
        }
        return 0;
    }

    int listPathFromNss(const StringPtr& dir, EntryList& entries) {
        KVLOG(99) << "Start to list path " << shown(dir) << " from namespace service";
        Lister lister = listing.namespaceService;
        if (!lister) {
            std::lock_guard<std::mutex> lock(gListersMutex);
            lister = gNamespaceLister;
        }
        // Unlike the object-store step, there is no built-in fallback: with no lister installed
        // every directory fails.
        if (!lister || lister(main, requestHeader, dir, entries) != 0) {
            KLOG(WARNING) << "Failed to list files from namespace service for path " << shown(dir);
            return -1;
        }
        return 0;
    }

    StringPtr rootPath;
    RequestHeaderPtr requestHeader;
    std::shared_ptr<LibQorMain> main;
    bool useNamespaceService = false;
    Listing listing;
    // The depth-first walk; it is built from the starting path and holds the directories still to
    // be listed.
    std::unique_ptr<DepthFirstListing> walk;
};

CacheListFilesIterator::CacheListFilesIterator(std::shared_ptr<LibQorMain> main, StringPtr path,
                                               RequestHeaderPtr requestHeader,
                                               bool useNamespaceService)
    : CacheListFilesIterator(std::move(main), std::move(path), std::move(requestHeader),
                             useNamespaceService, Listing{}) {}

CacheListFilesIterator::CacheListFilesIterator(std::shared_ptr<LibQorMain> main, StringPtr path,
                                               RequestHeaderPtr requestHeader,
                                               bool useNamespaceService, Listing listing)
    : impl(std::make_shared<Impl>()) {
    impl->listing = std::move(listing);
    // `path` is copied here before it is moved into the walk below; swapping these two lines would
    // leave rootPath null.
    impl->rootPath = path;
    impl->requestHeader = std::move(requestHeader);
    impl->main = std::move(main);
    impl->useNamespaceService = useNamespaceService;
    impl->walk = std::make_unique<DepthFirstListing>(std::move(path));
}

bool CacheListFilesIterator::hasNext() const { return impl->walk->hasNext(); }

int32_t CacheListFilesIterator::nextBatch(int32_t batchSize, EntryListPtr& batch) {
    Impl& self = *impl;
    // The callback captures the shared Impl by reference, and the walk calls it once for each
    // directory it takes. Its return code is passed back as the batch's.
    return self.walk->nextBatch(
        batchSize, batch, [&self](const StringPtr& dir, EntryList& entries) {
            // The source is fixed at construction, so every directory of one walk is listed the
            // same way.
            return self.useNamespaceService ? self.listPathFromNss(dir, entries)
                                            : self.listPath(dir, entries);
        });
}

void CacheListFilesIterator::setListers(Lister objectStore, Lister namespaceService) {
    // An empty argument clears that step, which restores the built-in behaviour for it.
    std::lock_guard<std::mutex> lock(gListersMutex);
    gObjectLister = std::move(objectStore);
    gNamespaceLister = std::move(namespaceService);
}
