#pragma once

// Helpers of the local storage tests: blocklet bytes derived from the blocklet id, temporary
// container files written as a cache writer writes them, register requests, and a check that a
// lookup's slot holds exactly the bytes that were registered.

#include <fcntl.h>
#include <unistd.h>
#include <atomic>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cache-provider/local/local_slot_statistics.h"
#include "client/reading_slot.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"

namespace kestrun::testing {

constexpr int64_t MiB = 1048576;
constexpr int64_t GiB = 1024 * MiB;

// A clock the tests move by hand: milliseconds in gNowMillis, read as nanoseconds.
inline std::atomic<int64_t> gNowMillis{1'700'000'000'000};
inline int64_t manualClock() { return gNowMillis.load() * 1'000'000; }

using namespace kestrun::protocol::type;

// A fresh directory, removed at the end. It lies on /dev/shm when there is one: a partition
// makes a thousand directories, which memory-backed storage creates and removes at once.
class ScratchDir {
  public:
    ScratchDir() {
        std::random_device rd;
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        path_ = base / ("kestrun-local-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// The content of a blocklet: a pattern that only its id produces.
inline std::string blockletBytes(const std::string& blockletId, size_t length) {
    std::string out(length, '\0');
    uint64_t x = std::hash<std::string>()(blockletId) | 1;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x);
    }
    return out;
}

inline StringPtr thumbnailOf(const std::string& bytes) { return S(bytes.substr(0, 16)); }

struct BlockletSpec {
    std::string id;
    size_t length;
};

// Writes the blocklets into `path` (blocklet i at i x 8 MiB when there are several) and returns
// the register request for it.
inline BlockletRegisterInfosProtoPtr writeContainer(
    const std::string& path, const std::vector<BlockletSpec>& blocklets,
    LocalReplicaPolicy policy = LocalReplicaPolicy::LOCAL_TRANSIENT) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto infos = std::make_shared<std::vector<BlockletRegisterInfoProtoPtr>>();
    for (size_t i = 0; i < blocklets.size(); ++i) {
        std::string bytes = blockletBytes(blocklets[i].id, blocklets[i].length);
        if (fd >= 0 && !bytes.empty()) {
            (void)!::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(i) * 8388608);
        }
        auto info = std::make_shared<BlockletRegisterInfoProto>();
        info->setBlockletId(S(blocklets[i].id));
        info->setThumbnail(thumbnailOf(bytes));
        info->setSize(static_cast<int64_t>(blocklets[i].length));
        infos->push_back(info);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    auto request = std::make_shared<BlockletRegisterInfosProto>();
    request->setPath(S(path));
    request->setReplicaPolicy(policy);
    request->setInfos(infos);
    return request;
}

// Empty text when the slot holds exactly the blocklet's bytes, else what is wrong.
inline std::string checkSlotBytes(const ReadingSlot& slot, const std::string& blockletId) {
    int fd = ::open(slot.getPath()->c_str(), O_RDONLY);
    if (fd < 0) {
        return "cannot open " + *slot.getPath();
    }
    std::string got(static_cast<size_t>(slot.getSize()), '\0');
    ssize_t n = ::pread(fd, got.data(), got.size(), slot.getOffset());
    ::close(fd);
    if (n != static_cast<ssize_t>(got.size())) {
        return "short read of " + blockletId;
    }
    return got == blockletBytes(blockletId, got.size()) ? "" : "wrong bytes for " + blockletId;
}

}  // namespace kestrun::testing
