/*
 * JavaClassInfo stores a Java class reference and the reflected metadata built from it: interface
 * flag, type variables, public fields, public constructors and methods, and the no-argument
 * constructor. initWith resolves the class, stores the reference through the GLOBAL policy, and
 * calls JavaClassInfoHelper::dumpClass; only then may it load members. Fields and methods are each
 * built at most once through std::call_once, and listMutex guards the lists and the default
 * constructor, which is set while methods are dumped. Lookups by name and argument types, and
 * instance creation through construct, all read these lists. JavaClassInfoHelper does the reading
 * through ReflectionEngine and JNI.
 */
#include "java/include/jni/java_class_info.h"

#include <algorithm>
#include <cstdarg>
#include <sstream>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "java/include/java_collections.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_local_frame.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/jni_state.h"
#include "java/include/jni/reflection_engine.h"

namespace {

// Two nulls count as equal; a null and a non-null never do.
bool sameName(const StringPtr& a, const StringPtr& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return *a == *b;
}

}  // namespace

StringPtr JavaClassInfo::normalizeClassName(const StringPtr& name) {
    // The same pointer is returned when there is no slash, so only names that need rewriting are
    // copied.
    if (!name || name->find('/') == std::string::npos) {
        return name;
    }
    auto copy = std::make_shared<std::string>(*name);
    std::replace(copy->begin(), copy->end(), '/', '.');
    return copy;
}

bool JavaClassInfo::initWith(const StringPtr& name, bool loadMembers, JNIEnv* env) {
    // A null result from findClass is passed on, and the overload below then returns false.
    jclass cls = JavaUtil::findClass(name, env);
    return initWith(name, cls, loadMembers, env);
}

bool JavaClassInfo::initWith(const StringPtr& name, jclass cls, bool loadMembers, JNIEnv* env) {
    if (cls == nullptr || !name) {
        return false;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return false;
    }
    className = normalizeClassName(name);
    // After this, the class is used only through classRef and no longer through the cls handle
    // passed in.
    classRef = static_cast<jclass>(JniRefPolicy::GLOBAL.makeNewRef(env, cls));
    // This must run before getFields and getMethods. The dumpers read typeVariables to decide
    // whether to record generic types, so loading members first would skip generic information.
    JavaClassInfoHelper::dumpClass(*this, env);
    if (loadMembers) {
        getFields(env);
        getMethods(env);
    }
    return true;
}

JavaFieldListPtr JavaClassInfo::doGetFields(JNIEnv* env) {
    return JavaClassInfoHelper::dumpFields(*this, env);
}

JavaMethodListPtr JavaClassInfo::doGetMethods(JNIEnv* env) {
    return JavaClassInfoHelper::dumpMethods(*this, env);
}

JavaFieldListPtr JavaClassInfo::getFields(JNIEnv* env) {
    // Only the first caller runs the builder, and concurrent callers wait for it; env is used only
    // by that first call. A null result is stored as an empty list, so after this fields is never
    // null. If the builder throws, the flag is not set and the next call tries again.
    std::call_once(fieldsOnce, [&] {
        JavaFieldListPtr built = doGetFields(env);
        std::lock_guard<std::mutex> lock(listMutex);
        fields = built ? built : std::make_shared<JavaFieldList>();
    });
    return peekFields();
}

JavaMethodListPtr JavaClassInfo::getMethods(JNIEnv* env) {
    std::call_once(methodsOnce, [&] {
        JavaMethodListPtr built = doGetMethods(env);
        std::lock_guard<std::mutex> lock(listMutex);
        methods = built ? built : std::make_shared<JavaMethodList>();
    });
    return peekMethods();
}

// Unlike getFields, this never triggers loading, so it returns null until members have been
// loaded.
JavaFieldListPtr JavaClassInfo::peekFields() const {
    std::lock_guard<std::mutex> lock(listMutex);
    return fields;
}

JavaMethodListPtr JavaClassInfo::peekMethods() const {
    std::lock_guard<std::mutex> lock(listMutex);
    return methods;
}

