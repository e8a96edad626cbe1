#pragma once

// The native side of "HalvexHdfsReader": a file of the HDFS mode opened through HalvexHdfs.open,
// served by the HDFS-mode reader. The natives, the reader object and the open request are the
// shared stream reader's (java/qor/halvex_stream_classes.h) with the HDFS root's values; the
// reader registry is the one every reader of the binding lives in.

#include <memory>

#include "java/qor/halvex_stream_classes.h"

namespace kestrun::jni {

struct HdfsReaderMode {
    static constexpr const char* kJavaName = "com/quessaro/halvex/HalvexHdfsReader";
    static const StreamReaderMode kMode;
    static std::shared_ptr<HalvexReaderImpl> makeBackend();
};

// HalvexHdfs.open: the HDFS open call (3004) over the HDFS root.
extern const StreamOpenMode kHdfsOpenReaderMode;

}  // namespace kestrun::jni

using HalvexHdfsReaderClass = kestrun::jni::StreamReaderClass<kestrun::jni::HdfsReaderMode>;
using HalvexHdfsReaderObject = kestrun::jni::StreamReaderModeObject<kestrun::jni::HdfsReaderMode>;
using JniHdfsOpenReaderRequest = kestrun::jni::JniStreamOpenReaderRequest;
