#pragma once

// QorUtils: the object-store SDK's stateless helpers: percent-encoding, Base64, MD5, the
// HMAC-SHA1 request signature, HTTP dates, storage-class mappings and typed reads of reply
// headers. Every operation may run on any thread; nothing throws for bad input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/generated/message_enums.h"
#include "common/string_ptr.h"
#include "qor/qor_constants.h"

namespace rapidxml {
template <class Ch>
class xml_node;
template <class Ch>
class xml_document;
}  // namespace rapidxml

class ObjectSummary;
class QorPartInfo;
class QorListUploadInfo;
class QorDeleteResult;
class QorBatchCopySummary;

using QorHeaderMap = std::unordered_map<std::string, StringPtr>;
using XmlNode = rapidxml::xml_node<char>;
using ObjectSummaryList = std::vector<std::shared_ptr<ObjectSummary>>;
using QorPartInfoList = std::vector<std::shared_ptr<QorPartInfo>>;
using QorDeleteResultList = std::vector<std::shared_ptr<QorDeleteResult>>;
using StringPtrPairMap =
    std::unordered_map<StringPtr, StringPtr, StringPtrKeyHash, StringPtrKeyEqual>;

class QorUtils {
  public:
    QorUtils() = delete;

    // Percent-encodes at most `bound` input characters into `out` (room for 3 * bound + 1).
    // Returns 0, or -1 when the input is longer (the output then holds the first `bound`).
    static int urlEncode(char* out, const char* in, int bound);
    static StringPtr urlEncode(const StringPtr& in);
    // "%XX" and "+" decoded; -1 at a malformed escape (output cut there), else 0.
    static int urlDecode(const char* in, char* out);

    static const char* httpMethodToString(HTTP_METHOD method);

    static int base64EncodeMaxLength(int n) { return 4 * ((n + 2) / 3); }
    // Writes no NUL; returns the characters written.
    static int base64Encode(const unsigned char* in, int n, char* out);
    // Bytes decoded, or -1 (no input), -2 (malformed), -3 (capacity too small). cap 0: no limit.
    static int base64Decode(unsigned char* out, const char* in, int n, int cap);
    static std::string base64(const std::string& bytes);

    static StringPtr md5(const unsigned char* data, size_t len);
    // Base64 of the body's MD5, the Content-MD5 header value.
    static StringPtr contentMd5(const StringPtr& body);
    // Base64 of HMAC-SHA1(key, data); empty when it cannot be computed.
    static StringPtr HMAC_SHA1(const StringPtr& data, const StringPtr& key);

    // The current time as an RFC 1123 date in GMT.
    static StringPtr getGmtStrTime();
    static StringPtr gmtStrTime(int64_t unixSeconds);
    // Seconds since the epoch of a UTC time text; 0 (after a warning) when it does not parse.
    static int64_t convertGMTtoTimeStamp(const std::string& text, const std::string& format);

    static int getStorageClass(const StringPtr& name);
    static kestrun::protocol::type::StoragePolicy getStoragePolicy(const StringPtr& name);
    static StringPtr fromStoragePolicy(kestrun::protocol::type::StoragePolicy policy);
    static int getRestoreStatus(int value);

    // An absent header gives `def`; a quoted value is unquoted in the map itself.
    static StringPtr getHeaderStr(QorHeaderMap& headers, const std::string& name,
                                  const StringPtr& def);
    static int64_t getHeaderInt64(QorHeaderMap& headers, const std::string& name);
    static bool getHeaderBool(QorHeaderMap& headers, const std::string& name);
    // Milliseconds since the epoch of an HTTP date header; 0 when absent or unparsable.
    static int64_t getHeaderTimeStamp(QorHeaderMap& headers, const std::string& name);

    // XML request bodies, printed without declaration attributes beyond version, indentation or
    // line breaks.
    static StringPtr newXmlBuff(rapidxml::xml_document<char>* doc);
    static StringPtr buildMultipartsObjectsXml(const std::shared_ptr<QorPartInfoList>& parts);
    static StringPtr buildDeleteMultipleObjectsXml(const std::shared_ptr<ObjectSummaryList>& list,
                                                   bool withVersions, const char* quiet);
    static StringPtr buildBatchCopyObjectsXml(const std::shared_ptr<StringPtrPairMap>& keys);

    // Readers of reply entries: direct children of `node`, exact names, document order. A null
    // node adds nothing.
    static void getObjectList(XmlNode* node, const std::shared_ptr<ObjectSummaryList>& list);
    static void parseObjectSummaryCommonElements(XmlNode* node,
                                                 std::shared_ptr<ObjectSummary>& summary);
    static void getObjectListWithVersion(XmlNode* node,
                                         const std::shared_ptr<ObjectSummaryList>& list);
    static void getObjectListWithDeleteMarker(XmlNode* node,
                                              const std::shared_ptr<ObjectSummaryList>& list);
    static void getCommonPrefix(XmlNode* node, const StringPtrListPtr& list);
    static void getDeleteResult(XmlNode* node, const std::shared_ptr<QorDeleteResultList>& list);
    static void getUploadList(XmlNode* node, std::vector<QorListUploadInfo>& list);
    static void parseBatchCopyList(XmlNode* node, std::vector<QorBatchCopySummary>& list,
                                   bool success);
    static void getBatchCopySuccessList(XmlNode* root, std::vector<QorBatchCopySummary>& list);
    static void getBatchCopyFailedList(XmlNode* root, std::vector<QorBatchCopySummary>& list);
    static bool getTruncatedFromXml(XmlNode* node);
    static StringPtr getXmlNodeValue(XmlNode* node, const char* name);

    // True for headers whose values never reach a log line: Authorization, the security token,
    // and any name holding "secret", "password" or "token" (any case).
    static bool isSecretHeaderName(const std::string& name);

    // The percent-encoded source key of a copy. A key longer than 1024 characters is encoded
    // whole: a cut key would name another object.
    static StringPtr encodeCopySource(const StringPtr& sourceKey);
};
