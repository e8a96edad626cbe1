/*
 * Models Java generic types over JNI: an unbounded wildcard class, bounded wildcards, and
 * parameterised classes. A parameterised class's info borrows the members of its generic class and
 * rewrites the types of those whose declared type is generic. For each such field, method return
 * and parameter, the ReflectionEngine supplies the reflected generic type. Type variables are
 * resolved to the matching parameter types, and parameterised and wildcard types are encoded as
 * names starting with "JX{" and "JXE?". Members without generic types are shared with the generic
 * class's lists unchanged.
 */
#include "java/include/jni/java_generic_classes.h"

#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "java/include/jni/java_class_info.h"
#include "java/include/jni/jni_local_frame.h"
#include "java/include/jni/reflection_engine.h"

namespace {

std::string text(const StringPtr& s) { return s ? *s : std::string("<null>"); }

}  // namespace

bool JavaWildCardClass::init(JNIEnv*) { return true; }

StringPtr JavaWildCardClass::toString() {
    static const StringPtr text = std::make_shared<std::string>("?");
    return text;
}

// The bounded class is named "?" here until its initWith gives it the name that the registry uses.
std::shared_ptr<JavaWildCardClassBounded> JavaWildCardClass::bound(
    const std::shared_ptr<JavaClass>& cls, bool upper) {
    auto bounded = std::make_shared<JavaWildCardClassBounded>(cls, upper);
    bounded->className = JavaClassInfo::normalizeClassName(std::make_shared<std::string>("?"));
    return bounded;
}

bool JavaWildCardClassBounded::initWith(const StringPtr& name, JNIEnv*) {
    if (!boundClass) {
        return false;
    }
    className = JavaClassInfo::normalizeClassName(name);
    return true;
}

// For an upper bound on a class named N this gives "? extends N", and for a lower bound "? super
// N". A missing class leaves the name part empty.
StringPtr JavaWildCardClassBounded::toString() {
    return std::make_shared<std::string>(
        (isUpperBound ? "? extends " : "? super ") +
        (boundClass && boundClass->className ? *boundClass->className : std::string()));
}

// The class info keeps a reference back to this object through shared_from_this, so this object
// must already be owned by a shared_ptr when this runs.
bool JavaParamedClass::initWith(const StringPtr& name, JNIEnv* env) {
    jclass ref =
        genericClass && genericClass->classInfo ? genericClass->classInfo->classRef : nullptr;
    auto self = std::static_pointer_cast<JavaParamedClass>(shared_from_this());
    auto info = std::make_shared<ParamedClassInfo>(*self);
    classInfo = info;
    env = checkAndGetJniEnv(env);
    // The info takes a local reference of its own (its initialisation consumes it).
    jclass local =
        ref != nullptr && env != nullptr ? static_cast<jclass>(env->NewLocalRef(ref)) : nullptr;
    bool ok = info->initWith(name, local, loadMembers, env);
    if (ok) {
        // On failure className keeps its previous value, but classInfo is still replaced by the
        // failed info.
        className = info->className;
    }
    return ok;
}

// Builds "Generic<A, B>" from the generic class's name and each parameter's class text. A
// parameter with no class contributes a null entry to the join.
StringPtr JavaParamedClass::toString() {
    std::string out = genericClass && genericClass->className ? *genericClass->className : "";
    StringPtrList args;
    if (parameterTypes) {
        for (const auto& t : *parameterTypes) {
            args.push_back(t && t->getJavaClass() ? t->getJavaClass()->toString() : nullptr);
        }
    }
    return std::make_shared<std::string>(out + "<" + *StrUtil::joinStrings(args, ", ") + ">");
}

bool ParamedClassInfo::initWith(const StringPtr& name, jclass cls, bool loadMembers, JNIEnv* env) {
    // The member lists are never loaded here: they need `genericClassInfo`, set below.
    if (!JavaClassInfo::initWith(name, cls, false, env)) {
        return false;
    }
    (void)loadMembers;
    // The generic class's info must already exist. Without it this fails even though the base
    // initialisation has run.
    genericClassInfo = paramedClass.genericClass ? paramedClass.genericClass->classInfo : nullptr;
    if (!genericClassInfo) {
        return false;
    }
    isInterface = genericClassInfo->isInterface;
    // Forces the generic class's method list to load before its default constructor is read and
    // shared.
    genericClassInfo->getMethods(nullptr);
    setDefaultConstructor(genericClassInfo->getDefaultConstructor());
    // An empty type-variable list marks the parameterised class as fully bound, which lets
    // wildCardBound accept it.
    typeVariables = std::make_shared<StringPtrList>();
    return true;
}

// Names starting with "?" are wildcards, not variables. The name's position among the generic
// class's type variables picks the parameter type. With variables K, V and parameters String,
// Integer, "V" gives Integer. A variable beyond the end of the parameter list gives null.
JavaValueTypePtr ParamedClassInfo::interpretTypeVar(const StringPtr& name, JNIEnv*) {
    if (!name) {
        return nullptr;
    }
    KLOG(INFO) << "InterpretTypeVar:typeVarName=" << *name;
    if (StrUtil::startsWith(name->c_str(), "?") || !genericClassInfo ||
        !genericClassInfo->typeVariables) {
        return nullptr;
    }
    const auto& vars = *genericClassInfo->typeVariables;
    for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i] && *vars[i] == *name) {
            const auto& params = paramedClass.parameterTypes;
            return params && i < params->size() ? (*params)[i] : nullptr;
        }
    }
    return nullptr;
}

