#pragma once

// Names and values the whole S3 SDK shares: the storage-class header and class names of the
// stores, the object checksum header and the two Last-Modified formats. Built before any static
// object of a file that includes this header and never changed.

#include <memory>
#include <string>

#include "common/string_ptr.h"

inline const StringPtr S3_STORAGE_CLASS_KEY = std::make_shared<std::string>("x-amz-storage-class");
inline const StringPtr S3_STORAGE_CLASS_DEFAULT = std::make_shared<std::string>("");
inline const StringPtr S3_STORAGE_CLASS_STANDARD = std::make_shared<std::string>("STANDARD");
inline const StringPtr S3_STORAGE_CLASS_IA = std::make_shared<std::string>("STANDARD_IA");
inline const StringPtr S3_STORAGE_CLASS_ARCHIVE = std::make_shared<std::string>("GLACIER");
inline const StringPtr S3_STORAGE_CLASS_COLD_ARCHIVE =
    std::make_shared<std::string>("DEEP_ARCHIVE");
// Tencent COS names its archive class differently.
inline const StringPtr S3_STORAGE_CLASS_ARCHIVE_COS = std::make_shared<std::string>("ARCHIVE");
// The Qor store's own class names.
inline const StringPtr S3_STORAGE_CLASS_STANDARD_QOR = std::make_shared<std::string>("Standard");
inline const StringPtr S3_STORAGE_CLASS_IA_QOR = std::make_shared<std::string>("IA");
inline const StringPtr S3_STORAGE_CLASS_ARCHIVE_QOR = std::make_shared<std::string>("Archive");
inline const StringPtr S3_STORAGE_CLASS_COLD_ARCHIVE_QOR =
    std::make_shared<std::string>("ColdArchive");

inline const StringPtr S3_CHECKSUM_DEFAULT = std::make_shared<std::string>("");
// User-metadata header that carries an object's CRC.
inline const StringPtr S3_CHECKSUM_CRC32_KEY =
    std::make_shared<std::string>("x-amz-meta-hash-crc32ecma");

// HTTP-date headers such as Last-Modified, and the same without the weekday (what is parsed).
inline const std::string S3_HEAD_MTIME_FORMAT = "%a, %d %h %Y %H:%M:%S GMT";
inline const std::string S3_CCTZ_HEAD_MTIME_FORMAT = "%d %h %Y %H:%M:%S GMT";
// "LastModified" of listing replies.
inline const std::string S3_LIST_MTIME_FORMAT = "%Y-%m-%dT%H:%M:%E*SZ";
