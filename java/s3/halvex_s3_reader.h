#pragma once

// The native side of "HalvexS3Reader": a file of the S3 cache mode opened through HalvexS3.open,
// served by the S3 cache-mode reader. The natives, the reader object and the open request are the
// shared stream reader's (java/qor/halvex_stream_classes.h) with the S3 root's values; the reader
// registry is the one every reader of the binding lives in.

#include <memory>

#include "java/qor/halvex_stream_classes.h"

namespace kestrun::jni {

struct S3ReaderMode {
    static constexpr const char* kJavaName = "com/quessaro/halvex/HalvexS3Reader";
    static const StreamReaderMode kMode;
    static std::shared_ptr<HalvexReaderImpl> makeBackend();
};

// HalvexS3.open: the S3 open call (3004) over the S3 root.
extern const StreamOpenMode kS3OpenReaderMode;

}  // namespace kestrun::jni

using HalvexS3ReaderClass = kestrun::jni::StreamReaderClass<kestrun::jni::S3ReaderMode>;
using HalvexS3ReaderObject = kestrun::jni::StreamReaderModeObject<kestrun::jni::S3ReaderMode>;
using JniS3OpenReaderRequest = kestrun::jni::JniStreamOpenReaderRequest;
