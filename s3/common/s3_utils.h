#pragma once

// S3Utils: the S3 SDK's stateless helpers, callable from any thread.
//
//  - text codecs and digests: percent-encoding, base64, MD5, SHA-256, HMAC, the time texts of
//    request signing and the parser of reply time stamps (s3_utils_codec.cpp);
//  - endpoint classifiers, regions and storage classes (s3_utils_endpoint.cpp);
//  - readers of listing replies, builders of request bodies and typed reply-header readers
//    (s3_utils_xml.cpp).
//
// Every helper that returns a shared string returns a new, non-null one, empty when there is
// nothing to return. Shared-string arguments must not be null unless a helper says otherwise.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/string_ptr.h"
#include "s3/common/http_method.h"

namespace rapidxml {
template <class Ch>
class xml_node;
template <class Ch>
class xml_document;
}  // namespace rapidxml

namespace kestrun::protocol::type {
enum class StoragePolicy : int8_t;
}

class S3ObjectSummary;
class S3PartInfo;
class S3ListUploadInfo;

using S3XmlNode = rapidxml::xml_node<char>;
using S3XmlDocument = rapidxml::xml_document<char>;
using S3ObjectSummaryList = std::vector<std::shared_ptr<S3ObjectSummary>>;
using S3ObjectSummaryListPtr = std::shared_ptr<S3ObjectSummaryList>;
using S3PartInfoList = std::vector<std::shared_ptr<S3PartInfo>>;
using S3PartInfoListPtr = std::shared_ptr<S3PartInfoList>;
using S3HeaderMap = std::unordered_map<std::string, StringPtr>;

class S3Utils {
  public:
    S3Utils() = delete;

    // --- Percent-encoding ---
    // Letters, digits and "-._~" stay, a space becomes %20, every other byte %XX (upper case).
    // Buffer form: `out` holds at least 3 * limit + 1 bytes. Returns 0, or -1 when the input is
    // longer than `limit` characters (the output then holds the first `limit` of them encoded).
    static int urlEncode(char* out, const char* in, int limit);
    // The whole string, without a limit (a NUL byte inside becomes %00).
    static StringPtr urlEncode(const StringPtr& in);
    // An object key as it goes into the request path: each "/"-separated segment encoded as
    // above, the "/" between segments kept (empty segments too). The path sent and the path
    // signed (both signature versions) are this form.
    static StringPtr urlEncodeKey(const StringPtr& in);
    // "%XX" pairs (either case) become bytes and "+" a space. 0, or -1 on a malformed escape (the
    // output then ends where decoding stopped). A null input gives an empty output and 0.
    static int urlDecode(const char* in, char* out);
    // "bucket/key" percent-encoded with the buffer form and the limit 1024; the slash is encoded
    // too. Null when the source is longer than 1024 characters: such a source is refused rather
    // than sent cut short.
    static StringPtr encodeCopySource(const StringPtr& source);
    static const char* httpMethodToString(s3::HTTP_METHOD method);

    // --- Base64 (RFC 4648 alphabet, "=" padding) ---
    static int base64EncodeMaxLength(int n) { return (n + 2) / 3 * 4; }
    // Writes no terminating NUL; returns the number of characters written.
    static int base64Encode(const unsigned char* in, int len, char* out);
    // Returns the byte count, -1 for a null input, -2 for a malformed input, -3 when `capacity`
    // (0: no bound; otherwise room for the data and a terminating NUL) is too small.
    static int base64Decode(unsigned char* out, const char* in, int len, int capacity);

    // --- Digests and MACs; the MAC helpers take the message first and the key second ---
    static StringPtr md5(const void* data, unsigned long len);  // 16 raw bytes
    static StringPtr contentMd5(const StringPtr& body);         // base64 of the MD5, 24 chars
    static StringPtr SHA256(const StringPtr& data);             // 32 raw bytes
    static StringPtr SHA256_HEX(const StringPtr& data, bool upper);
    static StringPtr toHEX(const StringPtr& data, bool upper);
    static StringPtr HMAC_SHA256(const StringPtr& data, const StringPtr& key);  // 32 raw bytes
    static StringPtr HMAC_SHA256_HEX(const StringPtr& data, const StringPtr& key, bool upper);
    // Base64 of the 20-byte HMAC-SHA1 (28 characters); empty when it cannot be computed.
    static StringPtr HMAC_SHA1(const StringPtr& data, const StringPtr& key);

