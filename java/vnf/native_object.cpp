/*
 * Ties a native object to its Java object through the class's long handle field: persist keeps a
 * global reference and writes the registry id, clearHandle writes 0, and handleOf reads the field
 * back for registry lookups. Each field access describes and clears any Java exception it raised
 * and reports false or 0 instead, so none stays pending.
 */
#include "java/vnf/native_object.h"

#include "common/kestrun_logging.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/native_class.h"

NativeObject::NativeObject(std::shared_ptr<NativeClass> cls)
    : JavaObject(std::move(cls), JniRefPolicy::GLOBAL) {}

NativeObject::~NativeObject() = default;

const NativeClass& NativeObject::nativeClass() const {
    return static_cast<const NativeClass&>(*javaClass);
}

bool NativeObject::persist(JNIEnv* env, jobject obj) {
    if (!javaClass || obj == nullptr || !JavaObject::initWith(env, obj)) return false;
    KVLOG(99) << "Persisting instance of " << className2Print() << " to Java object";
    env->SetLongField(javaObject, nativeClass().nativePtrFieldId, static_cast<jlong>(objectId));
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        return false;
    }
    KVLOG(99) << "Persist was successful";
    return true;
}

void NativeObject::clearHandle(JNIEnv* env) {
    if (javaObject == nullptr || env == nullptr || !javaClass) return;
    KVLOG(99) << "Destroying persisted instance of " << className2Print();
    env->SetLongField(javaObject, nativeClass().nativePtrFieldId, 0);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
}

int64_t NativeObject::handleOf(JNIEnv* env, jobject obj, const NativeClass& cls) {
    // A null argument or a class without the field id reads as 0, the same as no object.
    if (env == nullptr || obj == nullptr || cls.nativePtrFieldId == nullptr) return 0;
    const jlong handle = env->GetLongField(obj, cls.nativePtrFieldId);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        return 0;
    }
    return handle;
}
