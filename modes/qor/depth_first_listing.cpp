// The depth-first walk over one-level directory listings.

#include "modes/qor/depth_first_listing.h"

#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"

namespace pt = kestrun::protocol::type;

DepthFirstListing::DepthFirstListing(StringPtr root) { pendingDirs.push_back(std::move(root)); }

int32_t DepthFirstListing::nextBatch(int32_t batchSize, EntryListPtr& batch,
                                     const ListOne& listOne) {
    batch = std::make_shared<EntryList>();
    while (batch->size() < static_cast<uint32_t>(batchSize) && !pendingDirs.empty()) {
        StringPtr dir = pendingDirs.back();
        pendingDirs.pop_back();
        EntryList entries;
        if (listOne(dir, entries) != 0) return -1;
        for (const auto& entry : entries) {
            // An entry without a readable status is not walked into; it is still returned.
            auto inode = entry ? entry->getInode() : nullptr;
            if (inode && inode->getType() == pt::FileletType::Directory) {
                StringPtr path = inode->getFileName();
                if (path && !path->empty()) pendingDirs.push_back(path);
            }
            batch->push_back(entry);
        }
    }
    return 0;
}
