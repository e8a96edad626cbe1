#pragma once

// The backend request records: plain data that a caller fills and hands, by shared pointer, to the
// backend router (FsBackend). `path` is always the whole URI, scheme included; the router picks
// the backend from it. `context` carries the object-store and S3 request settings (the HDFS
// backend ignores it). Out fields are raw pointers to holders the caller owns and keeps alive
// until the call returns; a backend writes them only when the operation succeeds.
//
// A record belongs to one call on one thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/backend_streams.h"
#include "backend/qor_op_context.h"
#include "common/string_ptr.h"

class InodeInfo;
class InodeInfoSummary;
class QorPartInfo;
class QorPutResult;
class QorListUploadInfo;

using QorPartInfoList = std::vector<std::shared_ptr<QorPartInfo>>;

struct BeOpenRequest {
    StringPtr path;
    QorOpContextPtr context;
};

struct BeCreateRequest {
    StringPtr path;
    bool append = false;  // true: append to the existing file; false: create a new one
    bool overwrite = false;  // without append: an existing file is replaced instead of refused
};

struct BeGetStatusRequest {
    StringPtr path;
    InodeInfo* info = nullptr;  // out: filled in place
    QorOpContextPtr context;
    bool lsExtended = false;
    int32_t metaOnly = 0;  // nonzero: a HEAD of the object instead of the full status lookup
};

struct BeMkdirRequest {
    StringPtr path;
    QorOpContextPtr context;
};

struct BeRemoveRequest {
    StringPtr path;
    bool recursive = false;
    bool ignoreHidden = false;
    QorOpContextPtr context;
    bool deleteWithVersions = false;
};

struct BeRenameRequest {
    StringPtr path;  // source
    StringPtr dstPath;
    QorOpContextPtr context;
    QorRenameOpContextPtr renameContext;
    bool appendName = false;
    bool ignoreHidden = false;
    int32_t batchSize = 0;
    bool prefixLink = false;
};

struct BeListRequest {
    StringPtr path;
    bool recursive = false;
    bool summary = false;
    int32_t maxKeys = 1000;
    StringPtr marker;
    std::vector<InodeInfo>* entries = nullptr;  // out: one record appended per entry
    QorOpContextPtr context;
};

struct BeListPathRequest {
    StringPtr path;
    bool recursive = false;
    std::vector<StringPtr>* paths = nullptr;  // out: one path appended per entry
    QorOpContextPtr context;
};

struct BeGetContentSummaryRequest {
    StringPtr path;
    int32_t maxKeys = 1000;
    QorOpContextPtr context;
    std::shared_ptr<InodeInfoSummary> result;  // in/out: counts are added into it
};

struct BeTruncateRequest {
    StringPtr path;
    int64_t length = 0;
};

struct BeReadRequest {
    StringPtr path;
    int64_t offset = 0;
    int64_t length = 0;
    IOBufPtr* data = nullptr;  // out: the body of the reply
    QorOpContextPtr context;
};

struct BeChecksumRequest {
    StringPtr path;
    StringPtr* checksum = nullptr;  // out
    QorOpContextPtr context;
};

struct BeListMultipartUploadRequest {
    StringPtr path;
    std::vector<QorListUploadInfo>* uploads = nullptr;  // out: replaced on success
    QorOpContextPtr context;
};

struct BeCopyPartRequest {
    StringPtr path;  // source object
    StringPtr dstPath;
    StringPtr uploadId;
    int32_t partNumber = 0;
    int64_t rangeStart = 0;
    int64_t rangeEnd = 0;       // inclusive
    StringPtr* etag = nullptr;  // out
    QorOpContextPtr context;
};

struct BeAbortUploadRequest {
    StringPtr path;
    StringPtr uploadId;
    QorOpContextPtr context;
};

struct BeCompleteUploadRequest {
    StringPtr path;
    StringPtr uploadId;
    std::shared_ptr<QorPartInfoList> parts;
    QorPutResult* result = nullptr;  // out
    QorOpContextPtr context;
};

struct BeUploadPartRequest {
    StringPtr path;
    StringPtr uploadId;
    const char* buffer = nullptr;  // owned by the caller
    int64_t size = 0;
    int32_t partNumber = 0;
    StringPtr* etag = nullptr;  // out
    QorOpContextPtr context;
};

struct BePutRequest {
    StringPtr path;
    const char* buffer = nullptr;  // owned by the caller
    int64_t size = 0;
    QorOpContextPtr context;
    StringPtr storageClass;          // sent only when present and not empty
    StringPtr checksum;              // sent only when present and not empty
    QorPutResult* result = nullptr;  // out
};

struct BeInitUploadRequest {
    StringPtr path;
    StringPtr* uploadId = nullptr;  // out
    QorOpContextPtr context;
    StringPtr storageClass;
    StringPtr checksum;
};

// Archive and unarchive share their fields; neither record converts into the other.
struct BeArchiveDirFields {
    StringPtr path;
    StringPtr storageClass;
    StringPtrListPtr* donePaths = nullptr;     // out
    StringPtrListPtr* skippedPaths = nullptr;  // out
    QorOpContextPtr context;
};
struct BeArchiveDirRequest : BeArchiveDirFields {};
struct BeUnarchiveDirRequest : BeArchiveDirFields {};

struct BeRestoreDirRequest {
    StringPtr path;
    StringPtrListPtr* donePaths = nullptr;     // out
    StringPtrListPtr* skippedPaths = nullptr;  // out
    QorOpContextPtr context;
};
