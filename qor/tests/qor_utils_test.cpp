/*
 * Pins the contracts of the QorUtils helpers through table-driven cases: URL encoding and decoding
 * with their return codes, base64 with capacity limits, digests, time formatting and parsing,
 * header readers, storage class mapping and copy-source encoding. Each test calls the static
 * helpers directly. Where a helper reports a failure by logging rather than by its return value,
 * the logger is captured and the number of lines written is part of what is checked.
 */
#include "qor/qor_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tests/capture_sink.h"

using kestrun::protocol::type::StoragePolicy;

namespace {

TEST(QorUtilsTest, UrlEncodeBufferForm) {
    struct Case {
        std::string in;
        int bound;
        int rc;
        std::string out;
    };
    // urlEncode writes at most bound characters and returns -1 when the encoded text would exceed
    // that, keeping what fit: abcd with bound 3 gives abc. The characters -, ., _ and ~ pass
    // through, while slash, +, =, & and non-ASCII bytes become %XX in upper-case hex.
    const std::vector<Case> cases = {
        {"a b/c~", 1024, 0, "a%20b%2Fc~"},
        {"abc", 3, 0, "abc"},
        {"abcd", 3, -1, "abc"},
        {"", 0, 0, ""},
        {"a", 0, -1, ""},
        {"\xE4-._", 10, 0, "%E4-._"},
        {"a+b=c&d", 10, 0, "a%2Bb%3Dc%26d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Three output bytes per input byte, plus the terminator, covers the worst case where
        // every byte is encoded.
        std::vector<char> buf(c.in.size() * 3 + 1);
        EXPECT_EQ(QorUtils::urlEncode(buf.data(), c.in.c_str(), c.bound), c.rc);
        EXPECT_EQ(std::string(buf.data()), c.out);
    }
    EXPECT_EQ(*QorUtils::urlEncode(S("a b\xE4/")), "a%20b%E4%2F");
}

TEST(QorUtilsTest, UrlDecode) {
    char out[64];
    // %2f and %2F both decode to a slash and + decodes to a space. A cut-off escape such as %4
    // returns -1 and keeps the decoded prefix, and a null input yields an empty string and 0.
    EXPECT_EQ(QorUtils::urlDecode("%2f%2F+x", out), 0);
    EXPECT_EQ(std::string(out), "// x");
    EXPECT_EQ(QorUtils::urlDecode("ab%4", out), -1);
    EXPECT_EQ(std::string(out), "ab");
    EXPECT_EQ(QorUtils::urlDecode(nullptr, out), 0);
    EXPECT_EQ(std::string(out), "");
}

TEST(QorUtilsTest, Base64) {
    const unsigned char zero = 0;
    char enc[8];
    // One zero byte encodes to four characters ending in ==. base64EncodeMaxLength(4) gives 8, the
    // two four-character groups needed for four bytes.
    EXPECT_EQ(QorUtils::base64Encode(&zero, 1, enc), 4);
    EXPECT_EQ(std::string(enc, 4), "AA==");
    EXPECT_EQ(QorUtils::base64Encode(&zero, 0, enc), 0);
    EXPECT_EQ(QorUtils::base64EncodeMaxLength(4), 8);

    struct Case {
        const char* in;
        int cap;
        int rc;
        std::string out;
    };
    // A cap of 0 sets no limit, while a nonzero cap must exceed the decoded length: ABC needs 4,
    // so cap 3 gives -3. Missing padding such as QQ or QUJDRA, or a character outside the
    // alphabet, gives -2. On any failure the first output byte is set to zero.
    const std::vector<Case> cases = {
        {"QQ==", 0, 1, "A"},   {"QQ", 0, -2, ""},     {"QUJD", 3, -3, ""},
        {"QUJD", 4, 3, "ABC"}, {"QUJDRA", 0, -2, ""}, {"QU*D", 0, -2, ""},
        {"QUI=", 0, 2, "AB"},  {"QUJD", 1, -3, ""},   {"", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        unsigned char out[16];
        const int rc = QorUtils::base64Decode(out, c.in, static_cast<int>(strlen(c.in)), c.cap);
        EXPECT_EQ(rc, c.rc);
        if (rc >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), rc), c.out);
        } else {
            EXPECT_EQ(out[0], 0);
        }
    }
    unsigned char out[4];
    // A null input returns -1.
    EXPECT_EQ(QorUtils::base64Decode(out, nullptr, 4, 4), -1);
}

