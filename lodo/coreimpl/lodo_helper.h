// LODOHelper: stateless helpers of the table-service client: prefix test, splitting, decimal
// text, the time stamp, digests and Base64 of the request signature and reply check, trace ids,
// the endpoint parser, and the names of the model's and the row encoding's enumerations used in
// error messages. No function logs; only UUIDString can throw (a failing random source).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lodo/coreimpl/lodo_enums.h"

namespace torrimo::cellvane {

class LODOHelper {
  public:
    static bool StartsWith(const std::string& str, const std::string& prefix);
    // Cuts `str` at every `sep`; empty pieces in front of a separator are kept, an empty rest
    // is not. An empty string or separator gives the string itself as the one element.
    static void StringSplit(const std::string& str, const std::string& sep,
                            std::vector<std::string>* out);
    static std::string Int64ToString(int64_t value);

    // Current UTC time as "%Y-%m-%dT%H:%M:%S." plus six microsecond digits and "Z".
    static std::string ISO8601TimeString();
    // Raw 16-byte MD5 digest; a null output is ignored.
    static void MD5String(const std::string& data, std::string* out);
    // Raw 20-byte HMAC-SHA1 of `message` under `key`; a null output is ignored.
    static void HmacSha1(const std::string& key, const std::string& message, std::string* out);
    // Standard Base64 with padding and no line breaks; false for a null output.
    static bool Base64Encode(const std::string& data, std::string* out);
    // A random version-4 UUID, 36 lowercase characters.
    static std::string UUIDString();
    // Fills `out` with scheme, host and port, or leaves it empty for an unusable endpoint.
    static void ParseEndpoint(const std::string& endpoint, std::vector<std::string>* out);

    static std::string PrimaryKeyTypeToString(PrimaryKeyType type);
    static std::string ColumnTypeToString(ColumnType type);
    // Value-type and tag bytes of the row encoding; unknown values keep their sign.
    static std::string VariantTypeToString(int32_t type);
    static std::string TagTypeToString(int32_t tag);
};

}  // namespace torrimo::cellvane
