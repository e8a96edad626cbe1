/*
 * Copies blocklets from several source containers into one new container. addSourceFile queues
 * each source, and run writes the sources in queue order into a timestamped temporary file under
 * tmpDir. commit then moves that file to its final path, and deallocate later punches single slots
 * out of the committed file. The i-th queued source lands in slot i of the new file; compact
 * records this in newSlotIndex and in the slots bitmask, while blockletCount tracks how many
 * blocklets the file holds. Calls go addSourceFile, run, commit, then deallocate.
 */
#include "cache-provider/local/local_blocklet_compactor.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "cache-provider/local/local_partition_impl.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_container.h"
#include "client/blocklet_reader.h"
#include "client/blocklet_writer.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"

// slotCount is looked up by container type in the partition's per-type table, so type must be a
// valid index into that table.
LocalBlockletCompactor::LocalBlockletCompactor(StringPtr dir, int type, uint64_t id)
    : containerType(type),
      containerId(id),
      slotCount(
          static_cast<int32_t>(LocalStoragePartitionManager::Impl::kBlockletNumPerContainer[type])),
      tmpDir(std::move(dir)) {}

// Ready once at least slotCount sources are queued; addSourceFile does not refuse sources beyond
// that.
bool LocalBlockletCompactor::isReady() const {
    return static_cast<int32_t>(sources.size()) >= slotCount;
}

void LocalBlockletCompactor::addSourceFile(const StringPtr& blockletId, int64_t id,
                                           const StringPtr& containerPath, int32_t slotIndex,
                                           int32_t blockletLength) {
    KLOG(INFO) << "Compactor add source blocklet " << *blockletId << ", container "
               << *containerPath << ", slot " << slotIndex << ", size " << blockletLength;
    auto source = std::make_shared<LocalSourceFileInfo>();
    source->blockletId = blockletId;
    source->containerId = id;
    source->containerPath = containerPath;
    source->slotIndex = slotIndex;
    source->blockletLength = blockletLength;
    // Queue order becomes slot order in the new file, and blockletCount counts every add,
    // including one whose copy later fails.
    sources.push_back(source);
    ++blockletCount;
}

StringPtr LocalBlockletCompactor::run() {
    if (sources.empty()) {
        KLOG(WARNING) << "No source file for compaction";
        return nullptr;
    }
    // The temporary name joins the container id and the current time in milliseconds, e.g. id 7
    // gives "<tmpDir>/7_<millis>"; tmpPath is kept for commit.
    tmpPath = std::make_shared<std::string>(*tmpDir + "/" + std::to_string(containerId) + "_" +
                                            std::to_string(KestrunTime::currentTimeMillis()));
    // On failure compact has already deleted the partial file, and null is returned.
    return compact(tmpPath) == 0 ? tmpPath : nullptr;
}

int32_t LocalBlockletCompactor::compact(const StringPtr& dest) {
    KVLOG(99) << "Execute compaction for " << sources.size() << " blocklets to dest path " << *dest;
    const int64_t slotSize = slotSizeOf(containerType);
    BlockletWriter writer;
    if (writer.open(dest) != 0) {
        KLOG(WARNING) << "Failed to compact because failed to open " << *dest;
        return -1;
    }
    // One slot-sized buffer is reused for every source, which is why a blocklet longer than a slot
    // is refused below.
    MallocBlockletBuffer buffer(slotSize, slotSize);
    if (buffer.data == nullptr) {
        writer.closeDelete();
        return -1;
    }
    char* data = reinterpret_cast<char*>(buffer.data);
    auto failWith = [&](const std::string& message) {
        KLOG(WARNING) << message;
        writer.closeDelete();
        return -1;
    };
    for (size_t i = 0; i < sources.size(); ++i) {
        auto& source = sources[i];
        // A negative length, or one longer than a slot, is refused before any I/O, with the same
        // message as a failed read.
        if (source->blockletLength < 0 || source->blockletLength > slotSize) {
            return failWith("Failed to compact because failed to read " + *source->containerPath);
        }
        BlockletReader reader;
        if (reader.open(source->containerPath) != 0) {
            return failWith("Failed to compact because failed to open " + *source->containerPath);
        }
        // Exactly the blocklet's bytes: a short read is a failure, not a shorter copy.
        const int64_t length = source->blockletLength;
        int64_t got = 0;
        // Reads from the source's slot offset and loops because read may return fewer bytes: for
        // slotIndex 3 the first read starts at 3 * slotSize, the next at 3 * slotSize + got.
        while (got < length) {
            int64_t n = reader.read(data + got, source->slotIndex * slotSize + got,
                                    static_cast<uint64_t>(length - got));
            if (n <= 0) {
                break;
            }
            got += n;
        }
        reader.close();
        if (got != length) {
            return failWith("Failed to compact because failed to read " + *source->containerPath);
        }
        // The third source (i = 2) is written at 2 * slotSize, whatever slot it held in its old
        // container.
        if (writer.write(data, static_cast<int64_t>(i) * slotSize, static_cast<uint64_t>(length)) !=
            0) {
            return failWith("Failed to compact because failed to write " + *dest);
        }
        source->newSlotIndex = static_cast<int32_t>(i);
        // Bit i marks slot i as filled, e.g. i = 2 sets the value 4.
        slots |= uint64_t{1} << i;
    }
    // The data is flushed before close, so commit only renames a file whose contents were synced.
    if (writer.flush() != 0) {
        return failWith("Failed to compact because failed to sync " + *dest);
    }
    if (writer.close() != 0) {
        return failWith("Failed to compact because failed to close " + *dest);
    }
    return 0;
}

int32_t LocalBlockletCompactor::commit(const StringPtr& finalPath) {
    destPath = finalPath;
    KVLOG(99) << "Start to commit compaction result file from " << *tmpPath << " to " << *destPath;
    // RENAME_NOREPLACE makes the move fail if a file already sits at finalPath, so an existing
    // container is never overwritten; on failure the temporary file is removed, so run must be
    // repeated before another commit.
    if (::renameat2(AT_FDCWD, tmpPath->c_str(), AT_FDCWD, destPath->c_str(), RENAME_NOREPLACE) !=
        0) {
        KLOG(WARNING) << "Failed to rename compaction file " << *tmpPath << " to " << *destPath;
        ::unlink(tmpPath->c_str());
        return -1;
    }
    return 0;
}

void LocalBlockletCompactor::deallocate(int32_t slotIndex) {
    const int64_t slotSize = slotSizeOf(containerType);
    // Works on destPath, so commit must have succeeded first.
    BlockletContainer container(destPath, slotSize);
    // If the container cannot be opened, the slot stays counted and stays marked in slots.
    if (container.open(true) != 0) {
        return;
    }
    // Only a successful punch decrements blockletCount and clears the slot's bit, e.g. slot 2
    // clears the value 4.
    if (container.deallocate(slotIndex * slotSize, static_cast<int32_t>(slotSize)) == 0) {
        --blockletCount;
        slots &= ~(uint64_t{1} << slotIndex);
    }
    container.close();
}
