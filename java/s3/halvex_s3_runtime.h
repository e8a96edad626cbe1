#pragma once

// The S3 cache-mode root as the S3 classes' natives reach it: its runtime (none before
// HalvexS3.init, and the natives then answer 23005) and the answer to a request without header.

#include <memory>

#include "java/qor/native_runtime.h"

class LibclientMain;

namespace kestrun::jni {

inline constexpr const char* kS3NotReadyText = "HalvexS3 is not initialized";

// The runtime of the published S3 root, or null before the first init.
std::shared_ptr<LibclientMain> s3RootRuntime();

inline constexpr NativeRuntime kS3RootRuntime{&s3RootRuntime, kS3NotReadyText, 25030,
                                              "Client RequestHeader is null"};

}  // namespace kestrun::jni
