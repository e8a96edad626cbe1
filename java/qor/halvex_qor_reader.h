#pragma once

// The native side of "HalvexQorReader": an object opened for reading through HalvexCache.open,
// served by the object-store cache-mode reader. The natives, the reader object and the open
// request are the shared stream reader's (halvex_stream_classes.h) with this mode's values: the
// object-store root, and 23000 "Failed to parse request" for a request without header.

#include <memory>

#include "java/qor/halvex_stream_classes.h"

namespace kestrun::jni {

struct QorReaderMode {
    static constexpr const char* kJavaName = "com/quessaro/halvex/HalvexQorReader";
    static const StreamReaderMode kMode;
    static std::shared_ptr<HalvexReaderImpl> makeBackend();
};

// The object-store mode's open of a reader (HalvexCache.open).
extern const StreamOpenMode kQorOpenReaderMode;

}  // namespace kestrun::jni

using HalvexQorReaderClass = kestrun::jni::StreamReaderClass<kestrun::jni::QorReaderMode>;
using HalvexQorReaderObject = kestrun::jni::StreamReaderModeObject<kestrun::jni::QorReaderMode>;
using JniQorOpenReaderRequest = kestrun::jni::JniStreamOpenReaderRequest;
