#pragma once

// The native side of "HalvexHdfsWriter": a file of the HDFS mode created through
// HalvexHdfs.create, served by the HDFS-mode writer. HDFS files have no multipart upload, so the
// class has no "flushMultipartUploadInternal"; "directUpload" takes a CltWriteCacheRequest. The
// natives, the writer object and the create request are the shared stream writer's
// (java/qor/halvex_stream_classes.h) with the HDFS root's values and 25030 "Client RequestHeader
// is null" for a request without header.

#include <memory>

#include "java/qor/halvex_stream_classes.h"

namespace kestrun::jni {

struct HdfsWriterMode : StreamWriterDefaults {
    static constexpr const char* kJavaName = "com/quessaro/halvex/HalvexHdfsWriter";
    static constexpr bool kMultipartUpload = false;
    static constexpr WriterTable kDirectUploadTable = WriterTable::kWriteCache;
    static const StreamWriterMode kMode;
    static std::shared_ptr<HalvexWriterImpl> makeBackend();
};

// HalvexHdfs.create: the HDFS create call over the HDFS root.
extern const StreamOpenMode kHdfsOpenWriterMode;

}  // namespace kestrun::jni

using HalvexHdfsWriterClass = kestrun::jni::StreamWriterClass<kestrun::jni::HdfsWriterMode>;
using HalvexHdfsWriterObject = kestrun::jni::StreamWriterModeObject<kestrun::jni::HdfsWriterMode>;
using JniHdfsOpenWriterRequest = kestrun::jni::JniStreamOpenWriterRequest;
