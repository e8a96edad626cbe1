/*
 * Converts the registry's internal type names into Java-style text, and builds those names from
 * class objects. Besides plain class names there are three encodings. Arrays of classes use "[L" +
 * element + ";". Wildcards use "JXE?", then '>' or '<', then a bound. Parameterised classes use
 * "JX{" + generic class + ":" + comma-separated arguments. The make* functions build these
 * strings, and getTypeDesc parses them back recursively into readable text such as "Map<String,
 * Integer>". The primitive helpers map a BT_ code to its Java keyword or to its one-letter JNI
 * descriptor.
 */
#include "java/include/jni/type_name_util.h"

#include <map>

#include "common/str_util.h"
#include "java/include/jni/java_class.h"
#include "java/include/jni/java_value_type.h"

namespace {

// The builders have already refused a null class. This covers a class whose className is unset: it
// adds nothing, so an array name comes out as "[L;".
const char* nameOrEmpty(const std::shared_ptr<JavaClass>& cls) {
    return cls && cls->className ? cls->className->c_str() : "";
}

}  // namespace

// Only BT_VOID and the BT_*_PRIM codes have names. Any other code, including BT_INT and BT_CLASS,
// gives "" rather than null, so the result can always be printed.
const char* TypeNameUtil::getTypeName4primitive(int32_t type) {
    switch (type) {
        case BT_VOID:
            return "void";
        case BT_BOOLEAN_PRIM:
            return "boolean";
        case BT_BYTE_PRIM:
            return "byte";
        case BT_CHAR_PRIM:
            return "char";
        case BT_SHORT_PRIM:
            return "short";
        case BT_INT_PRIM:
            return "int";
        case BT_LONG_PRIM:
            return "long";
        case BT_FLOAT_PRIM:
            return "float";
        case BT_DOUBLE_PRIM:
            return "double";
        default:
            return "";
    }
}

// Maps the same codes to JNI descriptor letters. long is "J" and boolean is "Z", the two letters
// that differ from the keyword's first letter.
const char* TypeNameUtil::getJniType4primitive(int32_t type) {
    switch (type) {
        case BT_VOID:
            return "V";
        case BT_BOOLEAN_PRIM:
            return "Z";
        case BT_BYTE_PRIM:
            return "B";
        case BT_CHAR_PRIM:
            return "C";
        case BT_SHORT_PRIM:
            return "S";
        case BT_INT_PRIM:
            return "I";
        case BT_LONG_PRIM:
            return "J";
        case BT_FLOAT_PRIM:
            return "F";
        case BT_DOUBLE_PRIM:
            return "D";
        default:
            return "";
    }
}

// An element of java.lang.String gives "[Ljava.lang.String;". An element whose own name is "[I"
// gives "[L[I;".
StringPtr TypeNameUtil::makeArrayClassName(const std::shared_ptr<JavaClass>& elementClass) {
    if (!elementClass) {
        return nullptr;
    }
    return std::make_shared<std::string>(std::string("[L") + nameOrEmpty(elementClass) + ";");
}

// Drops the first two characters and the last one, so it assumes the "[L...;" shape.
// "[Ljava.lang.String;" gives "java.lang.String". "[I" (size 2) is refused. "[[I" passes the
// checks and gives substr(2, 0), which is empty.
StringPtr TypeNameUtil::getArrayElmentClassName(const StringPtr& name) {
    if (!name || name->size() <= 2 || (*name)[0] != '[') {
        return nullptr;
    }
    return std::make_shared<std::string>(name->substr(2, name->size() - 3));
}

// upper picks '>', which getTypeDesc prints as "? extends"; otherwise '<' gives "? super". For
// example, bound java.lang.Number with upper set gives "JXE?>java.lang.Number".
StringPtr TypeNameUtil::makeWildCardBoundName(const std::shared_ptr<JavaClass>& bound, bool upper) {
    if (!bound) {
        return nullptr;
    }
    return std::make_shared<std::string>(std::string(upper ? "JXE?>" : "JXE?<") +
                                         nameOrEmpty(bound));
}

