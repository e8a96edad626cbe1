// The process's clock for block-mode upload groups.

#include "modes/vnf/block_upload_clock.h"

#include <mutex>

namespace {

std::mutex blockUploadClockMutex;
std::shared_ptr<BlockUploadClock> blockUploadClockOverride;

}  // namespace

std::shared_ptr<BlockUploadClock> BlockUploadClock::current() {
    // A function-local static, built once on the first call.
    static const auto system = std::make_shared<BlockUploadClock>();
    std::lock_guard<std::mutex> lock(blockUploadClockMutex);
    // Groups keep the clock they got when they were made; a later override affects only new
    // groups.
    return blockUploadClockOverride ? blockUploadClockOverride : system;
}

void BlockUploadClock::setForTest(std::shared_ptr<BlockUploadClock> clock) {
    std::lock_guard<std::mutex> lock(blockUploadClockMutex);
    blockUploadClockOverride = std::move(clock);
}