// This is null until dumpMethods finds a public constructor without parameters.
JavaMethodInfoPtr JavaClassInfo::getDefaultConstructor() const {
    std::lock_guard<std::mutex> lock(listMutex);
    return defaultConstructor;
}

void JavaClassInfo::setDefaultConstructor(const JavaMethodInfoPtr& ctor) {
    std::lock_guard<std::mutex> lock(listMutex);
    defaultConstructor = ctor;
}

bool JavaClassInfo::isSameClass(jclass other, JNIEnv* env) {
    env = checkAndGetJniEnv(env);
    if (other == nullptr || env == nullptr) {
        return false;
    }
    // References are compared, not names, so classes with the same name from different class
    // loaders compare unequal.
    return env->IsSameObject(classRef, other) == JNI_TRUE;
}

// The variadic argument types are consumed from args to build the JNI signature. Each public
// wrapper therefore brackets exactly one lookUp call with va_start and va_end.
jmethodID JavaClassInfo::lookUp(JNIEnv* env, const char* name, const char* returnType, va_list args,
                                bool isStatic) {
    if (name == nullptr || classRef == nullptr) {
        return nullptr;
    }
    if (isStatic) {
        KVLOG(99) << "Caching static method " << name << " in " << className2Print();
    } else {
        KVLOG(99) << "Getting method " << name << " in " << className2Print();
    }
    StringPtr sig = JavaUtil::makeSignatureWithVaList(returnType, args);
    return JavaUtil::getMethodID(env, classRef, name, sig->c_str(), isStatic);
}

jmethodID JavaClassInfo::getMethod(JNIEnv* env, const char* name, const char* returnType, ...) {
    va_list args;
    va_start(args, returnType);
    jmethodID id = lookUp(env, name, returnType, args, false);
    va_end(args);
    return id;
}

jmethodID JavaClassInfo::getMethod(JNIEnv* env, const StringPtr& name, const char* returnType,
                                   ...) {
    if (!name) {
        return nullptr;
    }
    va_list args;
    va_start(args, returnType);
    jmethodID id = lookUp(env, name->c_str(), returnType, args, false);
    va_end(args);
    return id;
}

jmethodID JavaClassInfo::getStaticMethod(JNIEnv* env, const char* name, const char* returnType,
                                         ...) {
    va_list args;
    va_start(args, returnType);
    jmethodID id = lookUp(env, name, returnType, args, true);
    va_end(args);
    return id;
}

jmethodID JavaClassInfo::getMethodWithArgTypes(JNIEnv* env, const StringPtr& name,
                                               const char* returnType,
                                               const StringPtrListPtr& argTypes) {
    if (!name || classRef == nullptr) {
        return nullptr;
    }
    KVLOG(99) << "Getting method " << *name << " in " << className2Print();
    StringPtr sig = JavaUtil::makeSignatureWithArgTypes(returnType, argTypes);
    return JavaUtil::getMethodID(env, classRef, name->c_str(), sig->c_str(), false);
}

jfieldID JavaClassInfo::getField(JNIEnv* env, const char* name, const char* typeName) {
    // An empty or null name or type name is rejected before any JNI call.
    if (name == nullptr || *name == '\0' || typeName == nullptr || *typeName == '\0') {
        return nullptr;
    }
    KVLOG(99) << "Getting field " << name << " in " << className2Print();
    StringPtr sig = JavaUtil::makeNameForSignature(typeName);
    jfieldID id = JavaUtil::getFieldID(env, classRef, name, sig->c_str(), false);
    // Failure is logged with the generated signature, which is the usual cause of a mismatch.
    if (id == nullptr) {
        KLOG(WARNING) << "getFieldID failed for field " << name << " with signature " << *sig
                      << " in " << className2Print();
    }
    return id;
}

JavaMethodInfoPtr JavaClassInfo::findMethod(const StringPtr& name) {
    // Passing nullptr lets getMethods load the list on first use with a resolved env. The first
    // entry whose name matches is returned; constructors come before methods in the list.
    JavaMethodListPtr list = getMethods(nullptr);
    for (const auto& m : *list) {
        if (m && sameName(m->name, name)) {
            return m;
        }
    }
    KVLOG(99) << "Finding Java method " << (name ? *name : "<null>") << " failed for "
              << className2Print();
    return nullptr;
}

