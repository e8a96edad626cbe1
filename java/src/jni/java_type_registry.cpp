/*
 * Keeps a catalogue of Java value types keyed by class name with '/' turned into '.', plus a fixed
 * slot for each builtin type; one mutex guards both. init fills the primitive slots first and then
 * the builtin classes. importType is the lookup-or-load entry point: it returns a registered type
 * or hands the name to doImportClass, which resolves element, bound and argument types back
 * through importType and registers newly loaded classes with addClass. destroy empties the map and
 * releases each class's global reference.
 */
#include "java/include/jni/java_type_registry.h"

#include <algorithm>
#include <sstream>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "java/include/jni/java_class.h"
#include "java/include/jni/java_value_type.h"
#include "java/include/jni/jni_ref_policy.h"

namespace {

// Lets "java/lang/String" and "java.lang.String" reach the same entry.
std::string dotted(std::string name) {
    std::replace(name.begin(), name.end(), '/', '.');
    return name;
}

std::string describe(const JavaValueTypePtr& type) {
    StringPtr text = type ? type->toString() : nullptr;
    return text ? *text : std::string("<null>");
}

}  // namespace

// Clears the builtin slots from the highest index down to zero.
JavaTypeRegistry::~JavaTypeRegistry() {
    for (int n = BT_LAST - 1; n >= 0; --n) {
        builtinTypes[n].reset();
    }
}

void JavaTypeRegistry::init() {
    initPrimitiveTypes();
    initBuiltinClasses();
}

void JavaTypeRegistry::initPrimitiveTypes() {
    KVLOG(99) << "Initializing primitive types";
    for (BuiltinType t : {BT_VOID, BT_BOOLEAN_PRIM, BT_BYTE_PRIM, BT_CHAR_PRIM, BT_SHORT_PRIM,
                          BT_INT_PRIM, BT_LONG_PRIM, BT_FLOAT_PRIM, BT_DOUBLE_PRIM}) {
        addPrimType(t);
    }
}

// Out-of-range values are ignored, and primitive types carry no JavaClass. The lock is released
// before addType runs because addType takes the same non-recursive mutex.
void JavaTypeRegistry::addPrimType(BuiltinType type) {
    if (type < 0 || type >= BT_LAST) {
        return;
    }
    auto t = std::make_shared<JavaValueType>(type, nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex);
        builtinTypes[type] = t;
    }
    addType(t);
}

// Returns whatever addType keeps under that name, which can be an earlier registration rather than
// t.
JavaValueTypePtr JavaTypeRegistry::addBuiltinClass(BuiltinType type,
                                                   const std::shared_ptr<JavaClass>& cls) {
    if (type < 0 || type >= BT_LAST) {
        return nullptr;
    }
    auto t = std::make_shared<JavaValueType>(type, cls);
    {
        std::lock_guard<std::mutex> lock(mutex);
        builtinTypes[type] = t;
    }
    KVLOG(99) << "Adding class " << (cls ? cls->className2Print() : "<null>") << " to registry";
    return addType(t);
}

JavaValueTypePtr JavaTypeRegistry::addClass(const std::shared_ptr<JavaClass>& cls) {
    KVLOG(99) << "Adding class " << (cls ? cls->className2Print() : "<null>") << " to registry";
    return addType(std::make_shared<JavaValueType>(BT_CLASS, cls));
}

// A name already bound to a different type whose kind is not BT_NONE keeps that entry: the call
// logs and returns it, so callers must use the returned pointer. An entry of kind BT_NONE, or the
// same pointer, is overwritten.
JavaValueTypePtr JavaTypeRegistry::addType(const JavaValueTypePtr& type) {
    if (!type) {
        return nullptr;
    }
    StringPtr name = type->getTypeName();
    std::string key = dotted(name ? *name : std::string());
    KVLOG(99) << "Adding Java value type:" << describe(type);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = typesByName.find(key);
    if (it != typesByName.end() && it->second && it->second->getType() != BT_NONE &&
        it->second != type) {
        KLOG(WARNING) << "Already registered type:" << key;
        return it->second;
    }
    typesByName[key] = type;
    return type;
}

// The app type is set only when the registered entry is this very object; a missing or different
// entry is passed to addType instead, and then no app type is set.
void JavaTypeRegistry::updateAppType(const JavaValueTypePtr& type, void* appType) {
    if (!type || appType == nullptr) {
        return;
    }
    StringPtr name = type->getTypeName();
    std::string key = name ? *name : std::string();
    JavaValueTypePtr existing;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = typesByName.find(key);
        if (it != typesByName.end()) {
            existing = it->second;
        }
    }
    if (!existing) {
        KLOG(WARNING) << "Updating app type for non-existing type:" << key;
        addType(type);
    } else if (existing == type) {
        type->setAppType(appType);
    } else {
        KLOG(WARNING) << "Type value changed due to unknown reason for type:" << key;
        addType(type);
    }
}

JavaValueTypePtr JavaTypeRegistry::getBuiltinType(int32_t type) const {
    if (type < 0 || type >= BT_LAST) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return builtinTypes[type];
}

JavaValueTypePtr JavaTypeRegistry::checkType(const std::string& name) const {
    if (name.empty()) {
        return nullptr;
    }
    std::string key = dotted(name);
    KVLOG(99) << "Looking up type named " << key;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = typesByName.find(key);
    return it != typesByName.end() ? it->second : nullptr;
}

JavaValueTypePtr JavaTypeRegistry::checkType(const StringPtr& name) const {
    return name ? checkType(*name) : nullptr;
}

JavaValueTypePtr JavaTypeRegistry::checkType(const std::shared_ptr<JavaClass>& cls) const {
    if (!cls || !cls->className) {
        return nullptr;
    }
    return checkType(*cls->className);
}

