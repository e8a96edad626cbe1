#pragma once

// The HDFS-mode root as the HDFS classes' natives reach it: its runtime (none before
// HalvexHdfs.init or a mount client made the root, and the natives then answer 23005) and the
// answer to a request without header.

#include <memory>

#include "java/qor/native_runtime.h"

class LibclientMain;

namespace kestrun::jni {

inline constexpr const char* kHdfsNotReadyText = "HalvexHdfs is not initialized";

// The runtime of the published HDFS-mode root, or null before it exists.
std::shared_ptr<LibclientMain> hdfsRootRuntime();

inline constexpr NativeRuntime kHdfsRootRuntime{&hdfsRootRuntime, kHdfsNotReadyText, 25030,
                                                "Client RequestHeader is null"};

}  // namespace kestrun::jni
