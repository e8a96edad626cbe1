/*
 * Keeps native C++ objects alive in a process-wide id table and links each one to a Java object by
 * storing its id in a long field. It also registers C++ functions as native methods of a Java
 * class. NativeClass::init must run first: it creates the method list and looks up the id field,
 * and the other methods return early without them. Methods are queued by addNativeMethod and
 * handed to the JVM in one batch by registerNativeMethods. A Java object holds only the jlong id,
 * and the table's shared_ptr keeps the native object alive until detachNativeObject erases the
 * entry.
 */
#include "java/include/jni/native_class.h"

#include <cstdarg>

#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "common/sync_logger.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/jni_exception_log.h"

// One mutex guards both objects and nextId for every thread.
std::mutex NativeHandleTable::mutex;
std::unordered_map<jlong, std::shared_ptr<void>> NativeHandleTable::objects;
// Ids start at 1 so that 0 can mean no object: put returns 0 for null, and get on 0 or an unknown
// id returns null.
jlong NativeHandleTable::nextId = 1;

jlong NativeHandleTable::put(std::shared_ptr<void> object) {
    if (!object) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Ids are never reused, because nextId only grows.
    jlong id = nextId++;
    objects.emplace(id, std::move(object));
    return id;
}

std::shared_ptr<void> NativeHandleTable::get(jlong id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = objects.find(id);
    return it != objects.end() ? it->second : nullptr;
}

bool NativeHandleTable::erase(jlong id) {
    std::lock_guard<std::mutex> lock(mutex);
    return objects.erase(id) != 0;
}

size_t NativeHandleTable::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return objects.size();
}

NativeClass::NativeClass(const char* slashName) { setClassName(slashName); }

// Always writes to SyncLogger, and also to KLOG once the logging singleton exists and reports it
// is inited, so messages logged before logging setup still reach SyncLogger.
void NativeClass::record(const std::string& text) const {
    SyncLogger::getInstance()->log(__FILE__, __LINE__, 0, text);
    if (KestrunLogging::_instance != nullptr && KestrunLogging::_instance->isLogInited()) {
        KLOG(INFO) << text;
    }
}

bool NativeClass::init(JNIEnv* env) {
    if (!JavaClass::init(env)) {
        return false;
    }
    nativeMethods = std::make_shared<std::vector<std::shared_ptr<JniNativeMethodInfo>>>();
    // The field is looked up with signature "J" (long). It stays null when classInfo is missing,
    // which turns the attach, get and detach methods into no-ops.
    nativePtrFieldId =
        classInfo ? classInfo->getField(checkAndGetJniEnv(env), nativePtrFieldName, "J") : nullptr;
    record(std::string("NativeClass::init ") + className2Print());
    return true;
}

// The variadic arguments after returnType go to makeSignatureWithVaList to build the JNI
// signature. A null name, or a call before init, drops the method after it is logged.
void NativeClass::addNativeMethod(const char* name, void* function, const char* returnType, ...) {
    StringPtr simple = getSimpleName();
    record(std::string("Adding native method ") + (name != nullptr ? name : "<null>") +
           " to class " + (simple ? *simple : "<null>"));
    if (name == nullptr || !nativeMethods) {
        return;
    }
    va_list args;
    va_start(args, returnType);
    StringPtr signature = JavaUtil::makeSignatureWithVaList(returnType, args);
    va_end(args);
    record("Native signature is " + *signature);
    auto info = std::make_shared<JniNativeMethodInfo>();
    info->name = std::make_shared<std::string>(name);
    info->signature = signature;
    info->fnPtr = function;
    nativeMethods->push_back(info);
}

// Returns false when no methods were queued. The table borrows name and signature pointers from
// strings kept in nativeMethods, so they outlive the RegisterNatives call.
bool NativeClass::registerNativeMethods(JNIEnv* env) {
    StringPtr simple = getSimpleName();
    std::string simpleText = simple ? *simple : "<null>";
    record("Registering native methods on class " + simpleText);
    if (!nativeMethods || nativeMethods->empty()) {
        return false;
    }
    env = checkAndGetJniEnv(env);
    jclass cls = classRef();
    if (env == nullptr || cls == nullptr) {
        return false;
    }
    std::vector<JNINativeMethod> table;
    table.reserve(nativeMethods->size());
    for (const auto& m : *nativeMethods) {
        table.push_back(JNINativeMethod{const_cast<char*>(m->name->c_str()),
                                        const_cast<char*>(m->signature->c_str()), m->fnPtr});
    }
    jint rc = env->RegisterNatives(cls, table.data(), static_cast<jint>(table.size()));
    // A nonzero rc is a failure, and reportPendingException logs and clears whatever exception it
    // left.
    if (rc != 0) {
        record("Failed when registering native methods on class " + simpleText);
        reportPendingException(env);
        return false;
    }
    return true;
}

// Reads the id from the Java field and looks it up. An object that was never attached reads 0,
// which yields null.
std::shared_ptr<void> NativeClass::getNativeObject(JNIEnv* env, jobject obj) const {
    env = checkAndGetJniEnv(env);
    if (env == nullptr || obj == nullptr || nativePtrFieldId == nullptr) {
        return nullptr;
    }
    jlong id = env->GetLongField(obj, nativePtrFieldId);
    if (reportPendingException(env)) {
        return nullptr;
    }
    return NativeHandleTable::get(id);
}

// The object enters the table before the field is written. If the write raises, the entry is
// erased so the table does not keep an object no Java field names. Returns the new id, or 0.
jlong NativeClass::attachNativeObject(JNIEnv* env, jobject obj,
                                      std::shared_ptr<void> object) const {
    env = checkAndGetJniEnv(env);
    if (env == nullptr || obj == nullptr || nativePtrFieldId == nullptr || !object) {
        return 0;
    }
    jlong id = NativeHandleTable::put(std::move(object));
    env->SetLongField(obj, nativePtrFieldId, id);
    if (reportPendingException(env)) {
        NativeHandleTable::erase(id);
        return 0;
    }
    return id;
}

// Erases the table entry and then zeroes the field, so a later getNativeObject returns null. The
// object is freed once other shared_ptr holders release it.
void NativeClass::detachNativeObject(JNIEnv* env, jobject obj) const {
    env = checkAndGetJniEnv(env);
    if (env == nullptr || obj == nullptr || nativePtrFieldId == nullptr) {
        return;
    }
    jlong id = env->GetLongField(obj, nativePtrFieldId);
    if (reportPendingException(env)) {
        return;
    }
    NativeHandleTable::erase(id);
    env->SetLongField(obj, nativePtrFieldId, 0);
    reportPendingException(env);
}