std::shared_ptr<JavaClass> JavaTypeRegistry::getClass(const StringPtr& name) const {
    JavaValueTypePtr t = checkType(name);
    return t && t->isClassKind() ? t->getJavaClass() : nullptr;
}

// Null or empty names give null. A registered name is returned as is, and only unknown names are
// parsed and loaded.
JavaValueTypePtr JavaTypeRegistry::importType(const StringPtr& name) {
    if (!name || name->empty()) {
        return nullptr;
    }
    if (auto t = checkType(*name)) {
        return t;
    }
    return doImportClass(*name);
}

std::shared_ptr<JavaClass> JavaTypeRegistry::importClass(const char* name) {
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    JavaValueTypePtr t = importType(std::make_shared<std::string>(name));
    return t ? t->getJavaClass() : nullptr;
}

// Dispatches on the name's prefix. E.g. "[Ljava/lang/String;" takes the '[' branch with rest
// "Ljava/lang/String;", the 'L' branch strips that to "java/lang/String", which is looked up or
// loaded under key "java.lang.String", and getArrayType of it is returned.
JavaValueTypePtr JavaTypeRegistry::doImportClass(const std::string& name) {
    auto invalid = [&] {
        KLOG(WARNING) << "Invalid class name found when importing type:" << name;
        return JavaValueTypePtr();
    };
    auto part = [this](const std::string& text) {
        return importType(std::make_shared<std::string>(text));
    };
    // "L...;" needs at least one character between 'L' and ';', hence the minimum size of 3.
    if (name[0] == 'L') {
        if (name.size() < 3 || name.back() != ';') {
            return invalid();
        }
        return part(name.substr(1, name.size() - 2));
    }
    if (name[0] == '[') {
        if (name.size() < 2) {
            return invalid();
        }
        std::string rest = name.substr(1);
        JavaValueTypePtr element = part(rest);
        if (!element) {
            KLOG(WARNING) << "Failed to get array element class type " << rest;
            return nullptr;
        }
        return element->getArrayType();
    }
    // The fifth character must be '>' or '<' and the rest names the bound type; '>' is passed to
    // wildCardBound as true.
    if (name.compare(0, 4, "JXE?") == 0) {
        if (name.size() < 5 || (name[4] != '>' && name[4] != '<')) {
            return invalid();
        }
        std::string rest = name.substr(5);
        JavaValueTypePtr bound = part(rest);
        if (!bound) {
            KLOG(WARNING) << "Failed to get bounded class type " << rest;
            return nullptr;
        }
        return bound->wildCardBound(name[4] == '>');
    }
    // After "JX{" the text must split on ':' into exactly two pieces, a raw type and a
    // comma-separated argument list; e.g. "JX{java.util.List:java.lang.String" gives raw type
    // java.util.List with the single argument java.lang.String. If any argument fails, the whole
    // import fails.
    if (name.compare(0, 3, "JX{") == 0) {
        StringPtrListPtr pieces = StrUtil::splitString(name.substr(3), ":");
        if (pieces->size() != 2) {
            return invalid();
        }
        const std::string& raw = *(*pieces)[0];
        JavaValueTypePtr rawType = part(raw);
        if (!rawType) {
            KLOG(WARNING) << "Failed to get the parent class type for parametering " << raw;
            return nullptr;
        }
        auto args = std::make_shared<JavaValueTypeList>();
        StringPtrListPtr argNames = StrUtil::splitString(*(*pieces)[1], ",");
        for (const auto& piece : *argNames) {
            JavaValueTypePtr arg = part(*piece);
            if (!arg) {
                KLOG(WARNING) << "Failed to get the child class type for parametering " << raw;
                return nullptr;
            }
            args->push_back(arg);
        }
        return rawType->getClassOfType(args);
    }
    // Any other name is taken as a plain class: a JavaClass is initialized from the normalized
    // name and registered, and a failed init returns null without registering anything.
    KVLOG(99) << "Loading class named " << name;
    auto cls = std::make_shared<JavaClass>();
    cls->className = JavaClassInfo::normalizeClassName(std::make_shared<std::string>(name));
    if (!cls->init(nullptr)) {
        return nullptr;
    }
    return addClass(cls);
}

// Copies the map under the lock and formats it outside, so logging does not hold the mutex;
// entries come out in key order.
StringPtr JavaTypeRegistry::dumpJavaTypes() const {
    std::map<std::string, JavaValueTypePtr> copy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copy = typesByName;
    }
    std::ostringstream out;
    out << "All the types loaded so far:\n";
    for (const auto& [name, type] : copy) {
        if (type) {
            out << describe(type) << "\n";
        }
    }
    auto text = std::make_shared<std::string>(out.str());
    KVLOG(99) << *text;
    return text;
}

// The map is swapped out under the lock, and the JNI calls run after the lock is released. Without
// an environment the entries are dropped and their class references are left untouched. Builtin
// slots are not cleared here.
void JavaTypeRegistry::destroy(JNIEnv* env) {
    std::map<std::string, JavaValueTypePtr> old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        old.swap(typesByName);
    }
    if (env == nullptr) {
        return;
    }
    for (const auto& [name, type] : old) {
        if (!type || !type->isClassKind() || !type->getJavaClass()) {
            continue;
        }
        auto info = type->getJavaClass()->classInfo;
        // Setting classRef to null keeps any JavaClass still shared elsewhere from using the
        // released global reference.
        if (info && info->classRef != nullptr) {
            JniRefPolicy::GLOBAL.deleteRef(env, info->classRef);
            info->classRef = nullptr;
        }
    }
}