    // --- Time texts (UTC) ---
    static StringPtr getyyyymmddTime(long t);  // "%Y%m%d"
    static StringPtr getISO8601Time(long t);   // "%Y%m%dT%H%M%SZ"
    static StringPtr getGmtStrTime();          // HTTP date of the current time
    static StringPtr getGmtStrTime(long t);    // HTTP date of t
    // Seconds since the epoch of a reply time stamp; 0 (after a warning) when it does not parse.
    static long convertGMTtoTimeStamp(const std::string& text, const std::string& format);

    // --- Endpoints, regions, storage classes. Endpoints are host names; comparisons are exact ---
    static bool isAmazonEndpoint(const StringPtr& endpoint);
    static bool isAmazonGovDezevEndpoint(const StringPtr& endpoint);
    static bool isAmazonFIPSGovDezevEndpoint(const StringPtr& endpoint);
    static bool isAmazonFIPSUSEastWestEndpoint(const StringPtr& endpoint);
    static bool isAmazonFIPSEndpoint(const StringPtr& endpoint);
    static bool isTorrimoQorEndpoint(const StringPtr& endpoint);
    static bool isTencentCosEndpoint(const StringPtr& endpoint);
    static bool isGoogleEndpoint(const StringPtr& endpoint);
    static StringPtr getS3RegionFromURL(const StringPtr& endpoint);
    static StringPtr getQorRegionFromURL(const StringPtr& endpoint);
    static StringPtr getCosRegionFromURL(const StringPtr& endpoint);
    static StringPtr getLocationFromEndpoint(const StringPtr& endpoint);
    static kestrun::protocol::type::StoragePolicy getStoragePolicy(const StringPtr& storageClass);
    static StringPtr fromStoragePolicy(kestrun::protocol::type::StoragePolicy policy);
    static StringPtr convertStorageClassByEndpoint(const StringPtr& endpoint,
                                                   const StringPtr& storageClass);
    static StringPtr revertStorageClassByEndpoint(const StringPtr& endpoint,
                                                  const StringPtr& storageClass);

    // --- XML readers of listing replies (given the root element; lists are appended to) ---
    static bool getTruncatedFromXml(S3XmlNode* root);
    static StringPtr getXmlNodeValue(S3XmlNode* node, const char* childName);
    static void getObjectList(S3XmlNode* root, const S3ObjectSummaryListPtr& list);
    static void getObjectListWithVersion(S3XmlNode* root, const S3ObjectSummaryListPtr& list);
    static void getObjectListWithDeleteMarker(S3XmlNode* root, const S3ObjectSummaryListPtr& list);
    static void parseObjectSummaryCommonElements(S3XmlNode* entry,
                                                 const std::shared_ptr<S3ObjectSummary>& summary);
    static void getCommonPrefix(S3XmlNode* root, const StringPtrListPtr& list);
    static void getUploadList(S3XmlNode* root, std::vector<S3ListUploadInfo>& list);

    // --- XML builders of request bodies (no declaration, no indentation, one line) ---
    static StringPtr newXmlBuff(S3XmlDocument* doc);
    static StringPtr buildDeleteObjectsXml(const S3ObjectSummaryListPtr& objects, bool withVersions,
                                           const char* quiet);
    static StringPtr buildMultipartsObjectsXml(const S3PartInfoListPtr& parts);
    // A non-empty `tier` adds GlacierJobParameters/Tier with that text.
    static StringPtr buildRestoreObjectXml(int days, const StringPtr& tier);

    // --- Typed reply-header readers (exact names) ---
    // A quoted value of more than two characters is unquoted in the map itself.
    static StringPtr getHeaderStr(S3HeaderMap& headers, const std::string& name,
                                  const StringPtr& defaultValue);
    static int64_t getHeaderInt64(S3HeaderMap& headers, const std::string& name);
    static bool getHeaderBool(S3HeaderMap& headers, const std::string& name);
    // Milliseconds since the epoch of an HTTP-date header; 0 when absent or unparsable.
    static int64_t getHeaderTimeStamp(S3HeaderMap& headers, const std::string& name);
};
