// The types derived from a type: array types, element types, parameterised classes and bounded
// wildcards. Each is made once per registry and then found by its name.

#include "common/kestrun_log_message.h"
#include "java/include/jni/java_array_class.h"
#include "java/include/jni/java_class.h"
#include "java/include/jni/java_generic_classes.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/jni/java_value_type.h"
#include "java/include/jni/type_name_util.h"

// Returns null when no registry is reachable. A primitive maps straight to a builtin type. An
// object type gets a JavaObjectArrayClass registered under a name built from its element class, so
// a second request for the same element class returns the registered entry instead of a new class.
JavaValueTypePtr JavaValueType::getArrayType() {
    auto registry = getTypeRegistry();
    if (!registry) {
        return nullptr;
    }
    if (isPrim()) {
        KLOG(INFO) << "Getting prim array type for type:" << builtinTypeName(_type);
        // Relies on each primitive builtin type being followed in its enumeration by its array
        // type; nothing is created or registered in this case.
        return registry->getBuiltinType(_type + 1);
    }
    if (!_javaClass) {
        return nullptr;
    }
    KLOG(INFO) << "Getting Java Object array type for type:" << builtinTypeName(_type);
    StringPtr name = TypeNameUtil::makeArrayClassName(_javaClass);
    if (!name) {
        return nullptr;
    }
    // The lookup comes before construction, so the registry holds one class per name.
    if (auto existing = registry->checkType(name)) {
        KLOG(INFO) << "Got existing array type from the registry";
        return existing;
    }
    auto cls = std::make_shared<JavaObjectArrayClass>(_javaClass);
    if (!cls->initWith(name, nullptr)) {
        KLOG(WARNING) << "Initing Java Object array class failed";
        return nullptr;
    }
    return registry->addClass(cls);
}

// Null unless this type is a class kind whose class is an object array class, so primitive array
// types also give null.
JavaValueTypePtr JavaValueType::getArrayElementType() const {
    auto* cls = dynamic_cast<JavaObjectArrayClass*>(_javaClass.get());
    return isClassKind() && cls != nullptr ? cls->elementType : nullptr;
}

// Gives the registry entry for the raw generic class behind a parameterised class, looked up by
// class instead of by name.
JavaValueTypePtr JavaValueType::getClassGenericType() const {
    auto* cls = dynamic_cast<JavaParamedClass*>(_javaClass.get());
    auto registry = getTypeRegistry();
    if (!isClassKind() || cls == nullptr || !registry) {
        return nullptr;
    }
    return registry->checkType(cls->genericClass);
}

JavaValueTypePtr JavaValueType::getClassOfType(const JavaValueTypeListPtr& args) {
    auto registry = getTypeRegistry();
    if (!_javaClass || !registry) {
        return nullptr;
    }
    KLOG(INFO) << "Getting Java paramed class type for type:" << builtinTypeName(_type);
    StringPtr name = TypeNameUtil::makeInstancedClassName(_javaClass, args);
    if (!name) {
        KLOG(WARNING) << "Making instanced class name failed for type:" << builtinTypeName(_type);
        return nullptr;
    }
    if (auto existing = registry->checkType(name)) {
        KLOG(INFO) << "Got existing instanced type from the registry";
        return existing;
    }
    // Checked only after the registry lookup, so a name that is already registered is returned
    // without checking the arguments again.
    if (!_javaClass->canParameterize(args)) {
        KLOG(WARNING) << "Invalid parameter types found to parameterize class";
        return nullptr;
    }
    auto cls = std::make_shared<JavaParamedClass>(args, _javaClass);
    if (!cls->initWith(name, nullptr)) {
        KLOG(WARNING) << "Failed to init Java paramed class";
        return nullptr;
    }
    return registry->addClass(cls);
}

JavaValueTypePtr JavaValueType::wildCardBound(bool upper) {
    auto registry = getTypeRegistry();
    if (!_javaClass || !registry) {
        return nullptr;
    }
    // A class that declares type variables gives no bound. Only classes without type variables, or
    // without class info, can be wildcard bounds.
    const auto& info = _javaClass->classInfo;
    if (info && info->typeVariables && !info->typeVariables->empty()) {
        return nullptr;
    }
    StringPtr name = TypeNameUtil::makeWildCardBoundName(_javaClass, upper);
    if (!name) {
        KLOG(WARNING) << "Making WildCard bound class name failed for type:"
                      << builtinTypeName(_type);
        return nullptr;
    }
    if (auto existing = registry->checkType(name)) {
        KLOG(INFO) << "Got existing bound type from the registry";
        return existing;
    }
    // When the shared wildcard class exists, the bound is made through it, which first names it
    // "?". Either way, initWith then renames it with the built bound name.
    auto wildcard = JavaWildCardClass::theClass(nullptr);
    auto bounded = wildcard ? wildcard->bound(_javaClass, upper)
                            : std::make_shared<JavaWildCardClassBounded>(_javaClass, upper);
    if (!bounded->initWith(name, nullptr)) {
        KLOG(WARNING) << "Failed to init Java WildCard bound class";
        return nullptr;
    }
    return registry->addClass(bounded);
}
