// The natives of JniDriver. JNI_OnLoad builds the JNI state on the host's machine, installs and
// prepares it; each native checks one behaviour and returns null or a problem text.

#include <jni.h>

#include <memory>
#include <string>

#include "java/include/java_string.h"
#include "java/include/jni/java_exception.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_local_frame.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/jni_state.h"
#include "java/include/jni/jvm_owner.h"
#include "java/include/jni/native_class.h"

namespace {

// Holds the owner made in JNI_OnLoad for as long as the library is loaded.
std::shared_ptr<JniStateOwner> gOwner;

struct Thing {
    std::string label;
};

class NativeThingClass : public NativeClass {
  public:
    NativeThingClass() : NativeClass("NativeThing") {}
    bool init(JNIEnv* env) override;
};

std::shared_ptr<NativeThingClass> gThingClass;

// A static native: the second parameter is the class, and the Java object arrives explicitly as
// self. A null label text is stored as "". The Thing is attached to self, and attachNativeObject's
// jlong is returned to Java.
jlong JNICALL thingCreate(JNIEnv* env, jclass, jobject self, jstring label) {
    auto thing = std::make_shared<Thing>();
    StringPtr text = JavaString::fromJava(label, env);
    thing->label = text ? *text : "";
    return gThingClass->attachNativeObject(env, self, thing);
}

// An instance native, so self is the receiver. The attached object is cast to Thing unchecked. If
// nothing is attached, the result is null.
jstring JNICALL thingLabel(JNIEnv* env, jobject self) {
    auto thing = std::static_pointer_cast<Thing>(gThingClass->getNativeObject(env, self));
    return thing ? JavaString::toJava(std::make_shared<std::string>(thing->label), env) : nullptr;
}

void JNICALL thingDispose(JNIEnv* env, jobject self) { gThingClass->detachNativeObject(env, self); }

// The message is passed through "%s" so that a percent sign in the Java text is not read as a
// format directive.
void JNICALL thingRaise(JNIEnv* env, jclass, jstring text) {
    StringPtr message = JavaString::fromJava(text, env);
    JavaException::throwRuntimeException(env, "%s", message ? message->c_str() : "");
}

void JNICALL thingRaiseUnknown(JNIEnv* env, jclass) {
    JavaException::throwExceptionOfType(env, "no/such/Exception", "%s", "unknown class");
}

// Registers a method PlainThing does not declare: refused, and nothing left pending.
jboolean JNICALL thingRegisterUndeclared(JNIEnv* env, jclass) {
    auto plain = std::make_shared<NativeClass>("PlainThing");
    // JNI_TRUE reports a problem. PlainThing must load and must lack the native pointer field, or
    // the check below means nothing.
    if (!plain->init(env) || plain->nativePtrFieldId != nullptr) {
        return JNI_TRUE;
    }
    plain->addNativeMethod("missing", reinterpret_cast<void*>(&thingDispose), nullptr, nullptr);
    bool ok = plain->registerNativeMethods(env);
    // Gives JNI_FALSE only when registration was refused and no exception is pending. Success and
    // a leftover exception both give true.
    return ok || env->ExceptionCheck() ? JNI_TRUE : JNI_FALSE;
}

// The base init must succeed before any method is added. Registration happens once, after all six
// methods are listed.
bool NativeThingClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    // After the function come the return type, then each parameter type, ended by nullptr.
    // create's "J", NativeThing and String match thingCreate's jlong result and its object and
    // string arguments. A null return type, as for dispose, goes with a void function.
    addNativeMethod("create", reinterpret_cast<void*>(&thingCreate), "J", "NativeThing",
                    "java/lang/String", nullptr);
    addNativeMethod("label", reinterpret_cast<void*>(&thingLabel), "java/lang/String", nullptr);
    addNativeMethod("dispose", reinterpret_cast<void*>(&thingDispose), nullptr, nullptr);
    addNativeMethod("raise", reinterpret_cast<void*>(&thingRaise), "V", "java/lang/String",
                    nullptr);
    addNativeMethod("raiseUnknown", reinterpret_cast<void*>(&thingRaiseUnknown), "V", nullptr);
    addNativeMethod("registerUndeclared", reinterpret_cast<void*>(&thingRegisterUndeclared), "Z",
                    nullptr);
    return registerNativeMethods(env);
}

