/*
 * Binds the Java reply classes "HalvexFuture" and "HalvexResult" and wraps their instances so
 * native code can hand them a result or an error. HalvexReplyClass joins the package prefix to a
 * simple name, lets the base class bind the class, then looks up both handler ids; a reply reaches
 * those ids through replyClass(). handleResult and handleError call the Java handler only when an
 * env and a Java object exist, and both then pass through delivered, which turns a missing env, a
 * missing object or a raised exception into a warning and false. The two reply kinds differ only
 * in their class, their reference policy (global or local) and their warning texts.
 */
#include "java/halvex/java_halvex_future.h"

#include <string>

#include "common/kestrun_log_message.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_ref_policy.h"

namespace {

// Joined with a simple name, "HalvexFuture" becomes "com/quessaro/halvex/HalvexFuture" before
// normalizeClassName sees it.
constexpr const char* kPackage = "com/quessaro/halvex/";

// HalvexReply keeps only a reference to its texts, so these namespace-scope objects must outlive
// every reply that uses them.
const HalvexReplyTexts kFutureTexts{"HalvexFuture init error, return null",
                                    "error during calling HalvexFuture->handleResult()",
                                    "error during calling HalvexFuture->handleError()"};
const HalvexReplyTexts kResultTexts{"HalvexResult init error, return null",
                                    "error during calling HalvexResult->handleResult()",
                                    "error during calling HalvexResult->handleError()"};

}  // namespace

HalvexReplyClass::HalvexReplyClass(const char* simpleName, const char* methodMissingText)
    : methodMissingText(methodMissingText) {
    className = JavaClassInfo::normalizeClassName(
        std::make_shared<std::string>(std::string(kPackage) + simpleName));
    loadMembers = true;
}

bool HalvexReplyClass::init(JNIEnv* env) {
    // Both handler lookups go through classInfo, so a base init that succeeds but leaves no
    // classInfo still fails here.
    if (!JavaClass::init(env) || !classInfo) {
        return false;
    }
    // After the return type "V" come the parameter types, ended by nullptr: this is
    // handleResult(Object) returning void.
    handleResultId = classInfo->getMethod(env, "handleResult", "V", "java/lang/Object", nullptr);
    // A null id and a pending exception both count as failure, so a class missing either handler
    // never finishes binding.
    if (handleResultId == nullptr || env->ExceptionCheck()) {
        KLOG(WARNING) << methodMissingText;
        reportPendingException(env);
        return false;
    }
    // The same lookup for handleError(int, String), with a failure handled the same way as the
    // first.
    handleErrorId = classInfo->getMethod(env, "handleError", "V", "I", "java/lang/String", nullptr);
    if (handleErrorId == nullptr || env->ExceptionCheck()) {
        KLOG(WARNING) << methodMissingText;
        reportPendingException(env);
        return false;
    }
    return true;
}

JavaHalvexFutureClass::JavaHalvexFutureClass()
    : HalvexReplyClass("HalvexFuture", "Error occurred during get HalvexFuture handle method") {}

std::shared_ptr<JavaHalvexFutureClass>& JavaHalvexFutureClass::theClass(JNIEnv* env) {
    return bindJavaClass<JavaHalvexFutureClass>(env);
}

JavaHalvexResultClass::JavaHalvexResultClass()
    : HalvexReplyClass("HalvexResult", "Error occurred during get HalvexResult handle method") {}

std::shared_ptr<JavaHalvexResultClass>& JavaHalvexResultClass::theClass(JNIEnv* env) {
    return bindJavaClass<JavaHalvexResultClass>(env);
}

// The texts are stored by reference, not copied.
HalvexReply::HalvexReply(std::shared_ptr<HalvexReplyClass> cls, const JniRefPolicy& policy,
                         const HalvexReplyTexts& texts)
    : JavaObject(std::move(cls), policy), texts(texts) {}

const HalvexReplyClass& HalvexReply::replyClass() const {
    // The static_cast holds because every constructor of a reply passes a class derived from
    // HalvexReplyClass.
    return static_cast<const HalvexReplyClass&>(*javaClass);
}

void HalvexReply::reportMakeFailed() const { KLOG(WARNING) << texts.makeFailed; }

bool HalvexReply::handleResult(JNIEnv* env, jobject value) {
    env = checkAndGetJniEnv(env);
    if (env != nullptr && javaObject != nullptr) {
        // The value goes to Java as it is, with no conversion; a null value is passed on
        // unchanged.
        env->CallVoidMethod(javaObject, replyClass().handleResultId, value);
    }
    return delivered(env, texts.resultRaised);
}

bool HalvexReply::handleError(JNIEnv* env, int code, jstring message) {
    env = checkAndGetJniEnv(env);
    if (env != nullptr && javaObject != nullptr) {
        // The int code is widened to jint explicitly before being passed through the variadic
        // call.
        env->CallVoidMethod(javaObject, replyClass().handleErrorId, static_cast<jint>(code),
                            message);
    }
    return delivered(env, texts.errorRaised);
}

// Gives true only when the handler was actually called and left no exception; a missing env or
// object skips the call and is reported with the same text.
bool HalvexReply::delivered(JNIEnv* env, const char* failureText) const {
    if (env == nullptr || javaObject == nullptr) {
        KLOG(WARNING) << failureText;
        return false;
    }
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << failureText;
        // Runs only in the exception branch, so the pending exception is dealt with before the
        // thread makes any further JNI call.
        reportPendingException(env);
        return false;
    }
    return true;
}

// A future uses GLOBAL references and a result uses LOCAL ones; everything else about the two is
// shared.
JavaHalvexFuture::JavaHalvexFuture()
    : HalvexReply(JavaHalvexFutureClass::theClass(nullptr), JniRefPolicy::GLOBAL, kFutureTexts) {}

std::shared_ptr<JavaHalvexFuture> JavaHalvexFuture::make(JNIEnv* env) {
    // A null object makes makeWith call initWith(env) to create a new Java object; a non-null one
    // is wrapped through initWith(env, obj).
    return makeWith<JavaHalvexFuture>(env, nullptr);
}

std::shared_ptr<JavaHalvexFuture> JavaHalvexFuture::make(JNIEnv* env, jobject obj) {
    return makeWith<JavaHalvexFuture>(env, obj);
}

JavaHalvexResult::JavaHalvexResult()
    : HalvexReply(JavaHalvexResultClass::theClass(nullptr), JniRefPolicy::LOCAL, kResultTexts) {}

std::shared_ptr<JavaHalvexResult> JavaHalvexResult::make(JNIEnv* env) {
    return makeWith<JavaHalvexResult>(env, nullptr);
}

std::shared_ptr<JavaHalvexResult> JavaHalvexResult::make(JNIEnv* env, jobject obj) {
    return makeWith<JavaHalvexResult>(env, obj);
}
