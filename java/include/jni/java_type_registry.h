#pragma once

// The store of every Java type known to one JNI state: void and the primitives, the builtin
// classes (also by number), and every class, array, wildcard and parameterised type imported by
// name or registered. A name maps to one type, so callers compare types by identity. Safe from
// any thread: one mutex guards the map and the slots and is never held while Java is called.

#include <jni.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/string_ptr.h"
#include "java/include/jni/builtin_type.h"

class JavaClass;
class JavaValueType;
using JavaValueTypePtr = std::shared_ptr<JavaValueType>;

class JavaTypeRegistry {
  public:
    JavaTypeRegistry() = default;
    ~JavaTypeRegistry();

    // Registers the primitive types, then creates the builtin classes.
    void init();
    void initPrimitiveTypes();
    void initBuiltinClasses();
    void addPrimType(BuiltinType type);
    JavaValueTypePtr addBuiltinClass(BuiltinType type, const std::shared_ptr<JavaClass>& cls);
    JavaValueTypePtr addClass(const std::shared_ptr<JavaClass>& cls);
    JavaValueTypePtr addType(const JavaValueTypePtr& type);
    void updateAppType(const JavaValueTypePtr& type, void* appType);
    JavaValueTypePtr getBuiltinType(int32_t type) const;
    JavaValueTypePtr checkType(const std::string& name) const;
    JavaValueTypePtr checkType(const StringPtr& name) const;
    JavaValueTypePtr checkType(const std::shared_ptr<JavaClass>& cls) const;
    std::shared_ptr<JavaClass> getClass(const StringPtr& name) const;
    JavaValueTypePtr importType(const StringPtr& name);
    std::shared_ptr<JavaClass> importClass(const char* name);
    StringPtr dumpJavaTypes() const;
    // With an environment, deletes the class references of the registered classes; always
    // forgets every registered name (the numbered slots stay).
    void destroy(JNIEnv* env);

  private:
    JavaValueTypePtr doImportClass(const std::string& name);

    mutable std::mutex mutex;
    std::map<std::string, JavaValueTypePtr> typesByName;
    std::array<JavaValueTypePtr, BT_LAST> builtinTypes;
};
