// The CRC composer and the data checksums held against a bitwise CRC-32C written here, and the
// MD5 results against digests computed outside the project.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/blocklet_buffer.h"
#include "modes/vnf/crc_composer.h"
#include "modes/vnf/data_checksum.h"

namespace {

// CRC-32C one bit at a time: reflected 0x82F63B78, preset and final XOR 0xFFFFFFFF.
uint32_t bitwiseCrc32c(const std::string& data, size_t from = 0, size_t length = std::string::npos) {
    // Clamps the length so a range that runs past the end covers only the bytes that remain. This
    // covers the default npos and a last chunk shorter than 512. It requires from <= data.size(),
    // or the subtraction wraps.
    length = std::min(length, data.size() - from);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < from + length; ++i) {
        crc ^= static_cast<uint8_t>(data[i]);
        for (int b = 0; b < 8; ++b) {
            // Reflected form: shift right, then fold the polynomial back in whenever the bit
            // shifted out was 1. Eight rounds consume one byte, low bit first.
            crc = (crc >> 1) ^ ((crc & 1u) ? 0x82F63B78u : 0u);
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

// Most significant byte first, the layout the digests and checksum arrays are compared against;
// 0xAABBCCDD gives the bytes AA BB CC DD.
std::string bigEndian(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The fixed seed makes the bytes the same on every run, so a failure can be reproduced. Each char
// keeps the low 8 bits of one 32-bit draw.
std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

// Two lowercase digits per byte, high nibble first, the form of the pinned digest strings below.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// One CRC per 512-byte chunk, concatenated big-endian. For 1000 bytes that is 8 bytes, and the
// second CRC covers only the last 488 bytes because bitwiseCrc32c clamps the length.
std::string chunkCrcs(const std::string& data) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += 512) {
        out += bigEndian(bitwiseCrc32c(data, at, 512));
    }
    return out;
}

// Each round cuts the data at random places, feeds each piece's own CRC with its length, and
// expects the CRC of the whole buffer. The combined result must not depend on where the cuts fall.
TEST(CrcComposerTest, RandomSplitsGiveTheDirectCrc) {
    const std::string data = randomBytes(5000, 7);
    const uint32_t direct = bitwiseCrc32c(data);
    std::mt19937 gen(11);
    for (int round = 0; round < 50; ++round) {
        auto composer = CrcComposer::newCrcComposer(512);
        size_t at = 0;
        while (at < data.size()) {
            // Mix pieces of the hinted length with pieces of any other length, also empty ones.
            size_t len = (gen() % 3 == 0) ? 512 : gen() % 700;
            // The last piece is cut to what is left, so the pieces sum to exactly 5000 bytes.
            len = std::min(len, data.size() - at);
            // Zero-length pieces must also return 0 and leave the running value unchanged, or the
            // final digest would differ from the direct CRC.
            ASSERT_EQ(composer->update(bitwiseCrc32c(data, at, len), static_cast<int64_t>(len)), 0);
            at += len;
        }
        EXPECT_EQ(*composer->digest(), bigEndian(direct)) << "round " << round;
    }
}

TEST(CrcComposerTest, DigestAndArrayUpdateEdges) {
    auto composer = CrcComposer::newCrcComposer(512);
    // With nothing fed, the digest is an empty string rather than the CRC of zero bytes.
    EXPECT_EQ(*composer->digest(), "") << "nothing fed gives no value";

    const std::string crcs(6, '\x01');
    // Six bytes is not a whole number of 4-byte CRCs, so the array is refused with -1.
    EXPECT_EQ(composer->update(crcs.data(), 0, 6, 512), -1) << "length not a multiple of 4";
    EXPECT_EQ(*composer->digest(), "") << "a refused array adds nothing";
    // An empty array is accepted and contributes nothing.
    EXPECT_EQ(composer->update(crcs.data(), 0, 0, 512), 0);
    EXPECT_EQ(composer->update(0x12345678u, -1), -1) << "negative length";

    ASSERT_EQ(composer->update(0xAABBCCDDu, 10), 0);
    // A single piece digests to its own CRC, whatever length it was given.
    EXPECT_EQ(*composer->digest(), bigEndian(0xAABBCCDDu));
    // Taking a digest resets the composer, so the next digest is empty as if nothing had been fed.
    EXPECT_EQ(*composer->digest(), "") << "a second digest starts from an empty digest";

    // The final 100 acts as the stripe end here. The first 60-byte piece fits, but the second
    // would end at 120, past 100, and is refused.
    CrcComposer striped(0x82F63B78u, 0, 512, 100);
    EXPECT_EQ(striped.update(1u, 60), 0);
    EXPECT_EQ(striped.update(2u, 60), -1) << "a piece crossing the stripe end";
}

TEST(DataChecksumTest, ChecksumSizesAndChunkCrcs) {
    struct Case {
        int64_t length;
        int64_t size;
    };
    // Expected sizes are 4 bytes per started 512-byte chunk, with 4 as the minimum even for length
    // 0. So 513 bytes needs 8, 128 MiB needs 262144 chunks (1 MiB of sums), and 3·2^31 bytes needs
    // 3·2^31/128, a size that only fits in 64 bits.
    for (const Case& c : std::vector<Case>{{0, 4},
                                           {1, 4},
                                           {512, 4},
                                           {513, 8},
                                           {134217728, 1048576},
                                           {int64_t{3} << 31, (int64_t{3} << 31) / 128}}) {
        EXPECT_EQ(DataChecksum::getChecksumSize(c.length), c.size) << c.length;
    }

    // With these arguments the sums match bitwiseCrc32c over 512-byte chunks, as the comparison
    // below checks.
    DataChecksum checksum(512, 1);
    const std::string data = randomBytes(1000, 3);
    auto sums = checksum.computeChecksum(data.data(), 1000);
    ASSERT_NE(sums, nullptr);
    // 1000 bytes is one full chunk and a partial one of 488, so 8 bytes of sums.
    ASSERT_EQ(sums->size, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sums->data), 8),
              bigEndian(bitwiseCrc32c(data, 0, 512)) + bigEndian(bitwiseCrc32c(data, 512, 488)));
    // Zero length gives null, not an empty array.
    EXPECT_EQ(checksum.computeChecksum(data.data(), 0), nullptr) << "no CRC of no data";
    EXPECT_EQ(DataChecksum(512, 7).computeChecksum(data.data(), 1000), nullptr) << "bad type";
}