JavaMethodInfoPtr JavaClassInfo::findMethod(const StringPtr& name,
                                            const JavaValueTypeList& argTypes) {
    JavaMethodListPtr list = getMethods(nullptr);
    for (const auto& m : *list) {
        if (!m || !sameName(m->name, name)) {
            continue;
        }
        // Overloads with a different number of parameters are skipped. A method with a null
        // parameters list counts as having zero and matches an empty argTypes.
        size_t count = m->parameters ? m->parameters->size() : 0;
        if (count != argTypes.size()) {
            continue;
        }
        bool all = true;
        for (size_t i = 0; i < count && all; ++i) {
            const auto& param = (*m->parameters)[i];
            // Each declared parameter type must accept the argument type in the same position. For
            // example, a parameter of type Object accepts a String argument. The loop stops at the
            // first mismatch or null.
            all = param && argTypes[i] && param->isAssignableFrom(argTypes[i]);
        }
        if (all) {
            // The detailed dumps cost string building, so they are produced only at verbosity
            // above 98.
            if (FLAGS_v > 98) {
                KLOG(INFO) << "Found satisfied Java method:";
                KLOG(INFO) << "The method to find:\n"
                           << *JavaMethodInfo::dumpMethod(name, argTypes);
                KLOG(INFO) << "The method was found:\n" << *m->dumpMethod();
            }
            return m;
        }
    }
    if (FLAGS_v > 98) {
        StringPtr similar = dumpSimilarMethods(name);
        KLOG(INFO) << "Finding Java method failed, dumping:";
        KLOG(INFO) << "The method:\n" << *JavaMethodInfo::dumpMethod(name, argTypes);
        KLOG(INFO) << "The similar class methods:\n" << (similar ? *similar : "<null>");
    }
    return nullptr;
}

StringPtr JavaClassInfo::dumpSimilarMethods(const StringPtr& name) {
    // peekMethods is used so that a diagnostic never triggers loading; if methods are not loaded
    // yet, this returns null.
    JavaMethodListPtr list = peekMethods();
    if (!list || list->empty()) {
        return nullptr;
    }
    std::ostringstream out;
    auto text = [](const StringPtr& s) { return s ? *s : std::string("<null>"); };
    for (const auto& m : *list) {
        if (!m || !sameName(m->name, name)) {
            continue;
        }
        // Each matching overload is printed as "returnType name(type param, ...)", with "<null>"
        // standing in for missing parts.
        out << text(m->returnType.typeName) << " " << text(m->name) << "(";
        if (m->parameters) {
            for (size_t i = 0; i < m->parameters->size(); ++i) {
                const auto& p = (*m->parameters)[i];
                out << (i > 0 ? ", " : "") << text(p ? p->typeName : nullptr) << " "
                    << text(p ? p->name : nullptr);
            }
        }
        out << ")\n";
    }
    return std::make_shared<std::string>(out.str());
}

jobject JavaClassInfo::newRawInstance(JNIEnv* env) {
    // getMethods is called only for its side effect: dumpMethods is what sets the default
    // constructor.
    getMethods(env);
    JavaMethodInfoPtr ctor = getDefaultConstructor();
    if (!ctor) {
        KLOG(WARNING) << "No constructor found to create raw instance for " << className2Print();
        return nullptr;
    }
    return newRawInstance(ctor, env);
}

jobject JavaClassInfo::newRawInstance(const JavaMethodInfoPtr& ctor, JNIEnv* env) {
    if (!ctor) {
        KLOG(WARNING) << "No constructor was given to create raw instance for "
                      << className2Print();
        return nullptr;
    }
    // A null args selects the NewObject variant, which passes no constructor arguments.
    return construct(ctor, nullptr, env);
}