bool ParamedClassInfo::convertType(const StringPtr& typeName, JavaTypeInfo& info, jobject type,
                                   JNIEnv* env) {
    // Clearing first means every failure leaves no value type or generic name. Success comes only
    // from a resolved type variable, a parameterised type whose arguments all convert, or a
    // wildcard with a non-Object bound. Generic arrays and other kinds give false.
    info.setValueType(nullptr);
    info.genericTypeName = nullptr;
    ReflectionEngine* engine = ReflectionEngine::get();
    if (engine == nullptr || type == nullptr) {
        return false;
    }
    if (engine->isTypeVariable(env, type)) {
        KLOG(INFO) << "Found type variable type:" << text(typeName);
        JavaValueTypePtr v = interpretTypeVar(typeName, env);
        if (!v) {
            KLOG(INFO) << "Interpreting failed";
            return false;
        }
        info.typeName = v->getTypeName();
        info.setValueType(v);
        KLOG(INFO) << "Interpreted as:" << text(info.typeName);
        return true;
    }
    if (engine->isParameterizedType(env, type)) {
        KLOG(INFO) << "Found parameterized type:" << text(typeName);
        jobject raw = engine->getRawType(env, type);
        StringPtr rawName = engine->getTypeNameFromType(env, raw);
        KLOG(INFO) << "ParameterizedType class name:" << text(rawName);
        // The encoding is "JX{", the raw name, a colon, then the converted argument names joined
        // by commas.
        std::string out = "JX{" + (rawName ? *rawName : std::string()) + ":";
        std::vector<jobject> args;
        engine->getActualTypeArguments(env, type, args);
        for (size_t i = 0; i < args.size(); ++i) {
            // Each argument is converted recursively, and one failing argument fails the whole
            // type.
            auto converted = convertType(args[i], env);
            if (!converted) {
                KLOG(INFO) << "Interpreting failed";
                return false;
            }
            KLOG(INFO) << "Converted type argument:" << text(converted->typeName);
            out += text(converted->typeName);
            if (i + 1 < args.size()) {
                out += ",";
            }
        }
        info.typeName = std::make_shared<std::string>(out);
        KLOG(INFO) << "Interpreted as:" << out;
        return true;
    }
    if (engine->isWildcardType(env, type)) {
        KLOG(INFO) << "Found Wildcard type:" << text(typeName);
        std::shared_ptr<JavaTypeInfo> lower;
        std::shared_ptr<JavaTypeInfo> upper;
        std::vector<jobject> bounds;
        // A bound that is Object counts as absent, so "? extends Object" ends with no bound and
        // fails below.
        if (engine->getLowerBounds(env, type, bounds) && !engine->isObjectClass(env, bounds[0])) {
            lower = convertType(bounds[0], env);
            if (lower) {
                KLOG(INFO) << "Converted lower bound:" << text(lower->typeName);
            }
        }
        bounds.clear();
        if (engine->getUpperBounds(env, type, bounds) && !engine->isObjectClass(env, bounds[0])) {
            upper = convertType(bounds[0], env);
            if (upper) {
                KLOG(INFO) << "Converted upper bound:" << text(upper->typeName);
            }
        }
        std::string out = "JXE?";
        // A lower bound wins. "? super X" becomes "JXE?<" followed by X's converted name, and "?
        // extends X" becomes "JXE?>" followed by it.
        if (lower) {
            out += '<' + text(lower->typeName);
        } else if (upper) {
            out += '>' + text(upper->typeName);
        } else {
            return false;
        }
        info.typeName = std::make_shared<std::string>(out);
        KLOG(INFO) << "Interpreted as:" << out;
        return true;
    }
    if (engine->isGenericArrayType(env, type)) {
        KLOG(INFO) << "Found generic array type:" << text(typeName);
    }
    return false;
}

std::shared_ptr<JavaTypeInfo> ParamedClassInfo::convertType(jobject type, JNIEnv* env) {
    ReflectionEngine* engine = ReflectionEngine::get();
    if (engine == nullptr) {
        return nullptr;
    }
    StringPtr name = engine->getTypeNameFromType(env, type);
    KLOG(INFO) << "Got a type arg with typeName:" << text(name);
    auto info = std::make_shared<JavaTypeInfo>();
    if (!convertType(name, *info, type, env)) {
        return nullptr;
    }
    KLOG(INFO) << "Got a type value:" << text(info->typeName);
    return info;
}

void ParamedClassInfo::copyType(const JavaTypeInfo& source, JavaTypeInfo& target) {
    target = source;
}

