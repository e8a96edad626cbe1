// Names, types and the registry; reflection and reflective calls, in a real virtual machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/tests/capture_sink.h"
#include "java/include/java_collections.h"
#include "java/include/java_string.h"
#include "java/include/jni/java_array_class.h"
#include "java/include/jni/java_class.h"
#include "java/include/jni/java_generic_classes.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/java_value.h"
#include "java/include/jni/jni_local_frame.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/type_name_util.h"
#include "java/tests/jvm_environment.h"

using kestrun::testing::JvmEnvironment;
using kestrun::testing::ScopedCaptureLogger;

namespace {

// Assumes the test environment has installed the global state, since the registry is dereferenced
// directly.
JavaTypeRegistry& registry() { return *getTypeRegistry(); }

JavaValueTypePtr import(const char* name) { return registry().importType(S(name)); }

// Searches the class's reflected fields by name in order. A miss records a test failure and
// returns null.
JavaFieldInfoPtr field(const JavaValueTypePtr& type, const std::string& name) {
    for (const auto& f : *type->getJavaClass()->classInfo->getFields()) {
        if (f->name && *f->name == name) {
            return f;
        }
    }
    ADD_FAILURE() << "no field " << name;
    return nullptr;
}

// Uses EXPECT, not ASSERT, so a missing method records a failure and null is still returned.
JavaMethodInfoPtr method(const JavaValueTypePtr& type, const char* name) {
    auto m = type->getJavaClass()->classInfo->findMethod(S(name));
    EXPECT_TRUE(m) << "no method " << name;
    return m;
}

// True when any captured line contains part as a substring.
bool logged(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace

TEST(TypeNameUtilTest, DescriptionsOfEveryNameForm) {
    struct Case {
        const char* name;
        bool qualified;
        const char* desc;
    };
    // The nested JX{ name splits into three pieces at ':' and comes back unchanged.
    // "java/lang/String" has no dot, so it stays whole even when unqualified.
    const Case cases[] = {
        {"[I", false, "int[]"},
        {"[[I", false, "int[][]"},
        {"[Ljava.lang.String;", false, "String[]"},
        {"[Ljava.lang.String;", true, "java.lang.String[]"},
        {"JXE?", false, "?"},
        {"JXE?>java.lang.Number", false, "? extends Number"},
        {"JXE?<java.lang.Integer", false, "? super Integer"},
        {"JX{java.util.Map:java.lang.String,java.lang.Integer", false, "Map<String, Integer>"},
        {"JX{java.util.Map:JX{java.util.List:java.lang.String", false,
         "JX{java.util.Map:JX{java.util.List:java.lang.String"},
        {"int", false, "int"},
        {"[X", false, "[X"},
        {"JXE?>", false, "JXE?>"},
        {"java/lang/String", false, "java/lang/String"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        StringPtr d = TypeNameUtil::getTypeDesc(c.name, c.qualified);
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, c.desc) << c.name;
    }
    // BT_INT is not one of the *_PRIM codes, so, like BT_CLASS and BT_LAST, it maps to "".
    for (int t : {int(BT_CLASS), int(BT_INT), int(BT_LAST)}) {
        EXPECT_STREQ(TypeNameUtil::getTypeName4primitive(t), "");
        EXPECT_STREQ(TypeNameUtil::getJniType4primitive(t), "");
    }
    EXPECT_STREQ(TypeNameUtil::getTypeName4primitive(BT_LONG_PRIM), "long");
    EXPECT_STREQ(TypeNameUtil::getJniType4primitive(BT_LONG_PRIM), "J");
    EXPECT_EQ(*TypeNameUtil::getArrayElmentClassName(S("[Ljava.lang.String;")), "java.lang.String");
    EXPECT_FALSE(TypeNameUtil::getArrayElmentClassName(S("[I")));
    // "[[I" passes the size and '[' checks, so its element is substr(2, 0), which is empty.
    EXPECT_EQ(*TypeNameUtil::getArrayElmentClassName(S("[[I")), "");
    StringPtr plain = S("Map");
    // Compares pointers: a name without a dot is returned as the same object.
    EXPECT_EQ(TypeNameUtil::getSimpleName(plain), plain);
    EXPECT_EQ(TypeNameUtil::getSimpleName(nullptr), StrUtil::EMPTY);
}

TEST(JavaTypeRegistryTest, StartUpFillsPrimitivesAndBuiltinClasses) {
    // Every slot below BT_LAST is filled at start-up except BT_NONE and BT_CLASS.
    for (int n = 0; n < BT_LAST; ++n) {
        bool filled = registry().getBuiltinType(n) != nullptr;
        EXPECT_EQ(filled, n != BT_NONE && n != BT_CLASS) << builtinTypeName(n);
    }
    auto intType = registry().getBuiltinType(BT_INT_PRIM);
    EXPECT_EQ(registry().checkType(S("int")), intType);
    EXPECT_FALSE(intType->getJavaClass());
    // The slash and dot spellings of one class resolve to the same type object.
    EXPECT_EQ(registry().checkType(S("java/lang/String")),
              registry().checkType(S("java.lang.String")));
    EXPECT_EQ(registry().checkType(S("JXE?")), registry().getBuiltinType(BT_WILDCARD));
    EXPECT_EQ(registry().checkType(S("[I")), registry().getBuiltinType(BT_INT_ARRAY));
}

// Every name form imports to one registered type: importing it again gives the same object.
TEST(JavaTypeRegistryTest, NameFormsImportOnceAndResolveToTheSameType) {
    struct Case {
        const char* name;
        const char* alias;     // another spelling of the same type, or null
        const char* typeName;  // the registered name
    };
    // "[[I" is registered as "[L[I;", the array-of-class form wrapped around "[I". The
    // parameterised alias with a trailing comma must resolve to the same object as the name
    // without it.
    const Case cases[] = {
        {"java.util.ArrayList", "java/util/ArrayList", "java.util.ArrayList"},
        {"Ljava/lang/String;", "java.lang.String", "java.lang.String"},
        {"Sample", nullptr, "Sample"},
        {"[I", nullptr, "[I"},
        {"[Ljava.lang.String;", "[Ljava/lang/String;", "[Ljava.lang.String;"},
        {"[[I", nullptr, "[L[I;"},
        {"JXE?>java.lang.Number", nullptr, "JXE?>java.lang.Number"},
        {"JXE?<java.lang.Integer", nullptr, "JXE?<java.lang.Integer"},
        {"JX{java.util.Map:java.lang.String,java.lang.Integer",
         "JX{java.util.Map:java.lang.String,java.lang.Integer,",
         "JX{java.util.Map:java.lang.String,java.lang.Integer"},
        {"JX{Sample:java.lang.String,java.lang.Integer", nullptr,
         "JX{Sample:java.lang.String,java.lang.Integer"},
    };
    for (const auto& c : cases) {
        JavaValueTypePtr first = import(c.name);
        ASSERT_TRUE(first) << c.name;
        EXPECT_EQ(*first->getTypeName(), c.typeName);
        EXPECT_EQ(import(c.name), first) << c.name;
        if (c.alias != nullptr) {
            EXPECT_EQ(import(c.alias), first) << c.alias;
        }
    }
    // The expected text contains the type's own address. The lambda streams that same pointer to
    // build the matching part, and typeDesc appears in its qualified form.
    EXPECT_EQ(
        *import("JX{java.util.Map:java.lang.String,java.lang.Integer")->toString(),
        "{typeName = JX{java.util.Map:java.lang.String,java.lang.Integer, typeDesc = "
        "java.util.Map<java.lang.String, java.lang.Integer>, appType = 0, type = BT_CLASS, "
        "address = " +
            [] {
                std::ostringstream a;
                a << static_cast<const void*>(
                    import("JX{java.util.Map:java.lang.String,java.lang.Integer").get());
                return a.str();
            }() +
            "}");
}

TEST(JavaTypeRegistryTest, InvalidNamesAreRefused) {
    ScopedCaptureLogger capture;
    // Each name is malformed, or, for no.Such, names no class. All are checked by the return
    // value, and two also by their log lines.
    for (const char* name : {"L;", "[", "JXE?x", "JX{java.util.Map:", "JX{a:b:c", "no.Such"}) {
        EXPECT_FALSE(import(name)) << name;
    }
    EXPECT_TRUE(logged(capture.lines(), "Invalid class name found when importing type:L;"));
    EXPECT_TRUE(logged(capture.lines(), "Invalid class name found when importing type:JX{a:b:c"));
    EXPECT_FALSE(registry().importType(S("")));
    // A primitive argument or a wrong count cannot parameterise.
    auto map = import("java.util.Map");
    auto args = std::make_shared<JavaValueTypeList>(
        JavaValueTypeList{import("java.lang.String"), registry().getBuiltinType(BT_INT_PRIM)});
    // The first call is refused for the primitive argument. After pop_back, one argument does not
    // match Map's two type parameters, which is the case the log line reports.
    EXPECT_FALSE(map->getClassOfType(args));
    args->pop_back();
    EXPECT_FALSE(map->getClassOfType(args));
    EXPECT_TRUE(logged(capture.lines(),
                       "Invalid parameter types given, number mismatching for java.util.Map"));
    EXPECT_FALSE(JavaWildCardClass::theClass(nullptr) == nullptr);
    EXPECT_FALSE(map->wildCardBound(true));  // a generic class has no wildcard bound
}

TEST(JavaValueTypeTest, KindsNamesAndDerivedTypes) {
    auto intType = registry().getBuiltinType(BT_INT_PRIM);
    auto voidType = registry().getBuiltinType(BT_VOID);
    EXPECT_EQ(*intType->getTypeName(), "int");
    // The type name is the keyword, while the class name is the JNI letter.
    EXPECT_EQ(*intType->getClassName(), "I");
    EXPECT_EQ(*voidType->getClassName(), "V");
    EXPECT_EQ(intType->getArrayType(), registry().getBuiltinType(BT_INT_ARRAY));
    EXPECT_FALSE(voidType->getArrayType());
    auto str = registry().getBuiltinType(BT_STRING);
    // The array type is kept once made. Asking String again gives the same object, and its element
    // type points back to String.
    auto strArray = str->getArrayType();
    ASSERT_TRUE(strArray);
    EXPECT_EQ(*strArray->getTypeName(), "[Ljava.lang.String;");
    EXPECT_EQ(strArray->getArrayElementType(), str);
    EXPECT_EQ(str->getArrayType(), strArray);
    EXPECT_FALSE(registry().getBuiltinType(BT_INT_ARRAY)->getArrayElementType());
    EXPECT_EQ(*strArray->getJavaClass()->toString(), "String[]");
    auto number = import("java.lang.Number");
    // The upper and lower bounds are two distinct types. The lower one prints as "? super" with
    // the qualified bound.
    EXPECT_NE(number->wildCardBound(true), number->wildCardBound(false));
    EXPECT_EQ(*number->wildCardBound(false)->getJavaClass()->toString(),
              "? super java.lang.Number");
    // Each builtin slot listed here is expected to be a primitive type.
    for (int n : {6, 9, 12, 15, 18, 21, 24, 27}) {
        EXPECT_TRUE(registry().getBuiltinType(n)->isPrim());
    }
    EXPECT_TRUE(registry().getBuiltinType(BT_OBJECT)->isAssignableFrom(str));
    EXPECT_FALSE(str->isAssignableFrom(registry().getBuiltinType(BT_OBJECT)));
    EXPECT_FALSE(str->isAssignableFrom(intType));
}

TEST(JavaClassInfoTest, ReflectedMembersOfAGenericClass) {
    auto sample = import("Sample");
    ASSERT_TRUE(sample);
    auto info = sample->getJavaClass()->classInfo;
    EXPECT_EQ(*sample->getJavaClass()->toString(), "Sample<K, V>");
    // The field's erased type is java.lang.Object, and the type variable remains as
    // genericTypeName. A non-generic field has none.
    EXPECT_EQ(*field(sample, "key")->typeName, "java.lang.Object");
    EXPECT_EQ(*field(sample, "key")->genericTypeName, "K");
    EXPECT_FALSE(field(sample, "iInt")->genericTypeName);
    // Methods named like Object's are left out; constructors come first.
    EXPECT_FALSE(info->findMethod(S("toString")));
    EXPECT_TRUE(info->getMethods()->front()->isConstructor);
    EXPECT_TRUE(info->getDefaultConstructor());
    auto max = info->findMethod(S("twice"));
    // dumpMethod prints only the parameter types, while toString(true) adds the parameter names.
    EXPECT_EQ(*max->dumpMethod(), "static int twice(int)");
    EXPECT_EQ(*max->toString(true), "static int twice(int x)");
    // Overloads are chosen by argument types.
    auto& reg = registry();
    JavaValueTypeList longArg{reg.getBuiltinType(BT_LONG_PRIM)};
    JavaValueTypeList pair{reg.getBuiltinType(BT_STRING), reg.getBuiltinType(BT_INT_PRIM)};
    JavaValueTypeList none{reg.getBuiltinType(BT_DOUBLE_PRIM)};
    // A long argument picks the one-parameter pick, and a String and int pair picks the
    // two-parameter one. A double matches no overload and gives null.
    EXPECT_EQ(*info->findMethod(S("pick"), longArg)->parameters->at(0)->typeName, "long");
    EXPECT_EQ(info->findMethod(S("pick"), pair)->parameters->size(), 2U);
    EXPECT_FALSE(info->findMethod(S("pick"), none));
    // Constructors are found under the class's own name, and an empty list selects the no-argument
    // one.
    EXPECT_TRUE(info->findMethod(S("Sample"), JavaValueTypeList{})->isConstructor);
}

// The shared-string form of getMethod finds what the C-string form finds, and nothing else.
TEST(JavaClassInfoTest, GetMethodBySharedStringName) {
    JNIEnv* env = JvmEnvironment::env();
    auto sample = import("Sample");
    ASSERT_TRUE(sample);
    auto info = sample->getJavaClass()->classInfo;
    struct Case {
        const char* name;
        const char* returnType;
        const char* arg;  // one argument type name, or none
        bool found;
    } cases[] = {
        {"toString", "java/lang/String", nullptr, true},  // inherited from Object
        {"equals", "Z", "java/lang/Object", true},
        {"hashCode", "I", nullptr, true},
        {"hashCode", "J", nullptr, false},          // wrong return type
        {"equals", "Z", "java/lang/String", false},  // wrong argument type
        {"noSuchMethod", "V", nullptr, false},
        {"", "V", nullptr, false},
    };
    // Unlike findMethod, getMethod finds methods inherited from Object, such as toString. The
    // return and argument types must match exactly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jmethodID byText = info->getMethod(env, c.name, c.returnType, c.arg, nullptr);
        jmethodID byShared = info->getMethod(env, S(c.name), c.returnType, c.arg, nullptr);
        // A pending exception would carry into the next case's JNI calls.
        EXPECT_FALSE(env->ExceptionCheck()) << "a failed look-up leaves no exception behind";
        EXPECT_EQ(byShared != nullptr, c.found);
        EXPECT_EQ(byShared, byText);
    }
    EXPECT_EQ(info->getMethod(env, StringPtr(), "V", nullptr), nullptr);
    EXPECT_FALSE(env->ExceptionCheck());
}

// A static field or call of every kind gives a value of that kind; instance and nonvirtual calls
// reach the object.
TEST(JavaMemberAccessTest, ValueKindByFieldAndCall) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 64);
    auto sample = import("Sample");
    struct Case {
        const char* field;
        const char* call;
        jvalue arg;
        const char* fieldText;
        const char* callText;
    };
    // Value-initialises the jvalue to zero before one member is set, so the bytes that member does
    // not cover are zero.
    auto v = [](auto set) {
        jvalue j{};
        set(j);
        return j;
    };
    // fieldText is the static field's value, and callText is the method's result for arg. A char
    // prints as a number: 'A' is 65, and nextC gives 66. Floats and doubles print with six
    // decimals.
    const Case cases[] = {
        {"sBoolean", "not", v([](jvalue& j) { j.z = JNI_TRUE; }), "1", "0"},
        {"sByte", "negB", v([](jvalue& j) { j.b = 3; }), "-1", "-3"},
        {"sChar", "nextC", v([](jvalue& j) { j.c = 'A'; }), "65", "66"},
        {"sShort", "negS", v([](jvalue& j) { j.s = 9; }), "-32768", "-9"},
        {"sInt", "twice", v([](jvalue& j) { j.i = 21; }), "7", "42"},
        {"sFloat", "halfF", v([](jvalue& j) { j.f = 3.0f; }), "1.500000", "1.500000"},
        {"sDouble", "halfD", v([](jvalue& j) { j.d = 5.0; }), "2.250000", "2.500000"},
    };
    for (auto c : cases) {
        auto value = sample->getField(env, field(sample, c.field));
        ASSERT_TRUE(value) << c.field;
        EXPECT_EQ(*value->toString(), c.fieldText) << c.field;
        auto result = sample->invoke(env, method(sample, c.call), &c.arg);
        ASSERT_TRUE(result) << c.call;
        EXPECT_EQ(*result->toString(), c.callText) << c.call;
    }
    jvalue longs[2];
    longs[0].j = 40;
    longs[1].j = 2;
    // The two jlong arguments go in as an array, so 40 and 2 give 42.
    EXPECT_EQ(sample->invoke(env, method(sample, "addL"), longs)->primValue.j, 42);
    // A void method returns the shared void value, compared by pointer.
    EXPECT_EQ(sample->invoke(env, method(sample, "noop")), JavaValue::voidValue());
    EXPECT_EQ(*sample->getField(env, field(sample, "sString"))->toString(), "static");
    EXPECT_EQ(*sample->getField(env, field(sample, "sBoxed"))->toString(), "5");
    // A field of array type is a plain object value; a value made from a vector is an array.
    EXPECT_EQ(sample->getField(env, field(sample, "sInts"))->toString()->rfind("[I@", 0), 0U);
    auto intArrayType = registry().getBuiltinType(BT_INT_ARRAY);
    VectorValue vec{7, std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3})};
    auto ints = intArrayType->wrapVector(vec);
    ASSERT_TRUE(ints);
    int length = 0;
    EXPECT_TRUE(ints->getArrayLength(length));
    EXPECT_EQ(length, 3);
    EXPECT_EQ(*ints->toString(), "[1 2 3]");

    // A declared interface result holds the object under its runtime class.
    auto names = sample->invoke(env, method(sample, "names"));
    ASSERT_TRUE(names);
    ASSERT_TRUE(names->realValue);
    // The method's declared type is an interface, but realValue holds the object under its runtime
    // class.
    EXPECT_EQ(*names->realValue->valueType->getTypeName(), "java.util.ArrayList");
    EXPECT_EQ(*names->toString(), "[x, y]");

    jvalue w;
    w.i = 99;
    // The static sInt stays at 99 for the rest of the process, so any later reader sees 99, not 7.
    EXPECT_EQ(sample->setField(env, field(sample, "sInt"), w), JavaValue::voidValue());
    EXPECT_EQ(*sample->getField(env, field(sample, "sInt"))->toString(), "99");

    // Instance members and the nonvirtual call on a subclass object.
    auto sub = import("Sample$Sub");
    ASSERT_TRUE(sub);
    auto obj = sub->wrap(sub->getJavaClass()->newInstance(env));
    ASSERT_TRUE(obj->javaObject);
    EXPECT_EQ(*obj->getField(env, field(sample, "iInt"))->toString(), "11");
    // Virtual dispatch reaches Sub's describe, while the nonvirtual call through Sample runs
    // Sample's own.
    EXPECT_EQ(*obj->invoke(env, method(sample, "describe"))->toString(), "Sub");
    EXPECT_EQ(*obj->invokeNonvirtual(env, sample, method(sample, "describe"))->toString(),
              "Sample");
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST(JavaMemberAccessTest, JavaFailuresGiveEmptyResults) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 32);
    ScopedCaptureLogger capture;
    auto sample = import("Sample");
    // The Java exception from fail becomes an empty result plus log lines naming the JNI call and
    // the exception.
    EXPECT_FALSE(sample->invoke(env, method(sample, "fail")));
    EXPECT_TRUE(logged(capture.lines(), "JNIEnv CallStaticIntMethod failed for Sample"));
    EXPECT_TRUE(logged(capture.lines(), "java.lang.UnsupportedOperationException: static failure"));
    // The constructor that throws: no object, no pending exception.
    auto info = sample->getJavaClass()->classInfo;
    JavaMethodInfoPtr throwing;
    // Keeps the last constructor with one parameter. With arg 3 it throws, so newInstance returns
    // null.
    for (const auto& m : *info->getMethods()) {
        if (m->isConstructor && m->parameters->size() == 1) {
            throwing = m;
        }
    }
    ASSERT_TRUE(throwing);
    jvalue arg;
    arg.i = 3;
    EXPECT_FALSE(sample->getJavaClass()->newInstance(env, throwing, &arg));
    EXPECT_TRUE(logged(capture.lines(), "JNIEnv NewObjectA failed for Sample"));
    // Objects whose toString misbehaves print as nothing.
    jclass bad = env->FindClass("Bad");
    for (const char* name : {"throwing", "nullText"}) {
        jmethodID id = env->GetStaticMethodID(bad, name, "()Ljava/lang/Object;");
        jobject o = env->CallStaticObjectMethod(bad, id);
        // The objects come from raw JNI calls, so an exception is checked for before they are
        // wrapped.
        ASSERT_FALSE(kestrun::testing::javaFailed(env));
        auto wrapper = JavaObjectValue::makeLocal(o, env);
        EXPECT_FALSE(wrapper->toString()) << name;
    }
    EXPECT_TRUE(logged(capture.lines(), "JNIEnv Object.toString() failed"));
    EXPECT_FALSE(env->ExceptionCheck());
    // A value without an object.
    JavaValue empty;
    empty.valueType = sample;
    // A JavaValue that has a type but no Java object refuses getField and logs the refusal.
    EXPECT_FALSE(empty.getField(env, field(sample, "iInt")));
    EXPECT_TRUE(logged(capture.lines(), "Invalid getField call against non Java object value"));
}

