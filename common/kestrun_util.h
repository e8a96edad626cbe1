#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/string_ptr.h"

class KestrunConfiguration;
class KestrunUrl;

// Static helpers shared by every layer: product paths and backend URLs, the string rules of
// paths and object keys, and the text forms of blocklet ids, addresses, sizes, permissions and
// times. Paths are shared, nullable texts; unless a helper says otherwise a null text counts as
// empty text and the helper returns a new text without changing its arguments.
class KestrunUtil {
  public:
    using Text = StringPtr;
    using TextList = StringPtrListPtr;

    // Product paths and backend URLs.

    // The backend URL of a product path: for qor the URL of the same text; for vnf the
    // namespace's backend URI with the path below the namespace appended and the namespace's
    // credentials as user info; null otherwise or when the namespace has no backend URI.
    static std::shared_ptr<KestrunUrl> getRemoteUrl(
        const Text& path, const std::shared_ptr<KestrunConfiguration>& configuration);
    // The text of that backend URL (empty text when it does not parse), or null.
    static Text getBackendPath(const Text& path,
                               const std::shared_ptr<KestrunConfiguration>& configuration);
    // The text of getRemoteUrl() when it exists and is valid, else null.
    static Text getBackendFullPath(const Text& path,
                                   const std::shared_ptr<KestrunConfiguration>& configuration);
    // "cache_ns" for qor paths, else the namespace of the product path (empty when invalid).
    static Text getNsNameFromPath(const Text& path);
    // True when the product path equals the parent or lies below it, component by component.
    static bool isParent(const Text& path, const Text& parent);
    // The scheme and the host of a product path or URL, by the RPC library's URL parser; false
    // when it refuses them. Only the text before the path is parsed: a path may hold blanks and
    // other bytes that a URL may not carry, and it still names its namespace and backend.
    static bool splitSchemeAndHost(const std::string& path, std::string* scheme, std::string* host);

    // Path and object-key rules.

    static bool isVnfPath(const Text& path);
    static bool isHdfsPath(const Text& path);
    static bool isObjectPath(const Text& path);
    static bool hasTrailingSlash(const Text& path);
    static Text maybeAddTrailingSlash(const Text& path);
    static Text pathToLegalPath(const Text& path);
    static Text pathToQorPath(const Text& path);
    static Text pathToS3Path(const Text& path) { return pathToQorPath(path); }
    static TextList getComponents(const Text& path);
    static Text getParent(const Text& path);
    // The last component. Removes the trailing "/" characters of the given text in place.
    static Text getLastSection(const Text& path);
    // Whether a path lies under a prefix. A prefix ending in "/" names a directory and accepts
    // the directory itself and the paths below it at a "/" boundary. Any other prefix is a
    // pattern whose last character is a wildcard: the path must begin with the pattern less
    // that character ("part-*" accepts "part-1"). An empty or one-character prefix accepts all.
    static bool acceptPath(const Text& path, const Text& prefix);
    static Text getQorKey(const Text& root, const Text& path);
    static Text getQorFullPath(const Text& bucket, const Text& root, const Text& path);
    static Text getMetadataDumpQorKey(const Text& root, const Text& dir, const Text& name,
                                      int32_t number);

    // Blocklets and addresses.

    static Text getBlockletId(const Text& blockId, int32_t index);
    static Text blockletId2BlobId(const Text& blockletId);
    static Text blockletId2BlockletIdx(const Text& blockletId);
    static Text generateBlockletLocation(const Text& address, const Text& value);
    static Text generateBlockletLocation(const Text& address, int32_t number);
    // Splits "address#number". The number is converted with std::stoi, whose
    // std::invalid_argument and std::out_of_range reach the caller (the address is set first).
    static void parseBlockletLocation(const Text& location, Text& address, int32_t& number);
    static Text makeAddress(const std::string& host, int32_t port);
    static Text makeAddress(const Text& hosts, int32_t port);
    static Text getIp(const Text& address);

    // Values.

    static void encodeLitEndian64(std::string& buffer, uint64_t value);
    static void encodeBigEndian64(char* dst, uint64_t value);
    static uint64_t decodeBigEndian64(const char* src);
    static Text bytesToSized(int64_t bytes);
    // Parses a data size such as 64, 64k, 64m, 64g, 64kb, 64mb or 64gb (blanks around it and
    // upper case allowed). Returns false for a malformed text or a size beyond the 64-bit range,
    // with the reason in *error when given; *bytes is then left unchanged.
    static bool parseDataSizeString(const std::string& text, int64_t* bytes,
                                    std::string* error = nullptr);
    static Text judgePermission(char digit);
    static Text getRwxPermission(int16_t mode);
    static Text getDay();
    static Text logTime();
    static int64_t getCurrentMilliSeconds();
    static int32_t getTid();
    static bool isPyx();
};
