#pragma once

// Local staging files of the block-mode writers (blocklets waiting for upload, checksum files).
//
// A staging file is the process's own: it lies in a temporary data directory the process has
// claimed (StagingOwner), its name starts with "qor-write-<process tag>-" so the name of another
// process's file is never met and a dead process's files are swept by the next daemon, and it is
// created anew (O_EXCL, never through a symbolic link, 0600). Callers make names unique within
// the process.

#include <cstddef>
#include <memory>
#include <string>

#include "common/string_ptr.h"

class BlockletWriter;

namespace kestrun::modes::vnf {

// "qor-write-<process tag>-<suffix>".
std::string blockStagingName(const std::string& suffix);

// A number unique within the process, for staging names.
uint64_t nextBlockStagingSerial();

// Creates and opens `name` in the first directory of `dirs` that takes it, trying each once from
// index `start` on. Returns the index of that directory with `writer` and `path` set, or -1 with
// both empty (and `path` the last path tried, for the caller's message).
long openBlockStagingFile(const StringPtrListPtr& dirs, size_t start, const std::string& name,
                          std::shared_ptr<BlockletWriter>& writer, StringPtr& path);

}  // namespace kestrun::modes::vnf
