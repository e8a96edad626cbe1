#pragma once

// CacheListFilesIterator: walks the whole tree under one path of an object-store cache-mode
// namespace and hands back its entries (files and directories, the starting directory left out)
// in batches. Each directory is listed whole by one listing, depth first: the subdirectories of a
// listing are stacked and the last one is listed next. A batch holds the complete listings of the
// directories it took, so it may be longer than asked for.
//
// Listings go through the namespace service or through the object-store listing. The two listing
// steps are the cache-mode listing calls; until those are installed (setListers), the object-store
// step lists through the backend directly and the namespace-service step fails. An iterator built
// with listing steps of its own (another mode's calls) uses those instead.
//
// Copies of an iterator share the walk; one thread uses it at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class LibQorMain;

class CacheListFilesIterator {
  public:
    using Entry = std::shared_ptr<kestrun::protocol::type::FileletStatusProto>;
    using EntryList = std::vector<Entry>;
    using EntryListPtr = std::shared_ptr<EntryList>;
    using RequestHeaderPtr = std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>;
    // One directory level into `entries`: 0, or non-zero when the listing failed.
    using Lister =
        std::function<int(const std::shared_ptr<LibQorMain>& main, const RequestHeaderPtr& header,
                          const StringPtr& dir, EntryList& entries)>;

    // The listing steps of one iterator, in place of the process-wide ones, and the warning
    // written when the object-store step fails.
    struct Listing {
        Lister objectStore;
        Lister namespaceService;
        const char* objectStoreFailure = "clCacheListObjectCall failed";
    };

    CacheListFilesIterator(std::shared_ptr<LibQorMain> main, StringPtr path,
                           RequestHeaderPtr requestHeader, bool useNamespaceService);
    CacheListFilesIterator(std::shared_ptr<LibQorMain> main, StringPtr path,
                           RequestHeaderPtr requestHeader, bool useNamespaceService,
                           Listing listing);

    // True while directories remain to be listed (they may be empty).
    bool hasNext() const;
    // 0, or -1 when a listing failed (the batch keeps what was gathered before; the failed
    // directory is dropped). A negative size sets no limit.
    int32_t nextBatch(int32_t batchSize, EntryListPtr& batch);

    // Installs the listing steps (null keeps the built-in one).
    static void setListers(Lister objectStore, Lister namespaceService);

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