// Natives return this text to describe a failure. Returning nullptr means the check passed.
jstring problem(JNIEnv* env, const char* text) {
    return JavaString::toJava(std::make_shared<std::string>(text), env);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    // Wraps the VM that is loading this library. Returning JNI_ERR at any step makes the VM refuse
    // to load the library.
    gOwner = JniStateOwner::createWithExistingJvm(vm);
    if (!gOwner) {
        return JNI_ERR;
    }
    // The state is installed globally before prepareAfterInited and before the class init, and
    // both of those are given a null environment.
    setGlobalJniState(gOwner->getJniState());
    if (!gOwner->getJniState()->prepareAfterInited(nullptr)) {
        return JNI_ERR;
    }
    gThingClass = std::make_shared<NativeThingClass>();
    if (!gThingClass->init(nullptr)) {
        return JNI_ERR;
    }
    gOwner->getJniState()->impl->addClass(gThingClass);
    // Tells the VM which JNI version the library needs.
    return JNI_VERSION_1_8;
}

JNIEXPORT jstring JNICALL Java_JniDriver_envOnJavaThread(JNIEnv* env, jclass) {
    // A null argument asks for the current thread's environment. On a thread already running Java
    // this must be the call's own env, and the library must not count the thread as one it
    // attached.
    if (checkAndGetJniEnv(nullptr) != env) {
        return problem(env, "the thread's environment differs from the native call's");
    }
    if (getGlobalJniState()->impl->currentThreadAttachedByLibrary()) {
        return problem(env, "a Java thread was attached by the library");
    }
    return nullptr;
}

JNIEXPORT jstring JNICALL Java_JniDriver_roundTrip(JNIEnv* env, jclass, jstring s) {
    // Converts to std::string and back, so a loss in either direction shows up in the returned
    // string.
    return JavaString::toJava(JavaString::fromJava(s, env), env);
}

JNIEXPORT jstring JNICALL Java_JniDriver_fromBytes(JNIEnv* env, jclass, jbyteArray bytes) {
    // The bytes are copied exactly as they are, including zeros and invalid sequences, so toJava
    // sees the raw input.
    jsize n = env->GetArrayLength(bytes);
    std::string text(static_cast<size_t>(n), '\0');
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(text.data()));
    // A true result ends the call with null.
    if (reportPendingException(env)) {
        return nullptr;
    }
    return JavaString::toJava(std::make_shared<std::string>(text), env);
}

// Library calls in a native method: nothing may pile up in the method's local frame.
JNIEXPORT jint JNICALL Java_JniDriver_manyCalls(JNIEnv* env, jclass, jint n) {
    auto text = std::make_shared<std::string>("many");
    jint done = 0;
    for (jint i = 0; i < n; ++i) {
        // Each iteration makes one local reference and deletes it below. Any local references the
        // three library calls leave behind would pile up over n iterations.
        jstring j = JavaString::toJava(text, env);
        StringPtr back = JavaString::fromJava(j, env);
        StringPtr name = JavaUtil::getObjectClassName(j, env);
        env->DeleteLocalRef(j);
        if (back && *back == *text && name && *name == "java.lang.String") {
            ++done;
        }
    }
    // Counts only iterations where both the round trip and the class name came out right, so the
    // caller can compare the count with n.
    return done;
}

JNIEXPORT jstring JNICALL Java_JniDriver_javaExceptionIsCleared(JNIEnv* env, jclass) {
    // The look-up uses a dotted name. A class that does not exist must give null, with no
    // exception left pending.
    jclass missing = JavaUtil::findClass(std::make_shared<std::string>("no.such.Klass"), env);
    if (missing != nullptr || env->ExceptionCheck()) {
        return problem(env, "a failed look-up left something behind");
    }
    return nullptr;
}

}  // extern "C"
