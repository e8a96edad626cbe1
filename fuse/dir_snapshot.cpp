/*
 * Records the entries a readdir filler receives, through collect with the snapshot as its buffer,
 * and replays them later from any offset through emit, so that a listing read in several calls
 * keeps the same entries and positions.
 */
#include "fuse/dir_snapshot.h"

#include <cstring>

int DirSnapshot::collect(void* snapshot, const char* name, const struct stat* st, off_t,
                         enum fuse_fill_dir_flags flags) {
    auto* self = static_cast<DirSnapshot*>(snapshot);
    Entry e;
    e.name = name ? name : "";
    e.withStat = st != nullptr;
    if (st) {
        e.st = *st;
    } else {
        std::memset(&e.st, 0, sizeof(e.st));
    }
    e.plus = (flags & FUSE_FILL_DIR_PLUS) != 0;
    self->entries_.push_back(std::move(e));
    return 0;
}

void DirSnapshot::emit(void* buf, fuse_fill_dir_t filler, off_t offset) const {
    if (offset < 0) return;
    // The offset is an entry index: offset 3 starts at entries_[3] and hands it offset 4. A
    // nonzero return from filler (a full buffer) stops the replay, and the next call resumes at
    // that offset.
    for (size_t i = static_cast<size_t>(offset); i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        // The offset of an entry is the position of the next one.
        auto next = static_cast<off_t>(i + 1);
        auto flags = e.plus ? FUSE_FILL_DIR_PLUS : static_cast<enum fuse_fill_dir_flags>(0);
        if (filler(buf, e.name.c_str(), e.withStat ? &e.st : nullptr, next, flags) != 0) break;
    }
}
