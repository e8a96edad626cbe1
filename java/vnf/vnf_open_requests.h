#pragma once

// The requests of HalvexStorage.create and HalvexStorage.open. Both natives run to the end on the
// calling thread (the namespace call, or the local branch that sends none), then one of these
// handlers completes the future:
//   handleBufferDataResult  builds the file's write or read context from the FileletStatus bytes,
//                           initialises the native writer or reader and answers a
//                           FileletCreateReply / FileletOpenReply (status bytes as received, the
//                           granted buffer size); a create without a Java writer answers the bare
//                           status. An SDK init failure answers 24008 with its message and drops
//                           the native object (Java field cleared, entry erased).
// A namespace or entry-id failure reaches the future unchanged (`fail`); the native object then
// stays bound, without an SDK writer or reader, until destroy.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/vnf/jni_request.h"

class HalvexVnfReaderObject;
class HalvexVnfWriterObject;

inline constexpr int32_t kVnfOpenInitFailed = 24008;
inline constexpr int32_t kVnfBindFailed = 22000;
inline constexpr const char* kVnfBindFailedText = "Allocate HalvexReadBuffer error";
inline constexpr int32_t kVnfBlockMode = 1;

class JniVnfOpenWriterRequest : public kestrun::jni::JniRequest {
  public:
    std::shared_ptr<HalvexVnfWriterObject> _writerObject;
    int32_t _nsMode = kVnfBlockMode;
    int32_t _bufferSize = 0;
    bool _overwrite = false;

    // Completes the future from the file's status (once; later outcomes are dropped).
    bool complete(JNIEnv* env, const StringPtr& status, bool directClose) {
        return claimCompletion() && handleBufferDataResult(env, status, directClose);
    }
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& status) override;
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& status, bool directClose);
};

class JniVnfOpenReaderRequest : public kestrun::jni::JniRequest {
  public:
    std::shared_ptr<HalvexVnfReaderObject> _readerObject;
    int32_t _nsMode = kVnfBlockMode;
    bool _blockFlag = false;
    bool _contextFlag = true;
    int32_t _bufferSize = 0;

    bool complete(JNIEnv* env, const StringPtr& status) {
        return claimCompletion() && handleBufferDataResult(env, status);
    }
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& status) override;
};
