/*
 * Wraps the zstd one-shot API. compress makes a fresh compression context for each call, applies
 * fixed settings and a worker count derived from the hardware, and writes one frame; decompress
 * restores that frame in one call. The size helpers give the destination bound and read the
 * content size recorded in a frame. Failures are logged as warnings and returned as -1.
 */
#include "common/zstd_compressor.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <thread>

#include "common/kestrun_log_message.h"

uint64_t ZstdCompressor::getCompressedSize(uint64_t size) {
    return ZSTD_compressBound(static_cast<size_t>(size));
}

uint64_t ZstdCompressor::getDecompressedSize(const char* src, uint64_t srcSize) {
    unsigned long long size = ZSTD_getFrameContentSize(src, static_cast<size_t>(srcSize));
    // The library's sentinel values are mapped to the class's own constants; any other value is
    // the recorded content size.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) return kContentSizeUnknown;
    if (size == ZSTD_CONTENTSIZE_ERROR) return kContentSizeError;
    return size;
}

int ZstdCompressor::workerCount(unsigned hardwareThreads) {
    // Two thirds of the threads, rounded down: 4 threads give 8 / 3 = 2, and 1 thread gives 0.
    return static_cast<int>((2 * hardwareThreads) / 3);
}

int32_t ZstdCompressor::compress(char* dst, uint64_t dstCapacity, uint64_t* compressedSize,
                                 const char* src, uint64_t srcSize) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (!ctx) {
        KLOG(WARNING) << "Compress error " << ZSTD_getErrorString(ZSTD_error_memory_allocation);
        return -1;
    }
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_strategy, 1);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_nbWorkers, workerCount(std::thread::hardware_concurrency()));
    size_t rc = ZSTD_compress2(ctx, dst, static_cast<size_t>(dstCapacity), src,
                               static_cast<size_t>(srcSize));
    // The context is freed before the result is checked, so both the success and the failure path
    // release it.
    ZSTD_freeCCtx(ctx);
    if (ZSTD_isError(rc)) {
        KLOG(WARNING) << "Compress error " << ZSTD_getErrorName(rc);
        return -1;
    }
    *compressedSize = rc;
    return 0;
}

int32_t ZstdCompressor::decompress(char* dst, uint64_t dstCapacity, const char* src,
                                   uint64_t srcSize) {
    // dstCapacity must hold the whole content; a smaller buffer makes the call fail.
    size_t rc =
        ZSTD_decompress(dst, static_cast<size_t>(dstCapacity), src, static_cast<size_t>(srcSize));
    if (ZSTD_isError(rc)) {
        KLOG(WARNING) << "Decompress error " << ZSTD_getErrorName(rc);
        return -1;
    }
    return 0;
}