TEST(DataChecksumTest, CompositeCrcOfChunkCrcsIsTheCrcOfTheData) {
    DataChecksum checksum(512, 1);
    // The lengths make the last chunk 1, 511, 512, 1 or another partial size, so every shape of
    // final chunk is combined.
    for (size_t length : {1, 511, 512, 513, 1024, 4097, 70000}) {
        const std::string data = randomBytes(length, static_cast<uint32_t>(length));
        std::shared_ptr<std::string> out;
        // The call gets the data length, not the array length. The size of the final chunk, for
        // example 1 byte for 513, is not in the array and must follow from that length.
        ASSERT_EQ(checksum.computeCompositeCrc(chunkCrcs(data).data(),
                                               static_cast<int64_t>(length), out),
                  0);
        EXPECT_EQ(*out, bigEndian(bitwiseCrc32c(data))) << length;
    }
    std::shared_ptr<std::string> empty;
    // No data succeeds and leaves an empty string, like the composer's digest with nothing fed.
    ASSERT_EQ(checksum.computeCompositeCrc("", 0, empty), 0);
    EXPECT_EQ(*empty, "");
}

TEST(DataChecksumTest, CompositeFileCrcFromBlockCrcs) {
    const std::string data = randomBytes(3000, 5);
    // Three block CRCs of 1024, 1024 and 952 bytes that together cover all 3000 bytes.
    std::string blockCrcs = bigEndian(bitwiseCrc32c(data, 0, 1024)) +
                            bigEndian(bitwiseCrc32c(data, 1024, 1024)) +
                            bigEndian(bitwiseCrc32c(data, 2048, 952));
    auto lengths = std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{1024, 1024, 952});
    // out starts nonzero and is reused for each case below. The empty case at the end expects 0,
    // so every call must write it.
    int32_t out = 1;
    // INT64_MAX as the limit lets every listed length count in full.
    ASSERT_EQ(DataChecksum::makeCompositeCrcResult(INT64_MAX, blockCrcs.data(), lengths, out), 0);
    EXPECT_EQ(static_cast<uint32_t>(out), bitwiseCrc32c(data));

    // A limit shorter than the listed blocks counts the last block with what is left.
    std::string shortCrcs = bigEndian(bitwiseCrc32c(data, 0, 1024)) +
                            bigEndian(bitwiseCrc32c(data, 1024, 100));
    auto listed = std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{1024, 2000});
    // The limit 1124 is 1024 from the first block plus 100 from the second, although 2000 is
    // listed for it. The second CRC therefore covers only those 100 bytes.
    ASSERT_EQ(DataChecksum::makeCompositeCrcResult(1124, shortCrcs.data(), listed, out), 0);
    EXPECT_EQ(static_cast<uint32_t>(out), bitwiseCrc32c(data, 0, 1124));

    auto one = std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{3000});
    const std::string whole = bigEndian(bitwiseCrc32c(data));
    // A single block's CRC composes to itself.
    ASSERT_EQ(DataChecksum::makeCompositeCrcResult(INT64_MAX, whole.data(), one, out), 0);
    EXPECT_EQ(static_cast<uint32_t>(out), bitwiseCrc32c(data));

    // No blocks and no CRCs give 0.
    ASSERT_EQ(DataChecksum::makeCompositeCrcResult(
                  INT64_MAX, "", std::make_shared<std::vector<int64_t>>(), out),
              0);
    EXPECT_EQ(out, 0);
}

TEST(DataChecksumTest, Md5OfBlockMd5sIsZeroPadded) {
    // Digests pinned with Python's hashlib.
    std::stringstream empty;
    std::shared_ptr<std::string> out;
    // An empty stream is hashed as if it were 32 zero bytes, as the message states.
    ASSERT_EQ(DataChecksum::makeMd5CrcResult(empty, out), 0);
    EXPECT_EQ(hex(*out), "70bc8f4b72a86921468bf8e8441dce51") << "32 zero bytes";

    std::stringstream three;
    std::string bytes;
    for (int i = 0; i < 3; ++i) {
        for (int b = 0; b < 16; ++b) {
            bytes.push_back(static_cast<char>(b));
        }
    }
    three << bytes;
    ASSERT_EQ(DataChecksum::makeMd5CrcResult(three, out), 0);
    EXPECT_EQ(hex(*out), "f1849b2fbd4f8e307e9901f593550361") << "48 bytes padded to 64";

    // Hashes a raw buffer of the given length directly, with no stream.
    ASSERT_EQ(DataChecksum::computeMd5Crc("abc", 3, out), 0);
    EXPECT_EQ(hex(*out), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