TEST(QorUtilsTest, Digests) {
    // contentMd5 returns the base64 text of the digest, while md5 returns the 16 raw bytes.
    EXPECT_EQ(*QorUtils::contentMd5(S("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(QorUtils::md5(reinterpret_cast<const unsigned char*>("abc"), 3)->size(), 16u);
    // RFC 2202 test case 2.
    EXPECT_EQ(*QorUtils::HMAC_SHA1(S("what do ya want for nothing?"), S("Jefe")),
              QorUtils::base64(std::string("\xef\xfc\xdf\x6a\xe5\xeb\x2f\xa2\xd2\x74\x16\xd5\xf1"
                                           "\x84\xdf\x9c\x25\x9a\x7c\x79")));
}

TEST(QorUtilsTest, Times) {
    const int64_t t = 1709622489;  // 2024-03-05 07:08:09 UTC
    EXPECT_EQ(*QorUtils::gmtStrTime(t), "Tue, 05 Mar 2024 07:08:09 GMT");
    kestrun::testing::ScopedCaptureLogger capture;
    struct Case {
        std::string text;
        std::string format;
        int64_t want;
    };
    // QOR_HEAD_MTIME_FORMAT accepts the date with or without the weekday, and %E*S drops the
    // fractional seconds. Text that does not parse returns 0 and logs one line, which the capture
    // check below counts.
    const std::vector<Case> cases = {
        {"Tue, 05 Mar 2024 07:08:09 GMT", qor::QOR_HEAD_MTIME_FORMAT, t},
        {"05 Mar 2024 07:08:09 GMT", qor::QOR_HEAD_MTIME_FORMAT, t},
        {"2024-03-05T07:08:09.123Z", "%Y-%m-%dT%H:%M:%E*SZ", t},
        {"yesterday", qor::QOR_HEAD_MTIME_FORMAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QorUtils::convertGMTtoTimeStamp(c.text, c.format), c.want);
    }
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("Failed to parse time yesterday format"), std::string::npos);

    QorHeaderMap headers{{"Last-Modified", S("Tue, 05 Mar 2024 07:08:09 GMT")}};
    // The result is in milliseconds, and the name is looked up exactly as given, so a lower-case
    // name misses and gives 0.
    EXPECT_EQ(QorUtils::getHeaderTimeStamp(headers, "Last-Modified"), t * 1000);
    EXPECT_EQ(QorUtils::getHeaderTimeStamp(headers, "last-modified"), 0);
}

TEST(QorUtilsTest, HeaderReaders) {
    QorHeaderMap h{{"etag", S("\"abc\"")}, {"two", S("\"\"")}, {"three", S("\"ab")},
                   {"n1", S("12abc")},     {"n2", S(" 42")},   {"n3", S("")},
                   {"b1", S("TRUE")},      {"b2", S("untrue")}};
    auto def = S("d");
    EXPECT_EQ(QorUtils::getHeaderStr(h, "missing", def), def);
    // A missing name returns the very default pointer. A found value has one pair of surrounding
    // quotes stripped and is written back into the map, while an empty quoted pair is left as it
    // is.
    auto etag = QorUtils::getHeaderStr(h, "etag", def);
    EXPECT_EQ(*etag, "abc");
    EXPECT_EQ(h["etag"], etag);  // unquoted in the map itself
    EXPECT_EQ(*QorUtils::getHeaderStr(h, "two", def), "\"\"");
    EXPECT_EQ(*QorUtils::getHeaderStr(h, "three", def), "a");

    kestrun::testing::ScopedCaptureLogger capture;
    // Leading spaces are skipped and reading stops at the first non-digit, so 12abc gives 12 and "
    // 42" gives 42. Empty and missing values give 0, and exactly one line is logged across the
    // four reads.
    EXPECT_EQ(QorUtils::getHeaderInt64(h, "n1"), 12);
    EXPECT_EQ(QorUtils::getHeaderInt64(h, "n2"), 42);
    EXPECT_EQ(QorUtils::getHeaderInt64(h, "n3"), 0);
    EXPECT_EQ(QorUtils::getHeaderInt64(h, "none"), 0);
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_FALSE(QorUtils::getHeaderBool(h, "b1"));
    EXPECT_TRUE(QorUtils::getHeaderBool(h, "b2"));
    EXPECT_FALSE(QorUtils::getHeaderBool(h, "none"));
}

TEST(QorUtilsTest, StorageClassesAndMethods) {
    EXPECT_EQ(QorUtils::getStorageClass(S("standard")), 0);
    EXPECT_EQ(QorUtils::getStorageClass(S("ColdArchive")), 3);
    EXPECT_EQ(QorUtils::getStorageClass(nullptr), 0);
    EXPECT_EQ(QorUtils::getStoragePolicy(S("standard")), StoragePolicy::HOT);
    EXPECT_EQ(QorUtils::getStoragePolicy(S("Standard")), StoragePolicy::WARM);
    EXPECT_EQ(QorUtils::fromStoragePolicy(StoragePolicy::WARM), qor::STORAGE_CLASS_STANDARD);
    EXPECT_EQ(QorUtils::fromStoragePolicy(StoragePolicy::HOT), qor::STORAGE_CLASS_STANDARD);
    EXPECT_EQ(QorUtils::fromStoragePolicy(StoragePolicy::AR), qor::STORAGE_CLASS_ARCHIVE);
    EXPECT_EQ(QorUtils::getRestoreStatus(3), 0);
    EXPECT_EQ(QorUtils::getRestoreStatus(-1), 0);
    EXPECT_EQ(QorUtils::getRestoreStatus(2), 2);
    // A method value outside the known set prints as UNKNOWN.
    EXPECT_STREQ(QorUtils::httpMethodToString(static_cast<HTTP_METHOD>(7)), "UNKNOWN");
    EXPECT_STREQ(QorUtils::httpMethodToString(DELETE), "DELETE");
}

TEST(QorUtilsTest, CopySourceIsNeverCut) {
    // A 1500-character key is encoded in full, and its trailing slash still becomes %2F.
    EXPECT_EQ(*QorUtils::encodeCopySource(S("d/a b")), "d%2Fa%20b");
    const std::string longKey(1500, 'k');
    EXPECT_EQ(*QorUtils::encodeCopySource(S(longKey + "/")), longKey + "%2F");
}

}  // namespace
