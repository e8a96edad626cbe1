// The depth-first walk over one-level directory listings.

#include "modes/qor/depth_first_listing.h"

#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"

namespace pt = kestrun::protocol::type;

namespace {

// A directory's name without its trailing slashes (the root "/" stays).
std::string dirKey(const std::string& path) {
    std::string key = path;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

}  // namespace

DepthFirstListing::DepthFirstListing(StringPtr root) {
    if (root) seenDirs.insert(dirKey(*root));
    pendingDirs.push_back(std::move(root));
}

int32_t DepthFirstListing::nextBatch(int32_t batchSize, EntryListPtr& batch,
                                     const ListOne& listOne) {
    batch = std::make_shared<EntryList>();
    while (batch->size() < static_cast<uint32_t>(batchSize) && !pendingDirs.empty()) {
        StringPtr dir = pendingDirs.back();
        pendingDirs.pop_back();
        EntryList entries;
        if (listOne(dir, entries) != 0) return -1;
        const std::string listed = dir ? dirKey(*dir) : std::string();
        for (const auto& entry : entries) {
            // An entry without a readable status is not walked into; it is still returned.
            auto inode = entry ? entry->getInode() : nullptr;
            if (inode && inode->getType() == pt::FileletType::Directory) {
                StringPtr path = inode->getFileName();
                if (path && !path->empty()) {
                    const std::string key = dirKey(*path);
                    // The listed directory's own entry.
                    if (dir && key == listed) continue;
                    if (seenDirs.insert(key).second) pendingDirs.push_back(path);
                }
            }
            batch->push_back(entry);
        }
    }
    return 0;
}