// java.util.Map with String and Integer gives
// "JX{java.util.Map:java.lang.String,java.lang.Integer". The form has no closing bracket.
StringPtr TypeNameUtil::makeInstancedClassName(
    const std::shared_ptr<JavaClass>& genericClass,
    const std::shared_ptr<std::vector<std::shared_ptr<JavaValueType>>>& args) {
    if (!genericClass || !args || args->empty()) {
        return nullptr;
    }
    auto text = std::make_shared<std::string>(std::string("JX{") + nameOrEmpty(genericClass) + ":");
    for (size_t i = 0; i < args->size(); ++i) {
        const auto& arg = (*args)[i];
        // A null or non-class argument, such as int, makes the whole name null rather than a
        // partial one.
        if (!arg || !arg->isClassKind()) {
            return nullptr;
        }
        StringPtr name = arg->getClassName();
        text->append(name ? *name : std::string());
        if (i + 1 < args->size()) {
            text->append(",");
        }
    }
    return text;
}

// A null name gives the shared StrUtil::EMPTY. A name without a dot is returned as the same
// pointer. Otherwise a new string holds the text after the last dot, so "java.util.Map" gives
// "Map".
StringPtr TypeNameUtil::getSimpleName(StringPtr name) {
    if (!name) {
        return StrUtil::EMPTY;
    }
    size_t dot = name->rfind('.');
    if (dot == std::string::npos) {
        return name;
    }
    return std::make_shared<std::string>(name->substr(dot + 1));
}

// Never returns null. When qualified is false, a plain class name keeps only the text after its
// last dot. Slashes are not separators, so "java/lang/String" comes back unchanged.
StringPtr TypeNameUtil::getTypeDesc(const std::string& name, bool qualified) {
    // Built on the first call. For "[I" the caller receives this map's own entry, not a fresh
    // copy.
    static const std::map<char, StringPtr> primArrays = {
        {'I', std::make_shared<std::string>("int[]")},
        {'S', std::make_shared<std::string>("short[]")},
        {'J', std::make_shared<std::string>("long[]")},
        {'F', std::make_shared<std::string>("float[]")},
        {'D', std::make_shared<std::string>("double[]")},
        {'Z', std::make_shared<std::string>("boolean[]")},
        {'B', std::make_shared<std::string>("byte[]")},
        {'C', std::make_shared<std::string>("char[]")},
    };
    auto same = [&] { return std::make_shared<std::string>(name); };
    if (name.empty()) {
        return std::make_shared<std::string>();
    }
    // The descriptor form "Lname;" is unwrapped and parsed again, so "L;" gives "".
    if (name[0] == 'L' && name.back() == ';' && name.size() >= 2) {
        return getTypeDesc(name.substr(1, name.size() - 2), qualified);
    }
    if (name[0] == '[') {
        // A two-character array with an unknown letter, such as "[X", is returned unchanged.
        if (name.size() == 2) {
            auto it = primArrays.find(name[1]);
            return it != primArrays.end() ? it->second : same();
        }
        // The element is described and "[]" is appended. "[[I" gives "int[]" + "[]".
        // "[Ljava.lang.String;" gives "String[]", or "java.lang.String[]" when qualified.
        if (name.size() > 2) {
            return std::make_shared<std::string>(*getTypeDesc(name.substr(1), qualified) + "[]");
        }
        return same();
    }
    // Here the name has at least four characters. Exactly four is the unbounded "?". "JXE?>" with
    // no bound is returned unchanged.
    if (name.compare(0, 4, "JXE?") == 0) {
        if (name.size() == 4) {
            return std::make_shared<std::string>("?");
        }
        std::string rest = name.substr(5);
        if (rest.empty() || (name[4] != '>' && name[4] != '<')) {
            return same();
        }
        return std::make_shared<std::string>((name[4] == '>' ? "? extends " : "? super ") +
                                             *getTypeDesc(rest, qualified));
    }
    // Splitting at ':' must give exactly two non-empty pieces. A nested argument such as
    // "JX{java.util.Map:JX{java.util.List:java.lang.String" splits into three pieces and is
    // returned unchanged.
    if (name.compare(0, 3, "JX{") == 0) {
        StringPtrListPtr pieces = StrUtil::splitString(name.substr(3), ":");
        if (pieces->size() != 2 || (*pieces)[0]->empty() || (*pieces)[1]->empty()) {
            return same();
        }
        StringPtrListPtr args = StrUtil::splitString(*(*pieces)[1], ",");
        StringPtrList descs;
        for (const auto& a : *args) {
            descs.push_back(getTypeDesc(*a, qualified));
        }
        return std::make_shared<std::string>(*getTypeDesc(*(*pieces)[0], qualified) + "<" +
                                             *StrUtil::joinStrings(descs, ", ") + ">");
    }
    if (!qualified) {
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) {
            return std::make_shared<std::string>(name.substr(dot + 1));
        }
    }
    return same();
}
