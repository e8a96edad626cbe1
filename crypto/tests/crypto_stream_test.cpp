/*
 * Tests the positioned CTR streams. CryptoInputStream and CryptoOutputStream may start at any byte
 * offset of a file whose keystream begins at the initial IV, and must match one whole-file OpenSSL
 * pass. The IV for an offset is the initial IV plus offset / 16, added as a 128-bit big-endian
 * number. Cases cover fixed and random ranges for AES with 32- and 16-byte keys and SM4, explicit
 * positions that jump within or across blocks, and failures that must leave the data and the
 * stream's offset unchanged.
 */
#include "crypto/crypto_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/tests/capture_sink.h"
#include "crypto/openssl_cipher.h"
#include "crypto/tests/crypto_test_util.h"

using kestrun::crypto_test::fromHex;
using kestrun::crypto_test::toHex;

namespace {

// A shared string holding s, the form init takes for the key and IV.
StringPtr bytes(const std::string& s) { return std::make_shared<std::string>(s); }

// A writable pointer to the string's bytes; s must outlive it and must not be resized while it is
// used.
uint8_t* raw(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // Byte i is (i * 131 + 7) mod 256, so byte 0 is 7 and byte 1 is 138; a keystream applied at
    // the wrong offset changes the result.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

// The whole file encrypted in one pass by OpenSSL from the initial IV: the reference that every
// positioned range must agree with.
std::string encryptWhole(uint8_t suite, const std::string& key, const std::string& iv,
                         std::string data) {
    // One encryptor for the suite, keyed from offset 0, transforms the copy in place.
    auto enc = CryptoCodec::forSuite(suite)->createEncryptor();
    enc->init(key, iv);
    EXPECT_EQ(enc->encrypt(raw(data), data.size()), 0);
    return data;
}

}  // namespace

TEST(CryptoStreamTest, IvOfABlockCarriesOver128Bits) {
    CryptoInputStream stream(std::make_shared<AesCtrCryptoCodec>());
    // position / 16 is added to the IV: 0 and 15 keep it, 16 and 17 add one (...eeff becomes
    // ...ef00), carries run through every byte, the all-ones IV wraps to zero, and
    // 0xFFFFFFFFFFFFFFF0 / 16 adds 0x0FFFFFFFFFFFFFFF.
    struct Case {
        const char* iv;
        uint64_t position;
        const char* expected;
    } cases[] = {
        {"00112233445566778899aabbccddeeff", 0, "00112233445566778899aabbccddeeff"},
        {"00112233445566778899aabbccddeeff", 15, "00112233445566778899aabbccddeeff"},
        {"00112233445566778899aabbccddeeff", 16, "00112233445566778899aabbccddef00"},
        {"00112233445566778899aabbccddeeff", 17, "00112233445566778899aabbccddef00"},
        {"0011223344556677ffffffffffffffff", 16, "00112233445566780000000000000000"},
        {"00112233445566ffffffffffffffffff", 16, "00112233445567000000000000000000"},
        {"ffffffffffffffffffffffffffffffff", 16, "00000000000000000000000000000000"},
        {"ffffffffffffffffffffffffffffffff", 32, "00000000000000000000000000000001"},
        {"00000000000000000000000000000000", 0xFFFFFFFFFFFFFFFFull / 16 * 16,
         "00000000000000000fffffffffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.iv) + " @" + std::to_string(c.position));
        EXPECT_EQ(toHex(*stream.updateIV(c.position, fromHex(c.iv))), c.expected);
    }
    // Counter 2^64 - 1 from a zero IV fills the low eight bytes.
    std::string zero(16, '\0');
    std::string out(16, '\0');
    CryptoBuffer outWindow{raw(out), 0, 16};
    // calculateIV takes the block counter itself, not a byte position, and writes the sum into the
    // output window.
    stream.calculateIV(CryptoBuffer{raw(zero), 0, 16}, 0xFFFFFFFFFFFFFFFFull, &outWindow);
    EXPECT_EQ(toHex(out), "0000000000000000ffffffffffffffff");

    kestrun::testing::ScopedCaptureLogger capture("%v");
    // A 12-byte IV is refused with a warning, and the result is 12 zero bytes (24 hex digits).
    EXPECT_EQ(toHex(*stream.updateIV(16, std::string(12, '\x01'))), std::string(24, '0'));
    EXPECT_TRUE(kestrun::testing::hasLine(capture.lines(), "invalid init iv length 12, expect 16"));
}

// Encrypt once from offset 0, then decrypt ranges that start anywhere: block starts, block ends,
// straddles, a range over the carry out of the IV's low eight bytes, and seeded random rows.
TEST(CryptoStreamTest, RandomOffsetRangesDecryptToThePlainBytes) {
    // 4133 = 258 * 16 + 5, so the file ends five bytes into a block.
    const size_t kSize = 4096 + 37;
    const std::string plain = pattern(kSize);
    struct Suite {
        uint8_t suite;
        std::string key;
    } suites[] = {
        {0, std::string(32, '\x5a')}, {0, std::string(16, '\x3c')}, {1, std::string(16, '\x77')}};
    const std::string ivs[] = {fromHex("00112233445566778899aabbccddeeff"),
                               fromHex("0011223344556677fffffffffffffffd"),
                               fromHex("fffffffffffffffffffffffffffffffe")};

    std::vector<std::pair<uint64_t, uint64_t>> rows = {
        {0, 1},  {0, 16}, {15, 1},  {15, 2},    {16, 16},       {17, 15},         {17, 100},
        {31, 2}, {40, 8}, {47, 34}, {0, kSize}, {kSize - 1, 1}, {kSize - 17, 17}, {4095, 38},
    };
    // The fixed seed gives the same 40 rows on every run; each length runs from 1 to the bytes
    // left after its offset.
    std::mt19937_64 random(20261216);
    for (int i = 0; i < 40; ++i) {
        uint64_t off = random() % kSize;
        rows.emplace_back(off, 1 + random() % (kSize - off));
    }

    for (const auto& s : suites) {
        auto codec = CryptoCodec::forSuite(s.suite);
        for (const auto& iv : ivs) {
            SCOPED_TRACE(toHex(iv) + " suite " + std::to_string(s.suite) + " key " +
                         std::to_string(s.key.size()));
            const std::string cipher = encryptWhole(s.suite, s.key, iv, plain);

            // The output stream written from 0 in uneven pieces gives the same file.
            CryptoOutputStream out(codec);
            ASSERT_EQ(out.init(0, bytes(s.key), bytes(iv)), 0);
            std::string written = plain;
            size_t at = 0;
            for (size_t n : {5, 7, 20, 1, 300, 3}) {
                // Position -1 continues from the stream's own offset; the last piece names offset
                // 336 (5+7+20+1+300+3), which is exactly where the stream stands.
                ASSERT_EQ(out.encrypt(raw(written) + at, n, -1), 0);
                at += n;
            }
            ASSERT_EQ(out.encrypt(raw(written) + at, kSize - at, static_cast<int64_t>(at)), 0);
            EXPECT_EQ(written, cipher);

            CryptoInputStream in(codec);
            for (const auto& [off, len] : rows) {
                SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(len));
                // Re-initialized at each row's offset; after the decrypt, getOffset must have
                // moved on by the length.
                ASSERT_EQ(in.init(off, bytes(s.key), bytes(iv)), 0);
                std::string range = cipher.substr(off, len);
                ASSERT_EQ(in.decrypt(raw(range), len, -1), 0);
                EXPECT_EQ(range, plain.substr(off, len));
                EXPECT_EQ(in.getOffset(), off + len);
            }
            // Piecewise through one stream, window form, moving by position alone.
            std::string back(kSize, '\0');
            // No init between rows: each window starts at the row's offset and passes that offset
            // as its position, so one stream must jump backward and forward.
            for (const auto& [off, len] : rows) {
                std::string src = cipher;
                CryptoBuffer iw{raw(src), static_cast<int64_t>(off),
                                static_cast<int64_t>(off + len)};
                CryptoBuffer ow{raw(back), static_cast<int64_t>(off), static_cast<int64_t>(kSize)};
                ASSERT_EQ(in.decrypt(&iw, &ow, static_cast<int64_t>(off)), 0);
                EXPECT_EQ(back.substr(off, len), plain.substr(off, len));
            }
        }
    }
}

TEST(CryptoStreamTest, PositionsFollowTheStream) {
    auto codec = std::make_shared<AesCtrCryptoCodec>();
    const std::string key(32, '\x11');
    const std::string iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = pattern(64);
    const std::string cipher = encryptWhole(0, key, iv, plain);

    CryptoInputStream in(codec);
    // From offset 3: 5 bytes at the stream's offset, 7 at position 8 (where it stands), then 20
    // more, ending at 3 + 5 + 7 + 20 = 35.
    ASSERT_EQ(in.init(3, bytes(key), bytes(iv)), 0);
    std::string data = cipher.substr(3, 32);
    ASSERT_EQ(in.decrypt(raw(data), 5, -1), 0);
    ASSERT_EQ(in.decrypt(raw(data) + 5, 7, 8), 0);
    ASSERT_EQ(in.decrypt(raw(data) + 12, 20, -1), 0);
    EXPECT_EQ(data, plain.substr(3, 32));
    EXPECT_EQ(in.getOffset(), 35u);

    // Standing at 10; positions 10 (continue), 27 (other block) and 26 (same offset within its
    // block as 10) each give the bytes of the position named.
    for (uint64_t pos : {10, 27, 26, 0, 63}) {
        // Re-initialized each time so every jump starts from offset 10; 0 and 63 add a jump
        // backward and one to the last byte.
        ASSERT_EQ(in.init(0, bytes(key), bytes(iv)), 0);
        std::string head = cipher.substr(0, 10);
        ASSERT_EQ(in.decrypt(raw(head), 10, -1), 0);
        std::string tail = cipher.substr(pos, 1);
        ASSERT_EQ(in.decrypt(raw(tail), 1, static_cast<int64_t>(pos)), 0);
        EXPECT_EQ(tail, plain.substr(pos, 1)) << pos;
    }
}

TEST(CryptoStreamTest, FailuresAreReportedAndChangeNothing) {
    auto codec = std::make_shared<Sm4CtrCryptoCodec>();
    const std::string key(16, '\x22');
    const std::string iv(16, '\x33');
    // Each case runs on a fresh stream and must return -1, leave the 17 data bytes unchanged and
    // log its message.
    struct Case {
        const char* name;
        std::function<int32_t(CryptoInputStream&, std::string&)> run;
        const char* message;
    } cases[] = {
        {"not inited",
         [](CryptoInputStream& s, std::string& d) { return s.decrypt(raw(d), d.size(), -1); },
         "Crypto input stream not inited"},
        {"short iv",
         [&](CryptoInputStream& s, std::string& d) {
             EXPECT_EQ(s.init(0, bytes(key), bytes(std::string(12, 'i'))), -1);
             return s.decrypt(raw(d), d.size(), -1);
         },
         "invalid init iv length 12, expect 16"},
        {"long key for SM4",
         [&](CryptoInputStream& s, std::string& d) {
             // SM4 takes 16-byte keys, so a 32-byte key fails in EVP init, and a later decrypt at
             // position 0 fails as well.
             EXPECT_EQ(s.init(0, bytes(std::string(32, 'k')), bytes(iv)), -1);
             return s.decrypt(raw(d), d.size(), 0);
         },
         "error in EVP_CipherInit_ex"},
        {"absent key",
         [&](CryptoInputStream& s, std::string& d) {
             // An absent key leaves the stream uninitialized, as in the first case.
             EXPECT_EQ(s.init(0, nullptr, bytes(iv)), -1);
             return s.decrypt(raw(d), d.size(), -1);
         },
         "Crypto input stream not inited"},
        {"short output window",
         [&](CryptoInputStream& s, std::string& d) {
             EXPECT_EQ(s.init(0, bytes(key), bytes(iv)), 0);
             // The output has one byte too little room; the input window, the output bytes and the
             // offset must all stay as they were.
             std::string out(d.size() - 1, 'o');
             CryptoBuffer iw{raw(d), 0, static_cast<int64_t>(d.size())};
             CryptoBuffer ow{raw(out), 0, static_cast<int64_t>(out.size())};
             int32_t r = s.decrypt(&iw, &ow, -1);
             EXPECT_EQ(iw.position, 0);
             EXPECT_EQ(out, std::string(d.size() - 1, 'o'));
             EXPECT_EQ(s.getOffset(), 0u);
             return r;
         },
         "output buffer remaining not enough"},
        {"negative position",
         [&](CryptoInputStream& s, std::string& d) {
             EXPECT_EQ(s.init(0, bytes(key), bytes(iv)), 0);
             // Only -1 means continue; -2 is rejected as a position.
             return s.decrypt(raw(d), d.size(), -2);
         },
         "invalid stream position -2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestrun::testing::ScopedCaptureLogger capture("%v");
        CryptoInputStream stream(codec);
        std::string data = "ciphertext bytes!";
        EXPECT_EQ(c.run(stream, data), -1);
        EXPECT_EQ(data, "ciphertext bytes!");
        EXPECT_TRUE(kestrun::testing::hasLine(capture.lines(), c.message));
    }

    // After a refused transform the stream re-positions and recovers on its own.
    const std::string plain = pattern(40);
    const std::string cipher = encryptWhole(1, key, iv, plain);
    CryptoInputStream stream(codec);
    ASSERT_EQ(stream.init(0, bytes(key), bytes(iv)), 0);
    std::string data = cipher;
    ASSERT_EQ(stream.decrypt(raw(data), 7, -1), 0);
    {
        kestrun::testing::ScopedCaptureLogger capture("%v");
        std::string out(2, 'o');
        // Bytes 7 to 20 (13 of them) cannot fit a 2-byte window, so the call is refused; the next
        // call must still continue correctly from offset 7.
        CryptoBuffer iw{raw(data), 7, 20};
        CryptoBuffer ow{raw(out), 0, 2};
        EXPECT_EQ(stream.decrypt(&iw, &ow, -1), -1);
    }
    ASSERT_EQ(stream.decrypt(raw(data) + 7, 33, -1), 0);
    EXPECT_EQ(data, plain);

    // Output stream: an empty window changes nothing; each length round-trips.
    CryptoOutputStream out(codec);
    ASSERT_EQ(out.init(5, bytes(key), bytes(iv)), 0);
    // An empty window (position 3, limit 3) succeeds, and the offset of 5 set by init stays where
    // it was.
    CryptoBuffer empty{raw(data), 3, 3};
    EXPECT_EQ(out.encrypt(&empty, &empty, -1), 0);
    EXPECT_EQ(out.getOffset(), 5u);
    // Lengths below, at and just past one and two blocks; each in-place encrypt keeps the size and
    // matches the same prefix of the whole-file reference.
    for (size_t n : {1, 15, 16, 17, 33}) {
        std::string d = plain.substr(0, n);
        ASSERT_EQ(out.init(0, bytes(key), bytes(iv)), 0);
        ASSERT_EQ(out.encrypt(raw(d), n, -1), 0);
        EXPECT_EQ(d.size(), n);
        EXPECT_EQ(d, cipher.substr(0, n));
    }
}
