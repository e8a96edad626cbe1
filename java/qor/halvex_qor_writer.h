#pragma once

// The native side of "HalvexQorWriter": an object created for writing through HalvexCache.create,
// served by the object-store cache-mode writer. The natives, the writer object and the open
// request are the shared stream writer's (halvex_stream_classes.h) with this mode's values: the
// object-store root, and 23000 "Failed to parse request" for a request without header.

#include <memory>

#include "java/qor/halvex_stream_classes.h"

namespace kestrun::jni {

struct QorWriterMode : StreamWriterDefaults {
    static constexpr const char* kJavaName = "com/quessaro/halvex/HalvexQorWriter";
    static const StreamWriterMode kMode;
    static std::shared_ptr<HalvexWriterImpl> makeBackend();
};

// The object-store mode's create of a writer (HalvexCache.create).
extern const StreamOpenMode kQorOpenWriterMode;

}  // namespace kestrun::jni

using HalvexQorWriterClass = kestrun::jni::StreamWriterClass<kestrun::jni::QorWriterMode>;
using HalvexQorWriterObject = kestrun::jni::StreamWriterModeObject<kestrun::jni::QorWriterMode>;
using JniQorOpenWriterRequest = kestrun::jni::JniStreamOpenWriterRequest;
