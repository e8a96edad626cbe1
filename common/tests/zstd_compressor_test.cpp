/*
 * Checks ZstdCompressor against fixed numbers and against the plain zstd library. It covers the
 * buffer bound and the worker count, round trips of several sizes that the standard decoder must
 * also read, and the failure paths, which must return -1 and log exactly one warning captured by
 * ScopedCaptureLogger.
 */
#include "common/zstd_compressor.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "common/tests/capture_sink.h"

using kestrun::testing::ScopedCaptureLogger;

namespace {

// Cycles "kestrun" and shifts every byte by 0, 1 or 2 per 4096-byte block, giving data that
// compresses yet differs from block to block; at i = 4096 the byte is 'k' + 1.
std::string Sample(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>("kestrun"[i % 7] + (i / 4096) % 3);
    return s;
}

TEST(ZstdCompressor, BoundsAndWorkers) {
    EXPECT_EQ(ZstdCompressor::getCompressedSize(0), 64u);
    EXPECT_EQ(ZstdCompressor::getCompressedSize(1), 64u);
    EXPECT_EQ(ZstdCompressor::getCompressedSize(131072), 131584u);
    EXPECT_EQ(ZstdCompressor::getCompressedSize(8388608), 8421376u);
    // Workers are two thirds of the hardware threads, rounded down: 8 threads give 16 / 3 = 5.
    const std::pair<unsigned, int> workers[] = {{0, 0}, {1, 0}, {2, 1},  {3, 2},
                                                {4, 2}, {8, 5}, {16, 10}};
    for (auto [hw, w] : workers) EXPECT_EQ(ZstdCompressor::workerCount(hw), w) << hw;
}

TEST(ZstdCompressor, RoundTripsAndStandardDecoderReadsIt) {
    // The sizes cover empty input, one byte, a small text and just over 3 MiB.
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{3 * 1024 * 1024 + 1}}) {
        SCOPED_TRACE(n);
        std::string src = Sample(n);
        std::string frame(ZstdCompressor::getCompressedSize(n), '\0');
        uint64_t size = 0;
        ASSERT_EQ(ZstdCompressor::compress(frame.data(), frame.size(), &size, src.data(), n), 0);
        ASSERT_LE(size, frame.size());
        EXPECT_EQ(ZstdCompressor::getDecompressedSize(frame.data(), size), n);
        std::string out(n, '\0');
        ASSERT_EQ(ZstdCompressor::decompress(out.data(), n, frame.data(), size), 0);
        EXPECT_EQ(out, src);
        // One spare byte means the check relies on the size the decoder reports rather than on the
        // buffer size.
        std::string std_out(n + 1, '\0');
        size_t got = ZSTD_decompress(std_out.data(), std_out.size(), frame.data(), size);
        ASSERT_FALSE(ZSTD_isError(got));
        EXPECT_EQ(std_out.substr(0, got), src);
    }
}

TEST(ZstdCompressor, FailuresReturnMinusOneAndWarn) {
    ScopedCaptureLogger capture("%L %v");
    std::string src = Sample(10000);
    char one[1];
    uint64_t size = 12345;
    // A one-byte destination fails, and size keeps its old value because it is set only on
    // success.
    EXPECT_EQ(ZstdCompressor::compress(one, 1, &size, src.data(), src.size()), -1);
    EXPECT_EQ(size, 12345u);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "W Compress error Destination buffer is too small");

    std::string frame(ZstdCompressor::getCompressedSize(src.size()), '\0');
    ASSERT_EQ(ZstdCompressor::compress(frame.data(), frame.size(), &size, src.data(), src.size()),
              0);
    // One byte short of the content, decompression must fail.
    std::string out(src.size() - 1, '\0');
    capture.sink().clear();
    EXPECT_EQ(ZstdCompressor::decompress(out.data(), out.size(), frame.data(), size), -1);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].rfind("W Decompress error ", 0), 0u) << capture.lines()[0];

    EXPECT_EQ(ZstdCompressor::getDecompressedSize("not a frame", 11),
              ZstdCompressor::kContentSizeError);
    // Two bytes are too few for a frame header, which counts as an error rather than as an unknown
    // size.
    EXPECT_EQ(ZstdCompressor::getDecompressedSize(frame.data(), 2),
              ZstdCompressor::kContentSizeError);
    // A streamed frame that does not record its size.
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
    std::string unsized(ZSTD_compressBound(src.size()), '\0');
    size_t n = ZSTD_compress2(ctx, unsized.data(), unsized.size(), src.data(), src.size());
    ZSTD_freeCCtx(ctx);
    ASSERT_FALSE(ZSTD_isError(n));
    EXPECT_EQ(ZstdCompressor::getDecompressedSize(unsized.data(), n),
              ZstdCompressor::kContentSizeUnknown);
}

}  // namespace
