#pragma once

// The hash behind the local cache's file ids and the placement of its keys on the storage ring:
// MurmurHash64A (multiplier 0xc6a4a7935bd1e995, shift 47), the tail bytes read little-endian,
// with seed 0xc70f6907. File ids become the names under which blocklets are indexed on disk,
// so this function must never change: a different hash makes every cached blocklet of earlier
// runs unreachable and moves keys between partitions.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun {

inline constexpr uint64_t kFileIdHashSeed = 0xc70f6907ULL;

uint64_t murmurHash64A(const void* data, size_t length, uint64_t seed);

// MurmurHash64A of the bytes with the file-id seed.
inline uint64_t fileIdHash(std::string_view bytes) {
    return murmurHash64A(bytes.data(), bytes.size(), kFileIdHashSeed);
}

}  // namespace kestrun
