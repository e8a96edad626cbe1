#pragma once

// One-shot zstd compression: level 1, fast strategy, about two thirds of the hardware threads as
// workers; the frame records its content size. Stateless: every call has its own context.

#include <cstdint>

class ZstdCompressor {
  public:
    // zstd's markers of getDecompressedSize.
    static constexpr uint64_t kContentSizeUnknown = 0xFFFFFFFFFFFFFFFFull;
    static constexpr uint64_t kContentSizeError = 0xFFFFFFFFFFFFFFFEull;

    // The largest frame that compressing `size` bytes can produce.
    static uint64_t getCompressedSize(uint64_t size);
    // The content size the frame header records, or one of the two markers.
    static uint64_t getDecompressedSize(const char* src, uint64_t srcSize);
    // 0 and the frame's length in *compressedSize, or -1 (logged; *compressedSize untouched).
    static int32_t compress(char* dst, uint64_t dstCapacity, uint64_t* compressedSize,
                            const char* src, uint64_t srcSize);
    // 0, or -1 (logged) for corrupt data or a destination too small.
    static int32_t decompress(char* dst, uint64_t dstCapacity, const char* src, uint64_t srcSize);

    // Worker threads used on a host with `hardwareThreads` threads: (2 * n) / 3.
    static int workerCount(unsigned hardwareThreads);
};
