#pragma once

// The names by which the runtime knows Java types, and their readable Java text. Besides class
// and array names the runtime writes its own forms: "JXE?" (unbounded wildcard), "JXE?>" + class
// ("? extends"), "JXE?<" + class ("? super"), and "JX{" + raw class + ":" + argument classes
// separated by "," (a parameterised class). Stateless; safe on any thread.

#include <memory>
#include <string>
#include <vector>

#include "common/string_ptr.h"
#include "java/include/jni/builtin_type.h"

class JavaClass;
class JavaValueType;

class TypeNameUtil {
  public:
    static const char* getTypeName4primitive(int32_t type);
    static const char* getJniType4primitive(int32_t type);
    static StringPtr makeArrayClassName(const std::shared_ptr<JavaClass>& elementClass);
    static StringPtr getArrayElmentClassName(const StringPtr& name);
    static StringPtr makeWildCardBoundName(const std::shared_ptr<JavaClass>& bound, bool upper);
    static StringPtr makeInstancedClassName(
        const std::shared_ptr<JavaClass>& genericClass,
        const std::shared_ptr<std::vector<std::shared_ptr<JavaValueType>>>& args);
    static StringPtr getSimpleName(StringPtr name);
    static StringPtr getTypeDesc(const std::string& name, bool qualified);
};