jobject JavaClassInfo::newRawInstance(const JavaMethodInfoPtr& given, jvalue* args, JNIEnv* env) {
    JavaMethodInfoPtr ctor = given;
    // Only a null ctor falls back to the default constructor; the given args are still passed to
    // it.
    if (!ctor) {
        getMethods(env);
        ctor = getDefaultConstructor();
        if (!ctor) {
            KLOG(WARNING) << "No constructor found to create raw instance for "
                          << className2Print();
            return nullptr;
        }
    }
    return construct(ctor, args, env);
}

jobject JavaClassInfo::construct(const JavaMethodInfoPtr& ctor, jvalue* args, JNIEnv* env) {
    KVLOG(99) << "Creating raw instance for " << className2Print();
    env = checkAndGetJniEnv(env);
    if (env == nullptr || classRef == nullptr || ctor->methodId == nullptr) {
        return nullptr;
    }
    // NewObjectA reads one jvalue per constructor parameter from args, so args must match the
    // constructor's parameter list.
    jobject obj = args != nullptr ? env->NewObjectA(classRef, ctor->methodId, args)
                                  : env->NewObject(classRef, ctor->methodId);
    // A pending Java exception means obj cannot be used. The exception is reported through
    // reportPendingException and null is returned.
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "JNIEnv " << (args != nullptr ? "NewObjectA" : "NewObject")
                      << " failed for " << className2Print();
        reportPendingException(env);
        return nullptr;
    }
    return obj;
}

bool JavaClassInfo::anyFieldGeneric() {
    // Calling getFields loads fields if needed. A field gets a genericTypeName only when its class
    // has type variables, so non-generic classes always return false here.
    for (const auto& f : *getFields(nullptr)) {
        if (f && f->genericTypeName) {
            return true;
        }
    }
    return false;
}

bool JavaClassInfo::anyMethodGeneric() {
    for (const auto& m : *getMethods(nullptr)) {
        // A return type whose generic name is set but empty is not counted as generic.
        if (m && ((m->returnType.genericTypeName && !m->returnType.genericTypeName->empty()) ||
                  m->anyParameterGeneric())) {
            return true;
        }
    }
    return false;
}

// ---- reading a class through reflection ----

void JavaClassInfoHelper::dumpClass(JavaClassInfo& info, JNIEnv* env) {
    // If env or the engine is missing, typeVariables is still set to an empty list, so later code
    // can dereference it; isInterface keeps its prior value.
    env = checkAndGetJniEnv(env);
    ReflectionEngine* engine = ReflectionEngine::get();
    if (env == nullptr || engine == nullptr) {
        info.typeVariables = std::make_shared<StringPtrList>();
        return;
    }
    info.isInterface = engine->isInterface(env, info.classRef);
    info.typeVariables = getTypeVariables(info.classRef, env);
}

StringPtrListPtr JavaClassInfoHelper::getTypeVariables(jclass cls, JNIEnv* env) {
    auto names = std::make_shared<StringPtrList>();
    env = checkAndGetJniEnv(env);
    ReflectionEngine* engine = ReflectionEngine::get();
    if (env == nullptr || engine == nullptr || cls == nullptr) {
        return names;
    }
    // A local frame with room for 16 references is opened before the reflection calls. If it
    // cannot be opened, the empty list is returned.
    JniLocalFrame frame(env, 16);
    if (!frame.ok()) {
        return names;
    }
    std::vector<jobject> vars;
    engine->getTypeParameters(env, cls, vars);
    for (jobject v : vars) {
        StringPtr name = engine->getTypeNameFromType(env, v);
        // Type parameters whose names cannot be read are dropped, so the list can be shorter than
        // the declared count.
        if (name) {
            names->push_back(name);
        }
    }
    return names;
}

JavaFieldListPtr JavaClassInfoHelper::dumpFields(JavaClassInfo& info, JNIEnv* env) {
    auto list = std::make_shared<JavaFieldList>();
    env = checkAndGetJniEnv(env);
    ReflectionEngine* engine = ReflectionEngine::get();
    if (env == nullptr || engine == nullptr || info.classRef == nullptr) {
        return list;
    }
    JniLocalFrame frame(env, 16);
    if (!frame.ok()) {
        return list;
    }
    // Generic field types are looked up only when the class declares type variables.
    bool withGeneric = info.typeVariables && !info.typeVariables->empty();
    std::vector<jobject> objs;
    engine->getFields(env, info.classRef, objs);
    list->reserve(objs.size());
    for (jobject f : objs) {
        // Each field is read inside its own local frame, which bounds the references created for
        // that one member.
        JniLocalFrame member(env, 16);
        if (auto rec = dumpField(env, f, withGeneric)) {
            list->push_back(rec);
        }
    }
    return list;
}