// Starts from a full copy of the source. The type is reconverted only when the source carries a
// non-empty generic name and a reflected generic type exists. A failed conversion keeps the copied
// type name but clears the value type and generic name.
void ParamedClassInfo::convertType(const JavaTypeInfo& source, JavaTypeInfo& target,
                                   jobject genericType, JNIEnv* env) {
    copyType(source, target);
    if (source.genericTypeName && !source.genericTypeName->empty() && genericType != nullptr) {
        convertType(source.genericTypeName, target, genericType, env);
    }
}

JavaFieldInfoPtr ParamedClassInfo::convertField(const JavaFieldInfoPtr& field, jobject reflected,
                                                JNIEnv* env) {
    auto rec = std::make_shared<JavaFieldInfo>(field->name);
    rec->fieldId = field->fieldId;
    rec->isStatic = field->isStatic;
    ReflectionEngine* engine = ReflectionEngine::get();
    jobject generic = engine != nullptr ? engine->getFieldGenericType(env, reflected) : nullptr;
    convertType(*field, *rec, generic, env);
    return rec;
}

JavaParameterInfoPtr ParamedClassInfo::convertParameter(const JavaParameterInfoPtr& param,
                                                        jobject reflected, JNIEnv* env) {
    auto rec = std::make_shared<JavaParameterInfo>(param->name);
    ReflectionEngine* engine = ReflectionEngine::get();
    jobject generic = engine != nullptr ? engine->getParameterGenericType(env, reflected) : nullptr;
    convertType(*param, *rec, generic, env);
    return rec;
}

JavaMethodInfoPtr ParamedClassInfo::convertMethod(const JavaMethodInfoPtr& method, JNIEnv* env) {
    auto rec = std::make_shared<JavaMethodInfo>();
    rec->name = method->name;
    rec->methodId = method->methodId;
    rec->isStatic = method->isStatic;
    ReflectionEngine* engine = ReflectionEngine::get();
    JniLocalFrame frame(env, 16);
    jobject reflected = env->ToReflectedMethod(classRef, method->methodId, method->isStatic);
    reportPendingException(env);
    if (method->returnType.genericTypeName && !method->returnType.genericTypeName->empty() &&
        engine != nullptr && reflected != nullptr) {
        jobject generic = engine->getMethodGenericReturnType(env, reflected);
        convertType(method->returnType, rec->returnType, generic, env);
    } else {
        copyType(method->returnType, rec->returnType);
    }
    // When no parameter is generic, the parameter list is shared with the generic class's method
    // instead of copied.
    if (!method->anyParameterGeneric() || engine == nullptr || reflected == nullptr) {
        rec->parameters = method->parameters;
        return rec;
    }
    std::vector<jobject> params;
    engine->getMethodParameters(env, reflected, params);
    rec->parameters = std::make_shared<JavaParameterList>();
    for (size_t i = 0; i < method->parameters->size(); ++i) {
        const auto& p = (*method->parameters)[i];
        // Parameters are paired with the reflected parameters by position. One with no reflected
        // counterpart is kept unchanged.
        if (p && p->genericTypeName && !p->genericTypeName->empty() && i < params.size()) {
            rec->parameters->push_back(convertParameter(p, params[i], env));
        } else {
            rec->parameters->push_back(p);
        }
    }
    return rec;
}

JavaFieldListPtr ParamedClassInfo::doGetFields(JNIEnv* env) {
    env = checkAndGetJniEnv(env);
    // Gives an empty list, not null, when there is no generic class info or JNI environment.
    if (!genericClassInfo || env == nullptr) {
        return std::make_shared<JavaFieldList>();
    }
    JavaFieldListPtr source = genericClassInfo->getFields(env);
    if (!genericClassInfo->anyFieldGeneric()) {
        return source;
    }
    ReflectionEngine* engine = ReflectionEngine::get();
    JniLocalFrame frame(env, 16);
    std::vector<jobject> reflected;
    if (engine != nullptr) {
        engine->getFields(env, genericClassInfo->classRef, reflected);
    }
    auto list = std::make_shared<JavaFieldList>();
    for (size_t n = 0; n < source->size(); ++n) {
        const auto& f = (*source)[n];
        // Fields are paired with the reflected fields by index. Unlike methods, any non-null
        // generic name counts here, even an empty one.
        if (f && f->genericTypeName && n < reflected.size()) {
            list->push_back(convertField(f, reflected[n], env));
        } else {
            list->push_back(f);
        }
    }
    return list;
}

JavaMethodListPtr ParamedClassInfo::doGetMethods(JNIEnv* env) {
    env = checkAndGetJniEnv(env);
    if (!genericClassInfo || env == nullptr) {
        return std::make_shared<JavaMethodList>();
    }
    JavaMethodListPtr source = genericClassInfo->getMethods(env);
    if (!genericClassInfo->anyMethodGeneric()) {
        return source;
    }
    auto list = std::make_shared<JavaMethodList>();
    for (const auto& m : *source) {
        // A method is rebuilt only when its return type or a parameter has a non-empty generic
        // name. All others are shared unchanged.
        bool generic =
            m && ((m->returnType.genericTypeName && !m->returnType.genericTypeName->empty()) ||
                  m->anyParameterGeneric());
        list->push_back(generic ? convertMethod(m, env) : m);
    }
    return list;
}
