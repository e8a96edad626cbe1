/*
 * Formats Java parameter and method metadata as text, and resolves declared type names into
 * registry value types only when first needed. JavaTypeInfo::getType is the only path here that
 * touches the registry, and it caches a successful result, which
 * JavaParameterInfo::isAssignableFrom then reuses. The method printers give three forms:
 * dumpMethod uses raw type names, toStringGeneric prefers generic names, and toString prints the
 * descriptive form, preceded by the generic line when any part is generic.
 */
#include "java/include/jni/java_member_info.h"

#include <sstream>

#include "common/kestrun_log_message.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/jni/jni_state.h"
#include "java/include/jni/type_name_util.h"

namespace {

// Used by the printers below so that an absent name shows as "<null>" instead of being
// dereferenced.
std::string text(const StringPtr& s) { return s ? *s : std::string("<null>"); }

}  // namespace

// Returns the cached type when one is set, otherwise asks the registry to import typeName. A
// failed lookup returns null and is not cached, so the next call tries the registry again.
JavaValueTypePtr JavaTypeInfo::getType() {
    if (auto known = peekValueType()) {
        return known;
    }
    auto registry = getTypeRegistry();
    JavaValueTypePtr resolved = registry && typeName ? registry->importType(typeName) : nullptr;
    StringPtr desc = resolved ? resolved->toString() : nullptr;
    KLOG(INFO) << "JavaTypeInfo get value type:" << (desc ? *desc : "<null>");
    if (resolved) {
        setValueType(resolved);
    }
    return resolved;
}

StringPtr JavaTypeInfo::getTypeDesc(bool fullName) const {
    if (!typeName) {
        return std::make_shared<std::string>();
    }
    return TypeNameUtil::getTypeDesc(*typeName, fullName);
}

StringPtr JavaTypeInfo::getSimpleName(const StringPtr& name) {
    if (!name) {
        return std::make_shared<std::string>();
    }
    return TypeNameUtil::getTypeDesc(*name, true);
}

// Compares names first without touching the registry: two null names, or equal names, count as
// assignable. Only on a mismatch is the declared type resolved and asked, so a declared type that
// cannot be resolved gives false.
bool JavaParameterInfo::isAssignableFrom(const JavaValueTypePtr& argType) {
    StringPtr argName = argType ? argType->getTypeName() : nullptr;
    if ((!argName && !typeName) || (argName && typeName && *argName == *typeName)) {
        return true;
    }
    JavaValueTypePtr own = getType();
    return own && own->isAssignableFrom(argType);
}

StringPtr JavaParameterInfo::toString(bool fullName) const {
    return std::make_shared<std::string>(*getTypeDesc(fullName) + " " + text(name));
}

// Gives null when no generic name is set; the method printers check genericTypeName before
// calling.
StringPtr JavaParameterInfo::toStringGeneric() const {
    if (!genericTypeName) {
        return nullptr;
    }
    return std::make_shared<std::string>(*genericTypeName + " " + text(name));
}

// A generic name that is present but empty counts as not generic, the same test toString applies
// to the return type.
bool JavaMethodInfo::anyParameterGeneric() const {
    if (!parameters) {
        return false;
    }
    for (const auto& p : *parameters) {
        if (p && p->genericTypeName && !p->genericTypeName->empty()) {
            return true;
        }
    }
    return false;
}

StringPtr JavaMethodInfo::dumpMethod(const StringPtr& name, const JavaValueTypeList& argTypes) {
    std::ostringstream out;
    out << text(name) << "(";
    for (size_t i = 0; i < argTypes.size(); ++i) {
        out << (i > 0 ? ", " : "") << text(argTypes[i] ? argTypes[i]->getTypeName() : nullptr);
    }
    out << ")";
    return std::make_shared<std::string>(out.str());
}

StringPtr JavaMethodInfo::dumpMethod() const {
    std::ostringstream out;
    if (isStatic) {
        out << "static ";
    }
    out << text(returnType.typeName) << " " << text(name) << "(";
    if (parameters) {
        for (size_t i = 0; i < parameters->size(); ++i) {
            const auto& p = (*parameters)[i];
            out << (i > 0 ? ", " : "") << text(p ? p->typeName : nullptr);
        }
    }
    out << ")";
    return std::make_shared<std::string>(out.str());
}

// Constructors leave out the return type. Each parameter prints its generic form when one is set
// and its full-name descriptive form otherwise; a null parameter prints "<null>".
StringPtr JavaMethodInfo::toStringGeneric() const {
    std::ostringstream out;
    if (isStatic) {
        out << "static ";
    }
    if (!isConstructor) {
        out << (returnType.genericTypeName ? *returnType.genericTypeName
                                           : *returnType.getTypeDesc(true))
            << " ";
    }
    out << text(name) << "(";
    if (parameters) {
        for (size_t i = 0; i < parameters->size(); ++i) {
            const auto& p = (*parameters)[i];
            StringPtr t =
                !p ? nullptr : (p->genericTypeName ? p->toStringGeneric() : p->toString(true));
            out << (i > 0 ? ", " : "") << text(t);
        }
    }
    out << ")";
    return std::make_shared<std::string>(out.str());
}

// When the return type or any parameter is generic, the generic signature comes first on its own
// line, so the result spans two lines. Null parameters are skipped here, while dumpMethod and
// toStringGeneric print them as "<null>".
StringPtr JavaMethodInfo::toString(bool fullName) const {
    std::ostringstream out;
    if ((returnType.genericTypeName && !returnType.genericTypeName->empty()) ||
        anyParameterGeneric()) {
        out << *toStringGeneric() << "\n";
    }
    if (isStatic) {
        out << "static ";
    }
    if (!isConstructor) {
        out << *returnType.getTypeDesc(fullName) << " ";
    }
    out << text(name) << "(";
    if (parameters) {
        bool first = true;
        for (const auto& p : *parameters) {
            if (!p) {
                continue;
            }
            out << (first ? "" : ", ") << *p->toString(fullName);
            first = false;
        }
    }
    out << ")";
    return std::make_shared<std::string>(out.str());
}