JavaFieldInfoPtr JavaClassInfoHelper::dumpField(JNIEnv* env, jobject field, bool withGeneric) {
    ReflectionEngine* engine = ReflectionEngine::get();
    if (engine == nullptr) {
        return nullptr;
    }
    StringPtr name = engine->getFieldName(env, field);
    if (!name) {
        return nullptr;
    }
    jint mods = engine->getFieldModifier(env, field);
    // Only public fields are recorded; others are logged at INFO and skipped.
    if (!engine->isPublic(env, mods)) {
        KLOG(INFO) << "Found non-public field and skipped:" << *name;
        return nullptr;
    }
    auto rec = std::make_shared<JavaFieldInfo>(name);
    rec->isStatic = engine->isStatic(env, mods);
    // The reflected Field object is converted to a jfieldID. Any exception raised is reported
    // right away so the following JNI calls do not run with it pending.
    rec->fieldId = env->FromReflectedField(field);
    reportPendingException(env);
    jobject type = engine->getFieldType(env, field);
    rec->typeName = engine->getClassName(env, type);
    if (withGeneric) {
        jobject generic = engine->getFieldGenericType(env, field);
        // A generic type is recorded only when it is a different object from the plain type. When
        // both are the same object, the field carries no extra generic information.
        if (generic != nullptr && !env->IsSameObject(generic, type)) {
            getGenericType(*rec, generic, env);
        }
    }
    return rec;
}

JavaMethodListPtr JavaClassInfoHelper::dumpMethods(JavaClassInfo& info, JNIEnv* env) {
    auto list = std::make_shared<JavaMethodList>();
    env = checkAndGetJniEnv(env);
    ReflectionEngine* engine = ReflectionEngine::get();
    if (env == nullptr || engine == nullptr || info.classRef == nullptr) {
        return list;
    }
    JniLocalFrame frame(env, 16);
    if (!frame.ok()) {
        return list;
    }
    // For any class other than Object itself, dumpMethod uses this flag to drop methods whose
    // names Object also declares.
    bool isObject = engine->isObjectClass(env, info.classRef);
    bool withGeneric = info.typeVariables && !info.typeVariables->empty();
    std::vector<jobject> ctors;
    std::vector<jobject> methods;
    engine->getConstructors(env, info.classRef, ctors);
    for (jobject c : ctors) {
        JniLocalFrame member(env, 16);
        if (auto rec = dumpConstructor(env, c)) {
            list->push_back(rec);
            // The public constructor with no parameters becomes the default constructor used by
            // newRawInstance.
            if (!rec->parameters || rec->parameters->empty()) {
                info.setDefaultConstructor(rec);
            }
        }
        // Constructor references are deleted explicitly; method references are left to their
        // per-member frame.
        env->DeleteLocalRef(c);
    }
    engine->getMethods(env, info.classRef, methods);
    for (jobject m : methods) {
        JniLocalFrame member(env, 16);
        if (auto rec = dumpMethod(env, m, isObject, withGeneric)) {
            list->push_back(rec);
        }
    }
    list->shrink_to_fit();
    return list;
}

