// Local staging files of the block-mode writers.

#include "modes/vnf/block_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "client/blocklet_writer.h"
#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "common/staging_owner.h"

namespace kestrun::modes::vnf {

namespace {

// The counter is shared by the whole process and atomic, so writers on different threads never
// draw the same value.
std::atomic<uint64_t> gBlockStagingSerial{0};

}  // namespace

std::string blockStagingName(const std::string& suffix) {
    return std::string(StagingOwner::kPartPrefix) + StagingOwner::tag() + "-" + suffix;
}

// fetch_add returns the previous value, so the first serial handed out is 1.
uint64_t nextBlockStagingSerial() { return gBlockStagingSerial.fetch_add(1) + 1; }

long openBlockStagingFile(const StringPtrListPtr& dirs, size_t start, const std::string& name,
                          std::shared_ptr<BlockletWriter>& writer, StringPtr& path) {
    // The writer is cleared first, so every failure path returns it empty.
    writer.reset();
    const size_t n = dirs ? dirs->size() : 0;
    for (size_t i = 0; i < n; ++i) {
        // Directories are tried in rotation; e.g. start 5 with three directories tries 2, 0, then
        // 1.
        const size_t index = (start + i) % n;
        const StringPtr& dir = (*dirs)[index];
        if (!dir || dir->empty()) continue;
        std::string base = *dir;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        path = std::make_shared<std::string>(base + "/" + name);
        StagingOwner::claim(base);
        const int fd =
            ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            KLOG(WARNING) << "Failed to create local staging file " << *path;
            continue;
        }
        ::close(fd);
        auto opened = std::make_shared<BlockletWriter>();
        if (opened->open(path) == 0) {
            writer = std::move(opened);
            return static_cast<long>(index);
        }
        // The created file is removed when the writer cannot open it, so no empty file is left
        // behind.
        FileUtil::deleteFile(path->c_str());
    }
    return -1;
}

}  // namespace kestrun::modes::vnf