// The parameterised class sees the generic class's members with its type arguments in place.
TEST(JavaParamedClassTest, TypeVariablesAreReplaced) {
    // K becomes String and V becomes Integer in the members of the parameterised class.
    auto paramed = import("JX{Sample:java.lang.String,java.lang.Integer");
    ASSERT_TRUE(paramed);
    auto cls = std::dynamic_pointer_cast<JavaParamedClass>(paramed->getJavaClass());
    ASSERT_TRUE(cls);
    EXPECT_EQ(*cls->toString(), "Sample<java.lang.String, java.lang.Integer>");
    auto info = cls->classInfo;
    // After substitution no type variables remain.
    EXPECT_TRUE(info->typeVariables->empty());
    // Members with nothing to substitute are the same objects as the generic class's.
    EXPECT_EQ(info->getDefaultConstructor(), cls->genericClass->classInfo->getDefaultConstructor());
    auto get = info->findMethod(S("get"));
    EXPECT_EQ(*get->returnType.typeName, "java.lang.Integer");
    EXPECT_EQ(*get->parameters->at(0)->typeName, "java.lang.String");
    auto list = info->findMethod(S("list"));
    EXPECT_EQ(*list->returnType.typeName, "JX{java.util.List:java.lang.Integer");
    // Variables inside other generic types are replaced too, wildcard bounds included, so a bound
    // on V becomes a bound on Integer.
    EXPECT_EQ(*list->parameters->at(0)->typeName, "JX{java.util.List:JXE?<java.lang.Integer");
    auto putAll = info->findMethod(S("putAll"));
    EXPECT_EQ(*putAll->parameters->at(0)->typeName,
              "JX{java.util.Map:JXE?>java.lang.String,JXE?<java.lang.Integer");
    // A plain class argument is not converted; non-generic members are shared.
    auto count = info->findMethod(S("count"));
    EXPECT_EQ(*count->parameters->at(0)->typeName, "java.util.List");
    EXPECT_FALSE(count->parameters->at(0)->genericTypeName);
    EXPECT_EQ(info->findMethod(S("twice")), cls->genericClass->classInfo->findMethod(S("twice")));
    for (const auto& f : *info->getFields()) {
        if (*f->name == "value") {
            EXPECT_EQ(*f->typeName, "java.lang.Integer");
        }
        if (*f->name == "valueArray") {
            // An array of a type variable keeps its erased Object[] name.
            EXPECT_EQ(*f->typeName, "[Ljava.lang.Object;");
        }
    }
}

