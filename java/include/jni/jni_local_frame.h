#pragma once

// A JNI local frame for the length of a scope: every local reference made inside it is freed when
// the scope ends, so work on a library thread (which has no native method frame to end) keeps
// its local references bounded. A frame that cannot be pushed (the machine is out of memory) is
// reported and cleared; `ok()` then tells the caller to give up.

#include <jni.h>

#include "java/include/jni/jni_exception_log.h"

class JniLocalFrame {
  public:
    JniLocalFrame(JNIEnv* env, jint capacity) : env_(env) {
        pushed_ = env_ != nullptr && env_->PushLocalFrame(capacity) == JNI_OK;
        if (!pushed_ && env_ != nullptr) {
            reportPendingException(env_);
        }
    }
    ~JniLocalFrame() {
        if (pushed_) {
            env_->PopLocalFrame(nullptr);
        }
    }
    JniLocalFrame(const JniLocalFrame&) = delete;
    JniLocalFrame& operator=(const JniLocalFrame&) = delete;

    bool ok() const { return pushed_; }
    // Ends the frame now, carrying one reference out into the enclosing frame.
    jobject popWith(jobject keep) {
        if (!pushed_) {
            return keep;
        }
        pushed_ = false;
        return env_->PopLocalFrame(keep);
    }

  private:
    JNIEnv* env_;
    bool pushed_ = false;
};
