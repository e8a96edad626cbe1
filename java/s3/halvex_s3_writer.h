#pragma once

// The native side of "HalvexS3Writer": a file of the S3 cache mode created through HalvexS3.create,
// served by the S3 cache-mode writer (which answers every flush with 28000 and, once it failed,
// everything but destroy with 23009). The natives, the writer object and the create request are
// the shared stream writer's (java/qor/halvex_stream_classes.h) with the S3 root's values and
// 25030 "Client RequestHeader is null" for a request without header.

#include <memory>

#include "java/qor/halvex_stream_classes.h"

namespace kestrun::jni {

struct S3WriterMode : StreamWriterDefaults {
    static constexpr const char* kJavaName = "com/quessaro/halvex/HalvexS3Writer";
    static const StreamWriterMode kMode;
    static std::shared_ptr<HalvexWriterImpl> makeBackend();
};

// HalvexS3.create: the S3 create call over the S3 root.
extern const StreamOpenMode kS3OpenWriterMode;

}  // namespace kestrun::jni

using HalvexS3WriterClass = kestrun::jni::StreamWriterClass<kestrun::jni::S3WriterMode>;
using HalvexS3WriterObject = kestrun::jni::StreamWriterModeObject<kestrun::jni::S3WriterMode>;
using JniS3OpenWriterRequest = kestrun::jni::JniStreamOpenWriterRequest;
