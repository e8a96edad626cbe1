/*
 * Checks QorUtils' XML side: builders that write multipart-completion, multi-delete and batch-copy
 * bodies, and readers that turn parsed listing, version, delete, upload and batch-copy replies
 * into records. Replies are parsed with rapidxml through the Parsed helper, and each reader is
 * handed the document's first element. Builder output is compared as whole strings beginning with
 * kDecl. Malformed numbers and absent nodes are tested next to well-formed ones, and captured
 * logging counts the reports they cause.
 */
#include <gtest/gtest.h>

#include <rapidxml/rapidxml.hpp>

#include <string>
#include <vector>

#include "common/tests/capture_sink.h"
#include "qor/qor_records.h"
#include "qor/qor_utils.h"

namespace {

// Every builder output begins with this declaration and has no whitespace between elements.
const std::string kDecl = "<?xml version=\"1.0\"?>";

// Parses `xml` in place (the text must outlive the returned root).
struct Parsed {
    std::vector<char> buf;
    rapidxml::xml_document<char> doc;
    XmlNode* root = nullptr;
    explicit Parsed(const std::string& xml) : buf(xml.begin(), xml.end()) {
        // rapidxml needs a zero-terminated buffer and rewrites it during parsing, decoding
        // entities in place.
        buf.push_back('\0');
        doc.parse<0>(buf.data());
        // root is null when the text holds no element.
        root = doc.first_node();
    }
};

TEST(QorXmlTest, Builders) {
    auto parts = std::make_shared<QorPartInfoList>();
    // Parts are written in list order, not sorted by number. An empty ETag leaves out the ETag
    // element, and the null entry appended below is skipped.
    for (auto [n, etag] : std::vector<std::pair<int, const char*>>{{3, "E3"}, {1, ""}}) {
        auto p = std::make_shared<QorPartInfo>();
        p->setPartNum(n);
        p->setPartEtag(S(etag));
        parts->push_back(p);
    }
    parts->push_back(nullptr);
    EXPECT_EQ(*QorUtils::buildMultipartsObjectsXml(parts),
              kDecl +
                  "<CompleteMultipartUpload><Part><PartNumber>3</PartNumber><ETag>E3</ETag>"
                  "</Part><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>");

    auto list = std::make_shared<ObjectSummaryList>();
    for (const char* key : {"a", "b&c", ""}) {
        auto s = std::make_shared<ObjectSummary>();
        s->setKey(S(key));
        list->push_back(s);
    }
    (*list)[0]->setVersionId(S("v1"));
    // With the version flag false, VersionId is left out even where one is set. Keys are escaped,
    // & becoming &amp;, an empty key gives an empty <Object/>, and the third argument is written
    // as the Quiet value.
    EXPECT_EQ(*QorUtils::buildDeleteMultipleObjectsXml(list, false, "true"),
              kDecl +
                  "<Delete><Quiet>true</Quiet><Object><Key>a</Key></Object><Object>"
                  "<Key>b&amp;c</Key></Object><Object/></Delete>");
    EXPECT_EQ(*QorUtils::buildDeleteMultipleObjectsXml(list, true, "false"),
              kDecl +
                  "<Delete><Quiet>false</Quiet><Object><Key>a</Key><VersionId>v1</VersionId>"
                  "</Object><Object><Key>b&amp;c</Key></Object><Object/></Delete>");

    auto keys = std::make_shared<StringPtrPairMap>();
    (*keys)[S("s'1")] = S("t<1>");
    // Apostrophes and angle brackets in keys become &apos;, &lt; and &gt;.
    EXPECT_EQ(*QorUtils::buildBatchCopyObjectsXml(keys),
              kDecl +
                  "<Copy><Object><SourceKey>s&apos;1</SourceKey><TargetKey>t&lt;1&gt;"
                  "</TargetKey></Object></Copy>");
    // A null input builds an empty string.
    EXPECT_EQ(*QorUtils::newXmlBuff(nullptr), "");
}

TEST(QorXmlTest, Listing) {
    kestrun::testing::ScopedCaptureLogger capture;
    // Size 12x reads as 12 from its leading digits, while x gives 0 and writes the single captured
    // log line. The second entry's empty quoted ETag is kept as it is.
    Parsed p(
        "<ListBucketResult><IsTruncated>false</IsTruncated>"
        "<Contents><Key>a</Key><ETag>\"abc\"</ETag><Size>12x</Size>"
        "<LastModified>2024-03-05T07:08:09.123Z</LastModified><StorageClass>IA</StorageClass>"
        "<Owner><ID>o</ID><DisplayName>d</DisplayName></Owner>"
        "<RestoreInfo>ongoing-request=\"true\"</RestoreInfo><Type>Normal</Type></Contents>"
        "<Contents><Key>b/</Key><ETag>\"\"</ETag><Size>x</Size>"
        "<RestoreInfo>ongoing-request=\"false\", expiry-date=\"x\"</RestoreInfo></Contents>"
        "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes><CommonPrefixes/>"
        "</ListBucketResult>");
    auto list = std::make_shared<ObjectSummaryList>();
    QorUtils::getObjectList(p.root, list);
    ASSERT_EQ(list->size(), 2u);
    const auto& a = *(*list)[0];
    EXPECT_EQ(*a.getKey(), "a");
    EXPECT_EQ(*a.getEtag(), "abc");
    EXPECT_EQ(a.getSize(), 12);
    // LastModified is returned in milliseconds, with the fractional part dropped.
    EXPECT_EQ(a.getLastModified(), int64_t{1709622489} * 1000);
    EXPECT_EQ(*a.getStorageClass(), "IA");
    EXPECT_EQ(*a.getOwnerId(), "o");
    EXPECT_EQ(*a.getOwnerDisplayName(), "d");
    EXPECT_EQ(*a.getType(), "Normal");
    // ongoing-request="true" marks the first entry as restoring. ongoing-request="false" with an
    // expiry date marks the second as restore completed.
    EXPECT_TRUE(a.isRestoring());
    const auto& b = *(*list)[1];
    EXPECT_EQ(*b.getEtag(), "\"\"");
    EXPECT_EQ(b.getSize(), 0);
    EXPECT_TRUE(b.isRestoreCompleted());
    EXPECT_TRUE(b.isDir());
    EXPECT_EQ(capture.lines().size(), 1u);  // "parse size failed x"

    auto prefixes = std::make_shared<StringPtrList>();
    // The empty <CommonPrefixes/> element adds nothing, so only p/ is collected.
    QorUtils::getCommonPrefix(p.root, prefixes);
    ASSERT_EQ(prefixes->size(), 1u);
    EXPECT_EQ(*(*prefixes)[0], "p/");
    // A missing child or a null parent yields an empty string rather than null.
    EXPECT_EQ(*QorUtils::getXmlNodeValue(p.root, "Missing"), "");
    EXPECT_EQ(*QorUtils::getXmlNodeValue(nullptr, "IsTruncated"), "");
}

TEST(QorXmlTest, TruncatedFlag) {
    struct Case {
        std::string xml;
        bool truncated;
    };
    // An absent IsTruncated node reads as not truncated. A present node reads as not truncated
    // only when its text is exactly false.
    const std::vector<Case> cases = {
        {"<r><IsTruncated>false</IsTruncated></r>", false},
        {"<r><IsTruncated>true</IsTruncated></r>", true},
        {"<r><IsTruncated>FALSE</IsTruncated></r>", true},
        {"<r><IsTruncated></IsTruncated></r>", true},
        {"<r></r>", false},
    };
    for (const auto& c : cases) {
        Parsed p(c.xml);
        EXPECT_EQ(QorUtils::getTruncatedFromXml(p.root), c.truncated) << c.xml;
    }
}

TEST(QorXmlTest, VersionsDeletesUploadsAndBatchCopies) {
    Parsed v(
        "<r><Version><Key>k</Key><VersionId>1</VersionId><IsLatest>false</IsLatest>"
        "<ETag>\"e\"</ETag><Size>5</Size></Version>"
        "<DeleteMarker><Key>k</Key><VersionId>2</VersionId><IsLatest>true</IsLatest>"
        "</DeleteMarker></r>");
    auto list = std::make_shared<ObjectSummaryList>();
    // Both readers append to the same list, versions first, so the delete marker ends up at index
    // 1.
    QorUtils::getObjectListWithVersion(v.root, list);
    QorUtils::getObjectListWithDeleteMarker(v.root, list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_FALSE((*list)[0]->isLatest());
    EXPECT_EQ(*(*list)[0]->getEtag(), "e");
    EXPECT_EQ((*list)[0]->getSize(), 5);
    EXPECT_TRUE((*list)[1]->isDeleteMarker());
    EXPECT_EQ(*(*list)[1]->getVersionId(), "2");

    Parsed d(
        "<r><Deleted><Key>a</Key><DeleteMarker>false</DeleteMarker></Deleted>"
        "<Deleted><Key>b</Key><DeleteMarker>true</DeleteMarker>"
        "<DeleteMarkerVersionId>m</DeleteMarkerVersionId></Deleted>"
        "<Deleted><Key>c</Key><DeleteMarker/></Deleted></r>");
    auto deleted = std::make_shared<QorDeleteResultList>();
    // A null root adds nothing. An empty <DeleteMarker/> element reads as a marker, as the third
    // entry shows.
    QorUtils::getDeleteResult(d.root, deleted);
    QorUtils::getDeleteResult(nullptr, deleted);
    ASSERT_EQ(deleted->size(), 3u);
    EXPECT_FALSE((*deleted)[0]->isDeleteMarker());
    EXPECT_TRUE((*deleted)[1]->isDeleteMarker());
    EXPECT_EQ(*(*deleted)[1]->getDeleteMarkerVersionId(), "m");
    EXPECT_TRUE((*deleted)[2]->isDeleteMarker());

    Parsed u(
        "<r><Upload><Key>k</Key><UploadId>\"u1\"</UploadId><Initiated>t</Initiated>"
        "<StorageClass>Standard</StorageClass></Upload></r>");
    std::vector<QorListUploadInfo> uploads;
    // The quotes around the UploadId value are removed.
    QorUtils::getUploadList(u.root, uploads);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(*uploads[0].getUploadId(), "u1");
    EXPECT_EQ(*uploads[0].getInitiated(), "t");

    Parsed b(
        "<r><Failed><Object><SourceKey>s</SourceKey><TargetKey>t</TargetKey>"
        "<ErrorStatus>NoSuchKey</ErrorStatus></Object></Failed></r>");
    std::vector<QorBatchCopySummary> ok, failed;
    // The reply holds only a Failed section, so the success reader finds nothing. The failed entry
    // has no ETag element and reads back an empty string.
    QorUtils::getBatchCopySuccessList(b.root, ok);
    QorUtils::getBatchCopyFailedList(b.root, failed);
    EXPECT_TRUE(ok.empty());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].getErrorStatus(), "NoSuchKey");
    EXPECT_EQ(*failed[0].getEtag(), "");
}

}  // namespace
