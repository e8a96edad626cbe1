#pragma once

// Header names, storage-class names and time formats shared by the object-store requests and
// responses.

#include "common/string_ptr.h"

enum HTTP_METHOD { GET = 0, HEAD = 1, PUT = 2, POST = 3, DELETE = 4 };

namespace qor {

inline const StringPtr STORAGE_CLASS_KEY = std::make_shared<std::string>("x-qor-storage-class");
inline const StringPtr STORAGE_CLASS_STANDARD = std::make_shared<std::string>("Standard");
inline const StringPtr STORAGE_CLASS_IA = std::make_shared<std::string>("IA");
inline const StringPtr STORAGE_CLASS_ARCHIVE = std::make_shared<std::string>("Archive");
inline const StringPtr STORAGE_CLASS_COLD_ARCHIVE = std::make_shared<std::string>("ColdArchive");
inline const StringPtr CHECKSUM_CRC32_KEY =
    std::make_shared<std::string>("x-qor-meta-hash-crc32ecma");
// Request headers of the prefix-link feature, looked up in the options' header map.
inline const std::string PREFIX_COMMON_PREFIX_KEY = "x-qor-prefix-link-destination-prefix";
inline const std::string PREFIX_COPY_SOURCE_PREFIX_KEY =
    "x-qor-prefix-link-copy-source-destination-prefix";
inline const StringPtr ENCODING_TYPE = std::make_shared<std::string>("encoding-type");
inline const std::string QOR_HEAD_MTIME_FORMAT = "%a, %d %h %Y %H:%M:%S GMT";
inline const std::string QOR_CCTZ_HEAD_MTIME_FORMAT = "%d %h %Y %H:%M:%S GMT";

inline constexpr const char* kRequestIdHeader = "x-qor-request-id";
inline constexpr const char* kServerTimeHeader = "x-qor-server-time";
inline constexpr const char* kSecurityTokenHeader = "x-qor-security-token";
inline constexpr const char* kUserAgent = "Pyx VornelFS 3.7.3";

}  // namespace qor
