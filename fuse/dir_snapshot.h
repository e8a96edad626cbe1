// The entries of one open directory, as its handler listed them when the listing started.
//
// libfuse hands a listing to the kernel in pieces. Entries given without offsets are buffered by
// libfuse and reach the kernel without their attributes, so "ls -l" of a large directory would
// look every entry up again. The snapshot lists the directory once per pass (offset 0) and hands
// the entries out with their positions as offsets, attributes included; a later piece continues
// from the offset the kernel gives back, in the same snapshot, so no entry is lost or repeated
// while the store changes underneath.
#pragma once

#include <fuse3/fuse.h>
#include <sys/stat.h>

#include <string>
#include <vector>

class DirSnapshot {
public:
    // A fuse_fill_dir_t that appends to the DirSnapshot given as its buffer.
    static int collect(void* snapshot, const char* name, const struct stat* st, off_t,
                       enum fuse_fill_dir_flags flags);

    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }

    // Hands the entries from position `offset` on to `filler` until it reports a full buffer.
    void emit(void* buf, fuse_fill_dir_t filler, off_t offset) const;

private:
    struct Entry {
        std::string name;
        struct stat st;
        bool withStat;
        bool plus;
    };
    std::vector<Entry> entries_;
};
