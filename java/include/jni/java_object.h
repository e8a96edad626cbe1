#pragma once

// The native handle of one Java object: its class and one reference held under a reference
// policy, released when the handle is re-pointed or ends. The base of every value wrapper. Used
// by one thread at a time; a handle under the local policy stays on the thread and native call
// that made it.

#include <jni.h>

#include <memory>
#include <vector>

#include "common/string_ptr.h"
#include "java/include/jni/java_member_info.h"

class JavaClass;
class JniRefPolicy;

struct JavaFieldBinding {
    JavaFieldInfoPtr fieldInfo;
    void* nativeAddress = nullptr;
};

class JavaObject {
  public:
    explicit JavaObject(const JniRefPolicy& policy) : refPolicy(policy) {}
    JavaObject(std::shared_ptr<JavaClass> cls, const JniRefPolicy& policy)
        : refPolicy(policy), javaClass(std::move(cls)) {}
    virtual ~JavaObject();
    JavaObject(const JavaObject&) = delete;
    JavaObject& operator=(const JavaObject&) = delete;

    virtual bool initWith(JNIEnv* env);
    virtual bool initWith(JNIEnv* env, jobject obj);
    virtual StringPtr toString();
    virtual bool syncFromJavaValue(JNIEnv* env);
    virtual bool syncToJavaValue(JNIEnv* env);

    StringPtr getSimpleClassName() const;
    StringPtr getClassName() const;
    const char* className2Print() const;
    bool isInstanceOf(const std::shared_ptr<JavaClass>& cls, JNIEnv* env);
    bool equals(jobject other);

    jobject getJavaObject() const { return javaObject; }
    const std::shared_ptr<JavaClass>& getJavaClass() const { return javaClass; }
    const JniRefPolicy& getRefPolicy() const { return refPolicy; }
    // Gives up the held reference without releasing it.
    jobject release() {
        jobject obj = javaObject;
        javaObject = nullptr;
        return obj;
    }

    static const StringPtr& JAVA_NULL();
    static const StringPtr& JAVA_INF();

  protected:
    const JniRefPolicy& refPolicy;
    std::shared_ptr<JavaClass> javaClass;
    jobject javaObject = nullptr;
    std::shared_ptr<std::vector<std::shared_ptr<JavaFieldBinding>>> fieldBindings;
};

using JavaObjectPtr = std::shared_ptr<JavaObject>;
