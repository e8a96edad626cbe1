// S3Utils: percent-encoding, base64, digests, time texts, endpoint rules, XML readers and
// builders and the typed reply-header readers.
#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include <string>
#include <vector>

#include "common/generated/message_enums.h"
#include "s3/common/s3_constants.h"
#include "s3/common/s3_utils.h"
#include "s3/model/s3_records.h"

using kestrun::protocol::type::StoragePolicy;

namespace {

// Keeps its own mutable copy of the text because rapidxml parses in place, writing terminators
// into the buffer and pointing node names and values into it; buf is declared before doc, so it
// exists when the constructor parses and lives as long as root is used.
struct ParsedXml {
    explicit ParsedXml(const std::string& text) : buf(text) {
        doc.parse<0>(buf.data());
        root = doc.first_node();
    }
    std::string buf;
    S3XmlDocument doc;
    S3XmlNode* root = nullptr;
};

TEST(S3UtilsCodec, PercentEncoding) {
    // Space and "/" are escaped with uppercase hex while "~" stays, so this form treats the text
    // as a single path component.
    EXPECT_EQ(*S3Utils::urlEncode(S("a b/c~d")), "a%20b%2Fc~d");
    // Keys keep "/" between segments, empty segments included.
    EXPECT_EQ(*S3Utils::urlEncodeKey(S("/a b//c+%~/")), "/a%20b//c%2B%25~/");
    // Each byte is escaped on its own, so a byte above 0x7F becomes a single %C3; "-._~" pass
    // through while "+" and "=" are escaped.
    EXPECT_EQ(*S3Utils::urlEncode(S("\xC3-._~+=")), "%C3-._~%2B%3D");
    // The length comes from the string, not a terminator, so an embedded NUL is encoded as %00
    // instead of ending the input.
    EXPECT_EQ(*S3Utils::urlEncode(S(std::string("a\0b", 3))), "a%00b");

    // The buffer form counts limit in input characters: "a/b" with limit 3 writes the five bytes
    // "a%2Fb" and returns 0, while "abcd" with limit 3 stops after "abc", returns -1 and still
    // terminates what it wrote.
    struct Case {
        const char* in;
        int limit;
        const char* out;
        int rc;
    };
    for (const Case& c : {Case{"abcd", 3, "abc", -1}, Case{"abc", 3, "abc", 0}, Case{"", 0, "", 0},
                          Case{"a", 0, "", -1}, Case{"a/b", 3, "a%2Fb", 0}}) {
        char buf[64];
        EXPECT_EQ(S3Utils::urlEncode(buf, c.in, c.limit), c.rc) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(S3UtilsCodec, CopySourceIsEncodedWholeOrRefused) {
    // The whole source is one component, so the slashes between bucket and key are escaped too.
    EXPECT_EQ(*S3Utils::encodeCopySource(S("bucket/dir/key")), "bucket%2Fdir%2Fkey");
    // An unescaped source of exactly 1024 characters still passes, so the limit is inclusive.
    EXPECT_EQ(S3Utils::encodeCopySource(S(std::string(1024, 'a')))->size(), 1024u);
    // Cutting a longer source would copy some other object.
    EXPECT_EQ(S3Utils::encodeCopySource(S(std::string(1025, 'a'))), nullptr);
}

TEST(S3UtilsCodec, PercentDecoding) {
    // Decoding turns "+" into a space and accepts hex digits in either case; on a bad escape it
    // returns -1 and leaves the output terminated after what was decoded, "50" for "50%" and
    // nothing for "%zz".
    struct Case {
        const char* in;
        const char* out;
        int rc;
    };
    for (const Case& c : {Case{"a%2Fb+c", "a/b c", 0}, Case{"50%", "50", -1}, Case{"%zz", "", -1},
                          Case{"%4a%4A", "JJ", 0}}) {
        char buf[64];
        EXPECT_EQ(S3Utils::urlDecode(c.in, buf), c.rc) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // A null input is not an error: it returns 0 and overwrites the old "xyz" with an empty
    // string.
    char buf[4] = "xyz";
    EXPECT_EQ(S3Utils::urlDecode(nullptr, buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST(S3UtilsCodec, Base64) {
    char out[16];
    const unsigned char in[] = {'A', 'B', 'C'};
    // Encoding returns the output length and always pads to four characters per started group of
    // three bytes, so one byte gives two "=" and two bytes give one.
    EXPECT_EQ(S3Utils::base64Encode(in, 1, out), 4);
    EXPECT_EQ(std::string(out, 4), "QQ==");
    EXPECT_EQ(S3Utils::base64Encode(in, 2, out), 4);
    EXPECT_EQ(std::string(out, 4), "QUI=");
    EXPECT_EQ(S3Utils::base64Encode(in, 3, out), 4);
    EXPECT_EQ(std::string(out, 4), "QUJD");
    EXPECT_EQ(S3Utils::base64Encode(in, 0, out), 0);

    // Decode results in these cases: the byte count on success, -1 for null input, -2 for a length
    // that is not a multiple of four or a character outside the alphabet, and -3 when capacity
    // does not exceed the decoded size; capacity 0 skips that check, so one byte from "QQ=="
    // passes with capacity 2 but fails with 1.
    struct Case {
        const char* in;
        int len;
        int capacity;
        int rc;
    };
    // Text after the padding is ignored, so "QQ==garbage" with length 11 still decodes to one
    // byte.
    for (const Case& c :
         {Case{"QQ==", 4, 0, 1}, Case{"QQ==", 4, 2, 1}, Case{"QQ==", 4, 1, -3},
          Case{"QQ=", 3, 0, -2}, Case{"QUJDQQ", 6, 0, -2}, Case{"QQ==garbage", 11, 0, 1},
          Case{"QUJD", 4, 3, -3}, Case{"Q!==", 4, 0, -2}, Case{"", 0, 0, 0}}) {
        unsigned char buf[32] = {};
        EXPECT_EQ(S3Utils::base64Decode(buf, c.in, c.len, c.capacity), c.rc) << c.in;
        // Format and capacity errors are found before anything is written, so the zeroed buffer
        // keeps its first byte.
        if (c.rc < -1) {
            EXPECT_EQ(buf[0], 0) << c.in;
        }
    }
    unsigned char buf[8];
    EXPECT_EQ(S3Utils::base64Decode(buf, nullptr, 4, 0), -1);
}

TEST(S3UtilsCodec, DigestsAndMacs) {
    EXPECT_EQ(*S3Utils::contentMd5(S("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
    // The second argument selects uppercase hex digits.
    EXPECT_EQ(*S3Utils::SHA256_HEX(S(""), false),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*S3Utils::SHA256_HEX(S(""), true),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    // SHA256 returns the raw 32-byte digest, not its hex text.
    EXPECT_EQ(S3Utils::SHA256(S("abc"))->size(), 32u);
    // toHEX writes two lowercase digits per byte, so bytes 0x01 and 0xAB give "01ab".
    EXPECT_EQ(*S3Utils::toHEX(S("\x01\xAB"), false), "01ab");
    // RFC 4231 test case 2: message first, key second.
    EXPECT_EQ(*S3Utils::HMAC_SHA256_HEX(S("what do ya want for nothing?"), S("Jefe"), false),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 2202 test case 2 for HMAC-SHA1, as base64.
    StringPtr sha1 = S3Utils::HMAC_SHA1(S("what do ya want for nothing?"), S("Jefe"));
    EXPECT_EQ(*sha1, "7/zfauXrL6LSdBbV8YTfnCWafHk=");
    // A 20-byte SHA-1 digest base64-encodes to 28 characters: seven groups of four, the last one
    // padded.
    EXPECT_EQ(sha1->size(), 28u);
}

TEST(S3UtilsCodec, TimeTexts) {
    // Both formatters take epoch seconds and render them in UTC.
    EXPECT_EQ(*S3Utils::getyyyymmddTime(0), "19700101");
    EXPECT_EQ(*S3Utils::getISO8601Time(0), "19700101T000000Z");
    EXPECT_EQ(*S3Utils::getGmtStrTime(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // A method value with no name of its own maps to "UNKNOWN" rather than failing.
    EXPECT_STREQ(S3Utils::httpMethodToString(static_cast<s3::HTTP_METHOD>(7)), "UNKNOWN");
    EXPECT_STREQ(S3Utils::httpMethodToString(S3_DELETE), "DELETE");

    struct Case {
        const char* text;
        // A reference is enough here because it binds to the named format constants, which outlive
        // the loop.
        const std::string& format;
        long seconds;
    };
    for (const Case& c :
         {Case{"Thu, 01 Jan 1970 00:00:10 GMT", S3_HEAD_MTIME_FORMAT, 10},
          Case{"01 Jan 1970 00:00:10 GMT", S3_HEAD_MTIME_FORMAT, 10},
          Case{"Sun, 06 Nov 1994 08:49:37 GMT", S3_HEAD_MTIME_FORMAT, 784111777},
          Case{"2019-01-01T00:00:00.123Z", S3_LIST_MTIME_FORMAT, 1546300800},
          Case{"not a time", S3_HEAD_MTIME_FORMAT, 0}, Case{",", S3_HEAD_MTIME_FORMAT, 0}}) {
        // Results are epoch seconds: the weekday prefix is optional, the fraction in the listing
        // format is dropped, and text that does not parse, even a lone comma, yields 0.
        EXPECT_EQ(S3Utils::convertGMTtoTimeStamp(c.text, c.format), c.seconds) << c.text;
    }
}

TEST(S3UtilsEndpoint, ClassifiersAndRegions) {
    struct Case {
        const char* endpoint;
        bool amazon;
        const char* location;
    };
    for (const Case& c : {
             // isAmazonEndpoint accepts the global, "s3-" legacy, dotted, dual-stack and ".com.cn"
             // service hosts but not a bucket-prefixed virtual host; the location is the region
             // label inside them, empty for the global and external hosts.
             Case{"s3.amazonaws.com", true, ""},
             Case{"s3-external-1.amazonaws.com", true, ""},
             Case{"s3.dualstack.eu-west-1.amazonaws.com", true, "eu-west-1"},
             Case{"s3-us-west-2.amazonaws.com", true, "us-west-2"},
             Case{"s3.us-east-1.amazonaws.com", true, "us-east-1"},
             Case{"s3.cn-north-1.amazonaws.com.cn", true, "cn-north-1"},
             Case{"mybucket.s3.amazonaws.com", false, ""},
             Case{"s3-fips.us-east-1.amazonaws.com", true, "fips.us-east-1"},
             Case{"s3-us-gov-west-1.amazonaws.com", true, "us-gov-west-1"},
             Case{"s3-fips-us-gov-west-1.amazonaws.com", true, "us-gov-west-1"},
             Case{"elb-x.amazonaws.com", false, ""},
             Case{"cn-east-internal.torrimoqor.com", false, "cn-east"},
             Case{"-internal.torrimoqor.com", false, "-internal"},
             Case{"cos.ap-guangzhou.myqcloud.com", false, "ap-guangzhou"},
             Case{"storage.googleapis.com", false, ""},
             Case{"minio.local:9000", false, ""},
             Case{"", false, ""},
         }) {
        EXPECT_EQ(S3Utils::isAmazonEndpoint(S(c.endpoint)), c.amazon) << c.endpoint;
        // The location is dereferenced in every case, so unknown hosts and the empty endpoint give
        // an empty string, never null.
        EXPECT_EQ(*S3Utils::getLocationFromEndpoint(S(c.endpoint)), c.location) << c.endpoint;
    }
    EXPECT_FALSE(S3Utils::isTorrimoQorEndpoint(S("torrimoqor.com")));
    EXPECT_TRUE(S3Utils::isTorrimoQorEndpoint(S("xtorrimoqor.com")));
    EXPECT_TRUE(S3Utils::isGoogleEndpoint(S("storage.googleapis.com")));
    // FIPS detection also covers the dual-stack form, and a null endpoint is simply false.
    EXPECT_TRUE(S3Utils::isAmazonFIPSEndpoint(S("s3-fips.dualstack.us-west-2.amazonaws.com")));
    EXPECT_FALSE(S3Utils::isAmazonFIPSEndpoint(nullptr));
}

TEST(S3UtilsEndpoint, StorageClasses) {
    EXPECT_EQ(S3Utils::getStoragePolicy(S("GLACIER")), StoragePolicy::AR);
    EXPECT_EQ(S3Utils::getStoragePolicy(S("STANDARD_IA")), StoragePolicy::IA);
    EXPECT_EQ(S3Utils::getStoragePolicy(S("STANDARD")), StoragePolicy::WARM);
    EXPECT_EQ(S3Utils::getStoragePolicy(S("DEEP_ARCHIVE")), StoragePolicy::COLD_ARCHIVE);
    // Class names match case-sensitively: lowercase "standard" falls through to HOT, the same as a
    // null name.
    EXPECT_EQ(S3Utils::getStoragePolicy(S("standard")), StoragePolicy::HOT);
    EXPECT_EQ(S3Utils::getStoragePolicy(nullptr), StoragePolicy::HOT);
    EXPECT_EQ(*S3Utils::fromStoragePolicy(StoragePolicy::AR), "GLACIER");
    EXPECT_EQ(*S3Utils::fromStoragePolicy(StoragePolicy::COLD_ARCHIVE), "DEEP_ARCHIVE");
    // COLD has no class name of its own and is written back as the standard class.
    EXPECT_EQ(S3Utils::fromStoragePolicy(StoragePolicy::COLD), S3_STORAGE_CLASS_STANDARD);

    const StringPtr cos = S("cos.ap-guangzhou.myqcloud.com");
    // For this endpoint ARCHIVE and GLACIER are translated in both directions, and a name already
    // in the target form passes unchanged.
    EXPECT_EQ(*S3Utils::convertStorageClassByEndpoint(cos, S("ARCHIVE")), "GLACIER");
    EXPECT_EQ(*S3Utils::convertStorageClassByEndpoint(cos, S("GLACIER")), "GLACIER");
    EXPECT_EQ(*S3Utils::revertStorageClassByEndpoint(cos, S("GLACIER")), "ARCHIVE");
    EXPECT_EQ(*S3Utils::revertStorageClassByEndpoint(cos, S("ARCHIVE")), "ARCHIVE");
    EXPECT_EQ(*S3Utils::convertStorageClassByEndpoint(S("x.torrimoqor.com"), S("IA")), "STANDARD");
    // An endpoint no rule knows gives an empty class, while an Amazon endpoint passes any name
    // through, even an unknown one.
    EXPECT_EQ(*S3Utils::convertStorageClassByEndpoint(S("minio.local"), S("GLACIER")), "");
    EXPECT_EQ(*S3Utils::convertStorageClassByEndpoint(S("s3.amazonaws.com"), S("X")), "X");
}

TEST(S3UtilsXml, ListingReaders) {
    ParsedXml xml(
        "<ListBucketResult><IsTruncated></IsTruncated>"
        "<Contents><Key>a/</Key><ETag>\"abc\"</ETag>"
        "<LastModified>2019-01-01T00:00:00.000Z</LastModified><Size> 12abc</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents>"
        "<Other/><Contents><Key>b</Key><ETag>\"\"</ETag><Size></Size></Contents>"
        "<CommonPrefixes><Prefix>p1/</Prefix><Prefix>p2/</Prefix></CommonPrefixes>"
        "<CommonPrefixes/></ListBucketResult>");
    EXPECT_TRUE(S3Utils::getTruncatedFromXml(xml.root));
    auto list = std::make_shared<S3ObjectSummaryList>();
    // Only Contents elements become summaries; the Other element between them is skipped.
    S3Utils::getObjectList(xml.root, list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(*(*list)[0]->getKey(), "a/");
    // One pair of surrounding quotes is stripped from the ETag, but the bare pair in the second
    // entry is kept as it is.
    EXPECT_EQ(*(*list)[0]->getEtag(), "abc");
    // LastModified is stored in milliseconds: 1546300800 seconds become 1546300800000.
    EXPECT_EQ((*list)[0]->getLastModified(), 1546300800000);
    // Size reads the leading digits after skipping space, so " 12abc" gives 12, and the empty Size
    // of the second entry gives 0.
    EXPECT_EQ((*list)[0]->getSize(), 12);
    EXPECT_EQ(*(*list)[0]->getStorageClass(), "STANDARD");
    EXPECT_EQ(*(*list)[1]->getEtag(), "\"\"");
    EXPECT_EQ((*list)[1]->getSize(), 0);
    auto prefixes = std::make_shared<StringPtrList>();
    S3Utils::getCommonPrefix(xml.root, prefixes);
    // Only "p1/" is collected: the second Prefix in the same element and the empty CommonPrefixes
    // add nothing.
    ASSERT_EQ(prefixes->size(), 1u);
    EXPECT_EQ(*(*prefixes)[0], "p1/");

    // Only the exact lowercase "false", or no element at all, reads as not truncated; "False" and
    // an empty element count as truncated.
    for (const auto& [text, truncated] : std::vector<std::pair<std::string, bool>>{
             {"<R><IsTruncated>true</IsTruncated></R>", true},
             {"<R><IsTruncated>False</IsTruncated></R>", true},
             {"<R><IsTruncated>false</IsTruncated></R>", false},
             {"<R/>", false}}) {
        ParsedXml page(text);
        EXPECT_EQ(S3Utils::getTruncatedFromXml(page.root), truncated) << text;
    }
}

TEST(S3UtilsXml, VersionsThenDeleteMarkers) {
    ParsedXml xml(
        "<ListVersionsResult>"
        "<Version><Key>A</Key><VersionId>1</VersionId><IsLatest>TRUE</IsLatest><Size>3</Size>"
        "</Version>"
        "<DeleteMarker><Key>B</Key><VersionId>2</VersionId><IsLatest>true</IsLatest>"
        "</DeleteMarker>"
        "<Version><Key>C</Key><ETag>\"e\"</ETag></Version></ListVersionsResult>");
    auto list = std::make_shared<S3ObjectSummaryList>();
    // The two readers append to one list in two passes, so every Version comes first in document
    // order and the DeleteMarker entries after them.
    S3Utils::getObjectListWithVersion(xml.root, list);
    S3Utils::getObjectListWithDeleteMarker(xml.root, list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(*(*list)[0]->getKey(), "A");
    // IsLatest is true only for lowercase "true", so "TRUE" leaves A not latest.
    EXPECT_FALSE((*list)[0]->isLatest());
    EXPECT_EQ(*(*list)[1]->getKey(), "C");
    EXPECT_EQ(*(*list)[1]->getEtag(), "e");
    EXPECT_EQ(*(*list)[2]->getKey(), "B");
    EXPECT_TRUE((*list)[2]->isDeleteMarker());
    EXPECT_TRUE((*list)[2]->isLatest());
    EXPECT_EQ(*(*list)[2]->getVersionId(), "2");

    ParsedXml uploads(
        "<ListMultipartUploadsResult><Upload><Key>k</Key><UploadId>\"u1\"</UploadId></Upload>"
        "<Upload><Key>k2</Key></Upload></ListMultipartUploadsResult>");
    std::vector<S3ListUploadInfo> infos;
    // Quotes around UploadId are stripped, and an Upload without one gets an empty id instead of
    // null.
    S3Utils::getUploadList(uploads.root, infos);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(*infos[0].getUploadId(), "u1");
    EXPECT_EQ(*infos[1].getUploadId(), "");
}

TEST(S3UtilsXml, RequestBodies) {
    auto objects = std::make_shared<S3ObjectSummaryList>();
    for (const char* key : {"a&b", "", "c"}) {
        auto s = std::make_shared<S3ObjectSummary>();
        s->setKey(key);
        s->setVersionId(S(std::string("v-") + key));
        objects->push_back(s);
    }
    // The null entry is skipped in the body, so four entries yield three Object elements.
    objects->push_back(nullptr);
    // Keys are XML-escaped, the empty key leaves its Object without a Key child, and with versions
    // off no VersionId is written.
    EXPECT_EQ(*S3Utils::buildDeleteObjectsXml(objects, false, "true"),
              "<Delete><Quiet>true</Quiet><Object><Key>a&amp;b</Key></Object><Object/>"
              "<Object><Key>c</Key></Object></Delete>");
    EXPECT_EQ(*S3Utils::buildDeleteObjectsXml(objects, true, "true"),
              "<Delete><Quiet>true</Quiet><Object><Key>a&amp;b</Key><VersionId>v-a&amp;b"
              "</VersionId></Object><Object><VersionId>v-</VersionId></Object><Object><Key>c"
              "</Key><VersionId>v-c</VersionId></Object></Delete>");
    EXPECT_EQ(*S3Utils::buildDeleteObjectsXml(nullptr, false, "true"),
              "<Delete><Quiet>true</Quiet></Delete>");

    auto parts = std::make_shared<S3PartInfoList>();
    for (auto [num, etag] : std::vector<std::pair<int, const char*>>{{2, "\"e2\""}, {1, ""}}) {
        auto p = std::make_shared<S3PartInfo>();
        p->setPartNum(num);
        p->setPartEtag(S(etag));
        parts->push_back(p);
    }
    // Parts are written in list order, not sorted by number; quotes inside an ETag are escaped as
    // &quot; and an empty ETag omits the element.
    EXPECT_EQ(*S3Utils::buildMultipartsObjectsXml(parts),
              "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>&quot;e2&quot;"
              "</ETag></Part><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>");
    // A null second argument leaves only the Days element in the request.
    EXPECT_EQ(*S3Utils::buildRestoreObjectXml(3, nullptr),
              "<RestoreRequest><Days>3</Days></RestoreRequest>");
    EXPECT_EQ(*S3Utils::newXmlBuff(nullptr), "");
}

TEST(S3UtilsXml, HeaderReaders) {
    S3HeaderMap headers{
        {"ETag", S("\"\"abc\"\"")}, {"Content-Length", S("")},
        {"Size", S("42")},          {"x-amz-delete-marker", S("untrue")},
        {"Flag", S("True")},        {"Last-Modified", S("Sun, 06 Nov 1994 08:49:37 GMT")}};
    EXPECT_EQ(*S3Utils::getHeaderStr(headers, "ETag", nullptr), "\"abc\"");
    EXPECT_EQ(*S3Utils::getHeaderStr(headers, "ETag", nullptr), "abc");
    // Header names compare without regard to case when the exact name is absent.
    EXPECT_EQ(*S3Utils::getHeaderStr(headers, "etag", nullptr), "abc");
    // A name that matches neither exactly nor ignoring case yields null.
    EXPECT_EQ(S3Utils::getHeaderStr(headers, "x-etag", nullptr), nullptr);
    // Time headers come back in milliseconds, unlike convertGMTtoTimeStamp, which returns seconds.
    EXPECT_EQ(S3Utils::getHeaderTimeStamp(headers, "last-modified"), 784111777000);
    // An empty value and a missing header both read as 0.
    EXPECT_EQ(S3Utils::getHeaderInt64(headers, "Content-Length"), 0);
    EXPECT_EQ(S3Utils::getHeaderInt64(headers, "Size"), 42);
    EXPECT_EQ(S3Utils::getHeaderInt64(headers, "Missing"), 0);
    EXPECT_TRUE(S3Utils::getHeaderBool(headers, "x-amz-delete-marker"));
    EXPECT_FALSE(S3Utils::getHeaderBool(headers, "Flag"));
    EXPECT_EQ(S3Utils::getHeaderTimeStamp(headers, "Last-Modified"), 784111777000);
    EXPECT_EQ(S3Utils::getHeaderTimeStamp(headers, "Missing"), 0);
}

}  // namespace