// Threads that first use a type, a parameterised type and a member list at the same time all get
// the one registered object.
TEST(JavaTypeRegistryTest, ConcurrentFirstUseGivesOneTypeAndOneMemberList) {
    constexpr int kThreads = 8;
    std::vector<JavaValueTypePtr> plain(kThreads), paramed(kThreads);
    std::vector<JavaMethodListPtr> methods(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Called once first so the new thread has an environment before any import.
            checkAndGetJniEnv(nullptr);
            ready.fetch_add(1);
            // Spins until all eight threads are ready, so their first imports start together.
            while (ready.load() < kThreads) {
            }
            plain[i] = import("java.util.TreeMap");
            paramed[i] = import("JX{java.util.TreeMap:java.lang.String,java.lang.Long");
            methods[i] = plain[i] ? plain[i]->getJavaClass()->classInfo->getMethods() : nullptr;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(plain[i]);
        EXPECT_EQ(plain[i], plain[0]);
        EXPECT_EQ(paramed[i], paramed[0]);
        // Compared by pointer: every thread must get the one list built on first use.
        EXPECT_EQ(methods[i], methods[0]);
    }
    EXPECT_FALSE(methods[0]->empty());
}

TEST(JavaTypeRegistryTest, AppTypesAndDestroy) {
    JNIEnv* env = JvmEnvironment::env();
    ScopedCaptureLogger capture;
    auto type = import("java.util.LinkedList");
    int tag = 0;
    int other = 0;
    // The first app type sticks. A different one is refused with a log line, and null does not
    // clear it.
    registry().updateAppType(type, &tag);
    EXPECT_EQ(type->getAppType(), &tag);
    registry().updateAppType(type, &other);
    EXPECT_EQ(type->getAppType(), &tag);
    EXPECT_TRUE(logged(capture.lines(), "AppType was already set as different, giving up."));
    registry().updateAppType(type, nullptr);
    EXPECT_EQ(type->getAppType(), &tag);

    // A registry of its own: destroy with an environment releases the class references it holds
    // and forgets every name; the numbered slots stay.
    JavaTypeRegistry own;
    own.addPrimType(BT_INT_PRIM);
    auto cls = std::make_shared<JavaClass>();
    cls->setClassName("java/util/LinkedList");
    ASSERT_TRUE(cls->init(env));
    // Counted once the class holds its reference. destroy must release exactly that one global
    // reference.
    int32_t globals = GlobalRefPolicy::getCount();
    ASSERT_TRUE(own.addClass(cls));
    EXPECT_EQ(own.checkType(S("java/util/LinkedList"))->getJavaClass(), cls);
    own.destroy(env);
    EXPECT_EQ(cls->classInfo->classRef, nullptr);
    EXPECT_EQ(GlobalRefPolicy::getCount(), globals - 1);
    EXPECT_EQ(*own.dumpJavaTypes(), "All the types loaded so far:\n");
    EXPECT_TRUE(own.getBuiltinType(BT_INT_PRIM));
}
