/*
 * Tests the cipher layer: the suite table, parsing of ALG/MODE/PADDING transformation strings, and
 * CTR encryption through CryptoCodec encryptors and decryptors against known answers from the
 * openssl command line. Both the whole-array form and the CryptoBuffer window form are exercised;
 * a window is a pointer with a position and a limit, and a successful call advances position by
 * the bytes handled. Failure paths check that nothing is written or consumed, that the
 * context-reset flag is raised with a logged reason, and that a later init clears it. Log lines
 * are captured with a bare message pattern and matched by substring.
 */
#include "crypto/openssl_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tests/capture_sink.h"
#include "crypto/crypto_cipher_suite.h"
#include "crypto/crypto_codec.h"
#include "crypto/openssl_cipher_ctr.h"
#include "crypto/tests/crypto_test_util.h"

using kestrun::crypto_test::fromHex;
using kestrun::crypto_test::toHex;

namespace {

// 56 bytes: three full 16-byte blocks plus 8, so every known answer also covers a partial last
// block.
const std::string kPlain = "The quick brown fox jumps over the lazy dog, 0123456789!";
// 16-byte key in hex; kKey256 below is 32 bytes and begins with the same 16.
const std::string kKey128 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

}  // namespace

// Only enums 0 and 1 name a suite; any other value, up to 255, reports Unknown with zero sizes.
TEST(CryptoCipherSuiteTest, TableOfSuites) {
    struct Case {
        uint8_t suite;
        const char* name;
        int32_t block;
        int32_t key;
    } cases[] = {{0, "AES/CTR/NoPadding", 16, 32},
                 {1, "SM4/CTR/NoPadding", 16, 16},
                 {2, "Unknown", 0, 0},
                 {255, "Unknown", 0, 0}};
    for (const auto& c : cases) {
        CryptoCipherSuite suite(c.suite);
        EXPECT_EQ(suite.getEnum(), c.suite);
        EXPECT_EQ(suite.getName(), c.name);
        EXPECT_EQ(suite.getAlgorithmBlockSize(), c.block);
        EXPECT_EQ(suite.getAlgorithmKeySize(), c.key);
    }
    // toString lists name, block size and key size in this fixed format.
    EXPECT_EQ(CryptoCipherSuite(0).toString(),
              "{name: AES/CTR/NoPadding, algorithmBlockSize: 16, algorithmKeySize: 32}");
}

// Parsing splits on '/', trims spaces, skips empty parts and matches algorithm and mode
// case-sensitively; a part it cannot use becomes -1 with a logged warning.
TEST(OpensslCipherTransformTest, ParsesAndRefusesUnsupported) {
    struct Case {
        const char* text;
        int32_t alg;
        int32_t padding;
        const char* message;  // empty: no warning at all
    } cases[] = {
        {"AES/CTR/NoPadding", 0, 0, ""},
        {"SM4/CTR/NoPadding", 1, 0, ""},
        {" AES / CTR / NoPadding ", 0, 0, ""},
        {"AES//CTR/NoPadding", 0, 0, ""},
        {"AES/CTR/NoPadding/extra", 0, 0, "invalid openssl cipher transformation format"},
        {"aes/ctr/NoPadding", -1, 0, "doesn't support algorithm aes and modectr"},
        {"AES/CBC/NoPadding", -1, 0, "doesn't support algorithm AES and modeCBC"},
        {"AES/CTR/PKCS5Padding", 0, -1, "doesn't support padding"},
        {"AES/CTR", -1, -1, "invalid openssl cipher transformation format"},
        {"", -1, -1, "invalid openssl cipher transformation format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kestrun::testing::ScopedCaptureLogger capture("%v");
        OpensslCipherTransform transform(S(c.text));
        EXPECT_EQ(transform.getAlogMode(), c.alg);
        EXPECT_EQ(transform.getPadding(), c.padding);
        // An empty expected message means no line may be captured at all.
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_TRUE(kestrun::testing::hasLine(capture.lines(), c.message));
        }
    }
    kestrun::testing::ScopedCaptureLogger capture("%v");
    // A null transformation is handled like a malformed one.
    OpensslCipherTransform absent(nullptr);
    EXPECT_EQ(absent.getAlogMode(), -1);
    EXPECT_TRUE(
        kestrun::testing::hasLine(capture.lines(), "invalid openssl cipher transformation format"));
}

