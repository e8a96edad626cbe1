/*
 * Checks the CRC32C, zlib CRC32 and CRC64 code against published check values and bit-at-a-time
 * references across lengths and alignments, and checks that splitting, continuing and combining
 * CRCs agree with the CRC of the whole. CrcUtil's Galois-field helpers (monomials, compose), its
 * byte helpers and checksum file naming are pinned with exact values. bulk_crc and
 * CrcUtil::computeChunkedSums are driven through computing and verifying per-chunk sums, their
 * error codes for bad types and sizes, and the warnings logged. A death test fixes the block
 * counts the pipelined functions refuse.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/bulk_crc.h"
#include "client/crc64.h"
#include "client/crc_util.h"
#include "common/tests/capture_sink.h"

namespace {

// The conventional CRC check input, whose standard values appear in CheckValues.
const std::string kCheck = "123456789";

// Seeded so every run, and any failure, sees the same bytes.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

// A running value of 0 starts a fresh CRC; the empty input then gives 0.
uint64_t crc64Of(const std::string& s) { return CRC64::CalcCRC(0, s.data(), s.size()); }

// Bit-at-a-time reference of a reflected 32-bit CRC register.
uint32_t referenceRaw32(uint32_t reg, const uint8_t* p, size_t n, uint32_t poly) {
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int k = 0; k < 8; ++k) {
            // Reflected form: the lowest bit leaves first, and the polynomial is folded in
            // whenever it was set.
            reg = (reg & 1) ? (reg >> 1) ^ poly : reg >> 1;
        }
    }
    return reg;
}

// Presets the register to all ones and inverts at the end; that CalcCRC(0, ...) matches this means
// a finished value of 0 stands for the fresh preset.
uint64_t referenceCrc64(const uint8_t* p, size_t n) {
    uint64_t reg = ~0ull;
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int k = 0; k < 8; ++k) {
            reg = (reg & 1) ? (reg >> 1) ^ CRC64::kPolynomial : reg >> 1;
        }
    }
    return ~reg;
}

TEST(ChecksumTest, CheckValues) {
    EXPECT_EQ(crc32c(kCheck.data(), kCheck.size()), 0xE3069283u);
    EXPECT_EQ(crc32Zlib(kCheck.data(), kCheck.size()), 0xCBF43926u);
    EXPECT_EQ(crc64Of(kCheck), 0x995DC9BBDF1939FAull);
    EXPECT_EQ(crc64Of("abc"), 0x2CD8094A1A277627ull);
    EXPECT_EQ(crc64Of(""), 0u);
    EXPECT_EQ(crc32c("", 0), 0u);
    EXPECT_EQ(crc32Zlib("", 0), 0u);
    // Raw registers: preset and invert by hand.
    const auto* p = reinterpret_cast<const uint8_t*>(kCheck.data());
    EXPECT_EQ(~crc32c_sb8(0xFFFFFFFFu, p, 9), 0xE3069283u);
    EXPECT_EQ(~crc32_zlib_sb8(0xFFFFFFFFu, p, 9), 0xCBF43926u);
}

TEST(ChecksumTest, Crc64Continues) {
    // Feeding the CRC of "1234" back in with "56789" must give the CRC of all nine bytes.
    const uint64_t first = CRC64::CalcCRC(0, "1234", 4);
    EXPECT_EQ(CRC64::CalcCRC(first, "56789", 5), 0x995DC9BBDF1939FAull);
    for (uint64_t running : {0ull, 1ull, 0xDEADBEEFCAFEF00Dull}) {
        // A zero-length update returns the running value unchanged, whichever way the last flag is
        // set.
        EXPECT_EQ(CRC64::CalcCRC(running, "x", 0), running);
        EXPECT_EQ(CRC64::CalcCRC(running, "x", 0, false), running);
    }
}

// Every length from 0 to 80 at every alignment of an eight-byte word, and some long ones, against
// bit-at-a-time references; splitting anywhere gives the same value.
TEST(ChecksumTest, AllPathsAgreeWithReference) {
    // Sixteen spare bytes keep the widest read, 100000 bytes from offset 7, inside the vector.
    const auto data = randomBytes(100000 + 16, 7);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 80; ++n) {
        lengths.push_back(n);
    }
    // Lengths on and beside several block-sized boundaries, up to 100000.
    for (size_t n : {127, 128, 129, 143, 144, 191, 192, 200, 255, 256, 767, 768, 769, 4096, 24575,
                     24576, 24577, 49160, 100000}) {
        lengths.push_back(n);
    }
    for (size_t n : lengths) {
        for (size_t align = 0; align < 8; ++align) {
            // Long lengths run only at alignments 0, 3 and 6 to keep the test short.
            if (n > 1000 && align % 3 != 0) {
                continue;
            }
            const uint8_t* p = data.data() + align;
            const uint32_t c = ~referenceRaw32(~0u, p, n, kCrc32cPolynomial);
            const uint32_t z = ~referenceRaw32(~0u, p, n, kCrc32ZlibPolynomial);
            const uint64_t c64 = referenceCrc64(p, n);
            SCOPED_TRACE("length " + std::to_string(n) + " align " + std::to_string(align));
            EXPECT_EQ(crc32c(p, n), c);
            EXPECT_EQ(~crc_detail::crc32cPortable(~0u, p, n), c);
            // The hardware path is compared only where the CPU offers it.
            if (crc_detail::crc32cHardwareAvailable()) {
                EXPECT_EQ(~crc_detail::crc32cHardware(~0u, p, n), c);
            }
            EXPECT_EQ(crc32Zlib(p, n), z);
            EXPECT_EQ(~crc_detail::crc32ZlibPortable(~0u, p, n), z);
            EXPECT_EQ(~crc32_zlib_sb8(~0u, p, static_cast<uint32_t>(n)), z);
            EXPECT_EQ(CRC64::CalcCRC(0, p, n), c64);
            EXPECT_EQ(CRC64::CalcCRC(0, p, n, true), c64);
            EXPECT_EQ(CRC64::CalcCRC(0, p, n, false), c64);
            // Splitting at a third, e.g. 80 bytes into 26 and 54; the previous finished CRC passed
            // as the last argument continues it.
            const size_t cut = n / 3;
            EXPECT_EQ(crc32c(p + cut, n - cut, crc32c(p, cut)), c);
            EXPECT_EQ(crc32Zlib(p + cut, n - cut, crc32Zlib(p, cut)), z);
            EXPECT_EQ(CRC64::CalcCRC(CRC64::CalcCRC(0, p, cut), p + cut, n - cut, false), c64);
        }
    }
}

TEST(ChecksumTest, CombineEqualsCrcOfConcatenation) {
    // CombineCRC(crcA, crcB, lenB) gives the CRC of A followed by B; with lenB 0 it returns crcA
    // whatever crcB is.
    EXPECT_EQ(CRC64::CombineCRC(crc64Of("1234"), crc64Of("56789"), 5), 0x995DC9BBDF1939FAull);
    EXPECT_EQ(CRC64::CombineCRC(crc64Of("1234"), crc64Of("56789"), 0), crc64Of("1234"));
    EXPECT_EQ(CrcUtil::compose(crc32c("1234", 4), crc32c("56789", 5), 5, kCrc32cPolynomial),
              0xE3069283u);
    EXPECT_EQ(
        CrcUtil::compose(crc32Zlib("1234", 4), crc32Zlib("56789", 5), 5, kCrc32ZlibPolynomial),
        0xCBF43926u);

    const auto data = randomBytes(300000, 11);
    const size_t total = data.size();
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{4097}, total / 2, total - 1, total}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const uint8_t* a = data.data();
        const uint8_t* b = data.data() + cut;
        const size_t lenB = total - cut;
        EXPECT_EQ(CRC64::CombineCRC(CRC64::CalcCRC(0, a, cut), CRC64::CalcCRC(0, b, lenB), lenB),
                  CRC64::CalcCRC(0, a, total));
        EXPECT_EQ(CrcUtil::compose(crc32c(a, cut), crc32c(b, lenB), lenB, kCrc32cPolynomial),
                  crc32c(a, total));
        EXPECT_EQ(
            CrcUtil::compose(crc32Zlib(a, cut), crc32Zlib(b, lenB), lenB, kCrc32ZlibPolynomial),
            crc32Zlib(a, total));
        // A monomial computed once for lenB gives the same join as compose, which derives it from
        // the length.
        const uint32_t mono = CrcUtil::getMonomial(lenB, kCrc32cPolynomial);
        EXPECT_EQ(
            CrcUtil::composeWithMonomial(crc32c(a, cut), crc32c(b, lenB), mono, kCrc32cPolynomial),
            crc32c(a, total));
    }
}

// Lengths far beyond any buffer: joining is associative, (A B) C == A (B C).
TEST(ChecksumTest, CombineIsAssociativeForHugeLengths) {
    // Arbitrary words rather than real CRCs: combining is pure algebra on the values and lengths,
    // so lengths up to 2^50 need no data.
    const uint64_t a = 0x0123456789ABCDEFull, b = 0xFEDCBA9876543210ull, c = 0x0F1E2D3C4B5A6978ull;
    for (uint64_t lb : {1ull, 1ull << 33, (1ull << 40) + 12345}) {
        for (uint64_t lc : {3ull, (1ull << 50) + 7}) {
            EXPECT_EQ(CRC64::CombineCRC(CRC64::CombineCRC(a, b, lb), c, lc),
                      CRC64::CombineCRC(a, CRC64::CombineCRC(b, c, lc), lb + lc));
            const auto x = static_cast<uint32_t>(a), y = static_cast<uint32_t>(b),
                       z = static_cast<uint32_t>(c);
            // compose takes signed lengths, so the unsigned lengths are converted.
            const auto slb = static_cast<int64_t>(lb), slc = static_cast<int64_t>(lc);
            EXPECT_EQ(CrcUtil::compose(CrcUtil::compose(x, y, slb, kCrc32cPolynomial), z, slc,
                                       kCrc32cPolynomial),
                      CrcUtil::compose(x, CrcUtil::compose(y, z, slc, kCrc32cPolynomial), slb + slc,
                                       kCrc32cPolynomial));
        }
    }
}

TEST(ChecksumTest, Monomials) {
    // In reflected form the top bit is x^0, so 0x80000000 is 1; one byte shifts it to x^8, bit 23,
    // giving 0x00800000; four bytes give x^32 mod P, which is the reflected polynomial itself.
    EXPECT_EQ(CrcUtil::getMonomial(0, kCrc32cPolynomial), 0x80000000u);
    EXPECT_EQ(CrcUtil::getMonomial(1, kCrc32cPolynomial), 0x00800000u);
    EXPECT_EQ(CrcUtil::getMonomial(4, kCrc32cPolynomial), 0x82F63B78u);
    // Multiplying by the monomial of length 0, which is 1, leaves the value unchanged.
    EXPECT_EQ(CrcUtil::galoisFieldMultiply(0x12345678u, 0x80000000u, kCrc32cPolynomial),
              0x12345678u);
    // A negative length throws with a message naming the value; compose refuses it the same way.
    try {
        CrcUtil::getMonomial(-1, kCrc32cPolynomial);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "lengthBytes must be positive, got -1");
    }
    EXPECT_THROW(CrcUtil::compose(1, 2, -5, kCrc32ZlibPolynomial), std::runtime_error);
}

TEST(ChecksumTest, WordHelpersAndFileName) {
    // intToBytes writes the most significant byte first, and readInt reads the same order at a
    // given offset.
    const auto bytes = CrcUtil::intToBytes(0xE3069283u);
    ASSERT_EQ(bytes->size(), 4u);
    EXPECT_EQ(*bytes, std::string("\xE3\x06\x92\x83", 4));
    const uint8_t buf[] = {0, 0xE3, 0x06, 0x92, 0x83};
    EXPECT_EQ(CrcUtil::readInt(buf, 1), 0xE3069283u);
    EXPECT_EQ(CrcUtil::readInt(reinterpret_cast<const uint8_t*>(bytes->data()), 0), 0xE3069283u);
    // The checksum file name is the path with ".meta." and the index appended.
    EXPECT_EQ(*CrcUtil::getChecksumFileName(std::make_shared<std::string>("/d/f"), 3),
              "/d/f.meta.3");
}

// Copies the words exactly as they lie in memory, so the comparison sees bulk_crc's stored byte
// order.
std::vector<uint8_t> sumBytes(const std::vector<uint32_t>& sums) {
    std::vector<uint8_t> out(sums.size() * 4);
    std::memcpy(out.data(), sums.data(), out.size());
    return out;
}

TEST(ChecksumTest, ChunkSumsOfCheckString) {
    const auto* p = reinterpret_cast<const uint8_t*>(kCheck.data());
    struct Case {
        int32_t type;
        std::vector<uint8_t> expected;
    };
    for (const Case& c : {Case{kChecksumTypeCrc32c, {0xE3, 0x06, 0x92, 0x83}},
                          Case{kChecksumTypeCrc32Zlib, {0xCB, 0xF4, 0x39, 0x26}}}) {
        std::vector<uint32_t> sums(1, 0);
        EXPECT_EQ(bulk_crc(p, 9, sums.data(), c.type, 512, nullptr), 0);
        // The stored bytes are the CRC most significant byte first, as readInt and the byte swap
        // in ChunkSumWarnings also assume.
        EXPECT_EQ(sumBytes(sums), c.expected);
        crc32_error err{};
        // With an error record, bulk_crc verifies the sums already there instead of writing them,
        // and 0 means they match.
        EXPECT_EQ(bulk_crc(p, 9, sums.data(), c.type, 512, &err), 0);
    }
}

// Chunk counts that exercise runs of three, the one or two whole chunks after them, and a short
// last chunk; every word is the standard CRC of its chunk.
TEST(ChecksumTest, ChunkSumsEveryChunkCount) {
    const auto data = randomBytes(8 * 512 + 100, 3);
    for (int32_t type : {kChecksumTypeCrc32c, kChecksumTypeCrc32Zlib}) {
        for (size_t len : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{1025},
                           size_t{1536}, size_t{2048}, size_t{2560}, size_t{3073}, data.size()}) {
            SCOPED_TRACE("type " + std::to_string(type) + " length " + std::to_string(len));
            // Rounds up: 1025 bytes make three chunks, the last of one byte; 0 bytes make none.
            const size_t chunks = (len + 511) / 512;
            // A sentinel word after the last chunk catches any write past the end.
            std::vector<uint32_t> sums(chunks + 1, 0xAAAAAAAAu);
            ASSERT_EQ(bulk_crc(data.data(), len, sums.data(), type, 512, nullptr), 0);
            for (size_t i = 0; i < chunks; ++i) {
                const size_t n = std::min<size_t>(512, len - i * 512);
                const uint32_t crc = type == kChecksumTypeCrc32c
                                         ? crc32c(data.data() + i * 512, n)
                                         : crc32Zlib(data.data() + i * 512, n);
                EXPECT_EQ(CrcUtil::readInt(reinterpret_cast<const uint8_t*>(&sums[i]), 0), crc)
                    << "chunk " << i;
            }
            EXPECT_EQ(sums[chunks], 0xAAAAAAAAu) << "wrote past the last chunk";
            crc32_error err{};
            EXPECT_EQ(bulk_crc(data.data(), len, sums.data(), type, 512, &err), 0);
        }
    }
}

TEST(ChecksumTest, VerifyReportsFirstBadChunk) {
    auto data = randomBytes(1025, 5);
    std::vector<uint32_t> sums(3);
    ASSERT_EQ(bulk_crc(data.data(), data.size(), sums.data(), kChecksumTypeCrc32c, 512, nullptr),
              0);
    const std::vector<uint32_t> stored = sums;
    // Byte 700 lies in chunk 1 and byte 1024 in chunk 2.
    data[700] ^= 0x01;
    data[1024] ^= 0x01;  // a later bad chunk is not reported
    crc32_error err{};
    EXPECT_EQ(bulk_crc(data.data(), data.size(), sums.data(), kChecksumTypeCrc32c, 512, &err), -1);
    // The error points at the start of chunk 1, offset 512, and carries the stored word and the
    // freshly computed one.
    EXPECT_EQ(err.failedChunk, data.data() + 512);
    EXPECT_EQ(err.storedSum, stored[1]);
    EXPECT_NE(err.computedSum, stored[1]);
    // Verification leaves the stored sums as they were.
    EXPECT_EQ(sums, stored);
    EXPECT_EQ(CrcUtil::computeChunkedSums(512, kChecksumTypeCrc32c, sums.data(), data.data(),
                                          static_cast<int32_t>(data.size()), true),
              -1);
}

TEST(ChecksumTest, BadTypesAndSizes) {
    const auto* p = reinterpret_cast<const uint8_t*>(kCheck.data());
    uint32_t sum = 0x11111111u;
    crc32_error err{};
    struct Case {
        int32_t type;
        int32_t chunk;
    };
    // Types 3 and 0 and chunk sizes 0 and -4 are refused: -22 when computing, -2 when verifying,
    // with the sum untouched.
    for (const Case& c : {Case{3, 512}, Case{0, 512}, Case{kChecksumTypeCrc32c, 0},
                          Case{kChecksumTypeCrc32c, -4}}) {
        EXPECT_EQ(bulk_crc(p, 9, &sum, c.type, c.chunk, nullptr), -22);
        EXPECT_EQ(bulk_crc(p, 9, &sum, c.type, c.chunk, &err), -2);
        EXPECT_EQ(sum, 0x11111111u);
        EXPECT_EQ(CrcUtil::computeChunkedSums(c.chunk, c.type, &sum, p, 9, false), -1);
        EXPECT_EQ(CrcUtil::computeChunkedSums(c.chunk, c.type, &sum, p, 9, true), -1);
    }
    // computeChunkedSums refuses the invalid type and a negative length on its own, and writes
    // nothing.
    EXPECT_EQ(CrcUtil::computeChunkedSums(512, kChecksumTypeInvalid, &sum, p, 9, false), -1);
    EXPECT_EQ(CrcUtil::computeChunkedSums(512, kChecksumTypeCrc32c, &sum, p, -1, false), -1);
    EXPECT_EQ(sum, 0x11111111u);
    EXPECT_EQ(CrcUtil::computeChunkedSums(512, kChecksumTypeCrc32c, &sum, p, 9, false), 0);
    // Verifying right after computing checks the single 9-byte chunk against the sum just written.
    EXPECT_EQ(CrcUtil::computeChunkedSums(512, kChecksumTypeCrc32c, &sum, p, 9, true), 0);
}

TEST(ChecksumTest, ChunkSumWarnings) {
    kestrun::testing::ScopedCaptureLogger capture("%L %v");
    const auto* p = reinterpret_cast<const uint8_t*>(kCheck.data());
    uint32_t sum = 0;
    struct Case {
        int32_t type;
        bool verify;
        std::string line;
    };
    // For type 3 the wrapper logs the code bulk_crc returned; the invalid type gets its own
    // warning in both modes.
    for (const Case& c :
         {Case{3, false, "W Bad response code -22"}, Case{3, true, "W Bad response code -2"},
          Case{kChecksumTypeInvalid, false, "W Invalid CRC type -1"},
          Case{kChecksumTypeInvalid, true, "W Invalid CRC type -1"}}) {
        capture.sink().clear();
        EXPECT_EQ(CrcUtil::computeChunkedSums(512, c.type, &sum, p, 9, c.verify), -1);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line});
    }

    auto data = randomBytes(1025, 9);
    std::vector<uint32_t> sums(3);
    ASSERT_EQ(CrcUtil::computeChunkedSums(512, kChecksumTypeCrc32Zlib, sums.data(), data.data(),
                                          1025, false),
              0);
    // Flipping a bit in byte 512 breaks chunk 1 only.
    data[512] ^= 0x80;
    // Swapped into stored order, as the warning prints both words as they lie in memory.
    const uint32_t bad = __builtin_bswap32(crc32Zlib(data.data() + 512, 512));
    capture.sink().clear();
    EXPECT_EQ(CrcUtil::computeChunkedSums(512, kChecksumTypeCrc32Zlib, sums.data(), data.data(),
                                          1025, true),
              -1);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "W Verify checksum failed for data start from position512"
                                   ", expected crc " +
                                   std::to_string(sums[1]) + ", got crc " + std::to_string(bad)});
}

TEST(ChecksumDeathTest, PipelineRefusesOtherBlockCounts) {
    const uint8_t buf[16] = {};
    uint32_t a = 0, b = 0, c = 0;
    // The pipelined functions abort with a "block count" message for a count of 4 or 0.
    EXPECT_DEATH(pipelined_crc32c_sb8(&a, &b, &c, buf, 4, 4), "block count");
    EXPECT_DEATH(pipelined_crc32_zlib_sb8(&a, &b, &c, buf, 4, 0), "block count");
}

}  // namespace