JavaMethodInfoPtr JavaClassInfoHelper::dumpConstructor(JNIEnv* env, jobject ctor) {
    ReflectionEngine* engine = ReflectionEngine::get();
    if (engine == nullptr) {
        return nullptr;
    }
    StringPtr name = engine->getConstructorName(env, ctor);
    jint mods = engine->getConstructorModifier(env, ctor);
    if (!engine->isPublic(env, mods)) {
        KLOG(INFO) << "Found non-public constructor and skipped:" << *name;
        return nullptr;
    }
    auto rec = std::make_shared<JavaMethodInfo>();
    rec->name = name;
    // Constructors are marked static and flagged with isConstructor, so callers can tell them
    // apart from ordinary methods.
    rec->isStatic = true;
    rec->isConstructor = true;
    rec->methodId = env->FromReflectedMethod(ctor);
    reportPendingException(env);
    rec->parameters = std::make_shared<JavaParameterList>();
    std::vector<jobject> params;
    engine->getConstructorParameters(env, ctor, params);
    for (jobject p : params) {
        // Constructor parameters are always read without generic information.
        rec->parameters->push_back(dumpParameter(env, p, false));
    }
    return rec;
}

JavaMethodInfoPtr JavaClassInfoHelper::dumpMethod(JNIEnv* env, jobject method, bool isObjectClass,
                                                  bool withGeneric) {
    ReflectionEngine* engine = ReflectionEngine::get();
    if (engine == nullptr) {
        return nullptr;
    }
    StringPtr name = engine->getMethodName(env, method);
    // Filtering is by name only, so an overload such as equals(MyType) or toString(int) is dropped
    // together with the inherited ones.
    if (!isObjectClass && name) {
        auto objectClass = JavaObjectClass::theClass(nullptr);
        if (objectClass && objectClass->objectMethodNames.count(*name) != 0) {
            return nullptr;
        }
    }
    if (!name) {
        return nullptr;
    }
    jint mods = engine->getMethodModifier(env, method);
    if (!engine->isPublic(env, mods)) {
        KLOG(INFO) << "Found non-public method and skipped:" << *name;
        return nullptr;
    }
    auto rec = std::make_shared<JavaMethodInfo>();
    rec->name = name;
    rec->isStatic = engine->isStatic(env, mods);
    rec->methodId = env->FromReflectedMethod(method);
    reportPendingException(env);
    rec->parameters = std::make_shared<JavaParameterList>();
    std::vector<jobject> params;
    engine->getMethodParameters(env, method, params);
    for (jobject p : params) {
        rec->parameters->push_back(dumpParameter(env, p, withGeneric));
    }
    jobject ret = engine->getMethodReturnType(env, method);
    rec->returnType.typeName = engine->getClassName(env, ret);
    if (withGeneric) {
        jobject generic = engine->getMethodGenericReturnType(env, method);
        // As with fields, a generic return type is recorded only when it differs from the plain
        // return type.
        if (generic != nullptr && !env->IsSameObject(generic, ret)) {
            getGenericType(rec->returnType, generic, env);
        }
    }
    return rec;
}

JavaParameterInfoPtr JavaClassInfoHelper::dumpParameter(JNIEnv* env, jobject param,
                                                        bool withGeneric) {
    // A parameter record is returned even without an engine, so the parameter list still has one
    // entry per parameter and arity matching in findMethod keeps working.
    auto rec = std::make_shared<JavaParameterInfo>();
    ReflectionEngine* engine = ReflectionEngine::get();
    if (engine == nullptr) {
        return rec;
    }
    rec->name = engine->getParameterName(env, param);
    jobject type = engine->getParameterType(env, param);
    rec->typeName = engine->getClassName(env, type);
    if (withGeneric) {
        jobject generic = engine->getParameterGenericType(env, param);
        if (generic != nullptr && !env->IsSameObject(generic, type)) {
            getGenericType(*rec, generic, env);
        }
        // The generic and plain type references are deleted here, before returning, once the names
        // have been read from them.
        if (generic != nullptr) {
            env->DeleteLocalRef(generic);
        }
    }
    if (type != nullptr) {
        env->DeleteLocalRef(type);
    }
    return rec;
}

void JavaClassInfoHelper::getGenericType(JavaTypeInfo& info, jobject genericType, JNIEnv* env) {
    env = checkAndGetJniEnv(env);
    ReflectionEngine* engine = ReflectionEngine::get();
    if (env == nullptr || engine == nullptr) {
        return;
    }
    // Only the type's name text is kept; no JNI reference is stored in the record.
    info.genericTypeName = engine->getTypeNameFromType(env, genericType);
}