// Known answers made with
//   printf 'The quick brown fox jumps over the lazy dog, 0123456789!' > pt.txt
//   openssl enc -<cipher> -nopad -K <key> -iv <iv> -in pt.txt | xxd -p -c 200
// with key 000102..0f (16 bytes) or 000102..1f (32 bytes). The IVs ending in eight FF bytes carry
// into byte 7 at block 1; sixteen FF bytes wrap to zero.
TEST(OpensslCipherCtrTest, KnownAnswersOfOpensslEnc) {
    struct Case {
        uint8_t suite;
        const std::string& key;
        const char* iv;
        const char* cipher;
    } cases[] = {
        {0, kKey128, "00112233445566778899aabbccddeeff",
         "3dac85f81b0e6d53b3edd5f21fc3ab7abb17ff1dc028ea8897b7d183246cee46fe1533d37a6b156d5d47d391"
         "43951fb24a97ac3b9c050530"},
        {0, kKey128, "0011223344556677ffffffffffffffff",
         "756030aab5c7abb6a746acd772157ec0316913561878aebced3838f047cf84728ae9402c0ad673fb5a203b5c"
         "129102f2f83180579340847b"},
        {0, kKey128, "ffffffffffffffffffffffffffffffff",
         "682c7a12bf72eb400ff7c0eb6127d533a0ce4317edfa36f21c6fee14c4baf80d1b2333f9f4bacd3e2d14dacf"
         "45c41c387ae2b265aea39fad"},
        {0, kKey256, "00112233445566778899aabbccddeeff",
         "dacad2ea20122cdc81dc2be2243e0ea99010f6d22684e1ba0a2dc2242b2f990f48de267f414aa5552419de33"
         "cfff3dbc8256c426f5533109"},
        {0, kKey256, "0011223344556677ffffffffffffffff",
         "95922e6945d5df30498735c9626995ad26c91d906724a79fee2e9bbc4fe17e8e9be99ca61e198103d58b26af"
         "843f1d3caf0f100d42913625"},
        {0, kKey256, "ffffffffffffffffffffffffffffffff",
         "bdf1813d3dd219b938a7730932f839ce94ff7896403cf2a0dad3f51cb85c57f4983856c22bc3e6c5c299fc1d"
         "68f2070f3d8880e88214ba9c"},
        {1, kKey128, "00112233445566778899aabbccddeeff",
         "20a82324f014d290bfee9d41bc83479e61e56631b31df3328f67c5e01ef8c187f2d0af6f430bfaff641e8a4b"
         "2af489962471a2179f0aecc5"},
        {1, kKey128, "0011223344556677ffffffffffffffff",
         "b7c9b93c809d17a4f6a0def0c19683773c785ea85e4d1b74bb564d89e697f1c3e6e0c59e105841016835a87a"
         "0168ed5ee3f74bb5a1bf6af4"},
        {1, kKey128, "ffffffffffffffffffffffffffffffff",
         "3ebf9b793c6ce30c1399c246dd43c5c878f94c971a8cc3cada14202c9aeda2d792b0d2bf5b1e32dd83f1fdda"
         "6c9aeade1169b8f9d518637d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.iv) + " suite " + std::to_string(c.suite));
        // Suite 0 selects AES and suite 1 SM4; the key length passed to init picks AES-128 or
        // AES-256.
        auto codec = CryptoCodec::forSuite(c.suite);
        auto enc = codec->createEncryptor();
        enc->init(fromHex(c.key), fromHex(c.iv));
        std::string bytes = kPlain;
        // The array form encrypts in place and returns 0 on success.
        ASSERT_EQ(enc->encrypt(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0);
        EXPECT_EQ(toHex(bytes), c.cipher);

        // Window form, through the decryptor, in two pieces of 10 and the rest.
        auto dec = codec->createDecryptor();
        dec->init(fromHex(c.key), fromHex(c.iv));
        std::string out(bytes.size(), '\0');
        // Window fields are pointer, position and limit, so this reads bytes 0 to 9.
        CryptoBuffer in1{reinterpret_cast<uint8_t*>(bytes.data()), 0, 10};
        CryptoBuffer outw{reinterpret_cast<uint8_t*>(out.data()), 0,
                          static_cast<int64_t>(out.size())};
        ASSERT_EQ(dec->decrypt(&in1, &outw), 0);
        EXPECT_EQ(in1.position, 10);
        EXPECT_EQ(outw.position, 10);
        // Starts at position 10 with limit 56; the decryptor continues the keystream from byte 10,
        // not from the IV.
        CryptoBuffer in2{reinterpret_cast<uint8_t*>(bytes.data()), 10,
                         static_cast<int64_t>(bytes.size())};
        ASSERT_EQ(dec->decrypt(&in2, &outw), 0);
        EXPECT_EQ(outw.position, static_cast<int64_t>(kPlain.size()));
        EXPECT_EQ(out, kPlain);
        // A successful run leaves the reset flag down.
        EXPECT_FALSE(dec->isContextReset());
    }
}

// AES takes 16- or 32-byte keys but not 24, SM4 only 16, where OpenSSL's own init fails, and the
// IV must be 16 bytes; every refusal leaves the cipher unkeyed.
TEST(OpensslCipherCtrTest, KeyAndIvLengthsAreChecked) {
    struct Case {
        const char* transformation;
        size_t keyLength;
        size_t ivLength;
        bool keyed;
        const char* message;
    } cases[] = {
        {"AES/CTR/NoPadding", 16, 16, true, ""},
        {"AES/CTR/NoPadding", 32, 16, true, ""},
        {"AES/CTR/NoPadding", 24, 16, false, "invalid key length: 24"},
        {"AES/CTR/NoPadding", 0, 16, false, "invalid key length: 0"},
        {"SM4/CTR/NoPadding", 16, 16, true, ""},
        {"SM4/CTR/NoPadding", 32, 16, false, "error in EVP_CipherInit_ex"},
        {"AES/CTR/NoPadding", 16, 12, false, "invalid iv length: 12"},
        {"AES/CTR/NoPadding", 16, 0, false, "invalid iv length: 0"},
        {"AES/CBC/NoPadding", 16, 16, false, "no such algorithm"},
        {"AES/CTR/PKCS5Padding", 16, 16, false, "no such padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transformation) + " " + std::to_string(c.keyLength) + "/" +
                     std::to_string(c.ivLength));
        kestrun::testing::ScopedCaptureLogger capture("%v");
        OpensslCipherCtr cipher(OpensslCipher::ENCRYPT_MODE, S(c.transformation));
        cipher.init(std::string(c.keyLength, 'k'), std::string(c.ivLength, 'i'));
        EXPECT_EQ(cipher.isKeyed(), c.keyed);
        // An unkeyed cipher must refuse to encrypt, leave the bytes untouched, raise the reset
        // flag and log why.
        if (!c.keyed) {
            EXPECT_TRUE(kestrun::testing::hasLine(capture.lines(), c.message));
            // No plaintext comes back as if it were transformed.
            std::string bytes = "plain text bytes";
            EXPECT_EQ(cipher.encrypt(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), -1);
            EXPECT_EQ(bytes, "plain text bytes");
            EXPECT_TRUE(cipher.isContextReset());
            EXPECT_TRUE(
                kestrun::testing::hasLine(capture.lines(), "check cipher context state failed"));
            EXPECT_TRUE(kestrun::testing::hasLine(capture.lines(), "process need reset"));
        }
    }
}

// Each failing window call must leave both positions and the output bytes untouched.
TEST(OpensslCipherCtrTest, WindowFailuresConsumeNothing) {
    auto codec = CryptoCodec::forSuite(0);
    std::string key = fromHex(kKey128);
    std::string iv(16, '\x01');
    std::string input = "0123456789abcdef";

    {  // Output room one byte short: nothing written, input not consumed.
        kestrun::testing::ScopedCaptureLogger capture("%v");
        auto cipher =
            std::make_shared<OpensslCipherCtr>(OpensslCipher::ENCRYPT_MODE, S("AES/CTR/NoPadding"));
        cipher->init(key, iv);
        std::string out(16, 'x');
        CryptoBuffer in{reinterpret_cast<uint8_t*>(input.data()), 0, 16};
        // Limit 15 gives one byte less room than the 16 input bytes.
        CryptoBuffer ow{reinterpret_cast<uint8_t*>(out.data()), 0, 15};
        EXPECT_EQ(cipher->encrypt(&in, &ow), -1);
        EXPECT_EQ(in.position, 0);
        EXPECT_EQ(ow.position, 0);
        EXPECT_EQ(out, std::string(16, 'x'));
        EXPECT_TRUE(cipher->isContextReset());
        EXPECT_TRUE(
            kestrun::testing::hasLine(capture.lines(), "output buffer remaining not enough"));
        EXPECT_TRUE(kestrun::testing::hasLine(capture.lines(), "process need reset"));
        // init clears the flag and the cipher works again.
        cipher->init(key, iv);
        EXPECT_FALSE(cipher->isContextReset());
        // With room for all 16 bytes the same input window now goes through.
        ow.limit = 16;
        EXPECT_EQ(cipher->encrypt(&in, &ow), 0);
        EXPECT_EQ(ow.position, 16);
    }
    {  // Absent bytes and absent windows.
        kestrun::testing::ScopedCaptureLogger capture("%v");
        auto enc = codec->createEncryptor();
        enc->init(key, iv);
        // A null array fails before any transform and raises the reset flag, so init runs again
        // before the window checks.
        EXPECT_EQ(enc->encrypt(nullptr, 4), -1);
        EXPECT_TRUE(kestrun::testing::hasLine(capture.lines(), "cannot get buffer address"));
        EXPECT_TRUE(enc->isContextReset());
        enc->init(key, iv);
        // A null pointer inside the input window is refused with no input consumed, as is a null
        // input window.
        CryptoBuffer in{nullptr, 0, 4};
        std::string out(4, 'x');
        CryptoBuffer ow{reinterpret_cast<uint8_t*>(out.data()), 0, 4};
        EXPECT_EQ(enc->encrypt(&in, &ow), -1);
        EXPECT_EQ(in.position, 0);
        EXPECT_EQ(enc->encrypt(nullptr, &ow), -1);
    }
    {  // Empty input window and zero-length bytes succeed without a message.
        kestrun::testing::ScopedCaptureLogger capture("%v");
        auto enc = codec->createEncryptor();
        enc->init(key, iv);
        // Position equal to limit is an empty input, so zero output room is enough.
        CryptoBuffer in{reinterpret_cast<uint8_t*>(input.data()), 4, 4};
        CryptoBuffer ow{reinterpret_cast<uint8_t*>(input.data()), 0, 0};
        EXPECT_EQ(enc->encrypt(&in, &ow), 0);
        EXPECT_EQ(enc->encrypt(reinterpret_cast<uint8_t*>(input.data()), 0), 0);
        EXPECT_TRUE(capture.lines().empty());
    }
    {  // A cipher made but never keyed refuses to transform.
        kestrun::testing::ScopedCaptureLogger capture("%v");
        // The base class without init has no key; crypt refuses and leaves the bytes, and the
        // window calls consume nothing.
        OpensslCipher cipher(S("AES/CTR/NoPadding"));
        std::string bytes = "abc";
        EXPECT_EQ(cipher.crypt(reinterpret_cast<uint8_t*>(bytes.data()), 3), -1);
        EXPECT_EQ(bytes, "abc");
        CryptoBuffer in{reinterpret_cast<uint8_t*>(bytes.data()), 0, 3};
        std::string out(3, 'x');
        CryptoBuffer ow{reinterpret_cast<uint8_t*>(out.data()), 0, 3};
        EXPECT_EQ(cipher.update(&in, &ow), 0);
        EXPECT_EQ(in.position, 0);
        EXPECT_EQ(cipher.doFinal(&ow), 0);
        EXPECT_TRUE(
            kestrun::testing::hasLine(capture.lines(), "check cipher context state failed"));
    }
}

// In CTR mode the decryptor applies the same keystream as the encryptor, so decrypting plaintext
// in odd-sized pieces must equal encrypting it in one go.
TEST(OpensslCipherCtrTest, PiecesContinueTheKeystreamAndDirectionsAgree) {
    std::string key = fromHex(kKey256);
    // The low eight IV bytes are all FF, so the counter carries into the upper half at the second
    // block.
    std::string iv = fromHex("0011223344556677ffffffffffffffff");
    for (uint8_t suite : {0, 1}) {
        auto codec = CryptoCodec::forSuite(suite);
        // SM4 takes only the first 16 bytes of the key.
        std::string k = suite == 0 ? key : key.substr(0, 16);
        std::string whole(100, '\0');
        // A varied byte pattern, i * 7 kept to its low eight bits.
        for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 7);
        std::string once = whole;
        auto enc = codec->createEncryptor();
        enc->init(k, iv);
        ASSERT_EQ(enc->encrypt(reinterpret_cast<uint8_t*>(once.data()), once.size()), 0);

        std::string pieces = whole;
        auto dec = codec->createDecryptor();  // the same bytes through the other direction
        dec->init(k, iv);
        size_t at = 0;
        // The pieces sum to 100 and start at offsets 0, 10, 16, 17, 32 and 65, so some end
        // mid-block and the next must resume there.
        for (size_t n : {10, 6, 1, 15, 33, 35}) {
            ASSERT_EQ(dec->decrypt(reinterpret_cast<uint8_t*>(pieces.data()) + at, n), 0);
            at += n;
        }
        ASSERT_EQ(at, whole.size());
        EXPECT_EQ(pieces, once);
        // A new init restarts the keystream at the IV.
        dec->init(k, iv);
        ASSERT_EQ(dec->decrypt(reinterpret_cast<uint8_t*>(pieces.data()), pieces.size()), 0);
        EXPECT_EQ(pieces, whole);
    }
}

// Two 32-byte draws should differ; a null buffer or a negative length returns -1.
TEST(OpensslCipherTest, RandBytes) {
    std::string a(32, '\0');
    std::string b(32, '\0');
    EXPECT_EQ(OpensslCipher::randBytes(reinterpret_cast<uint8_t*>(a.data()), 32), 0);
    EXPECT_EQ(OpensslCipher::randBytes(reinterpret_cast<uint8_t*>(b.data()), 32), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(OpensslCipher::randBytes(nullptr, 4), -1);
    EXPECT_EQ(OpensslCipher::randBytes(reinterpret_cast<uint8_t*>(a.data()), -1), -1);
}
