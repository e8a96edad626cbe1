#pragma once

// The runtime's type kinds and the small native value records that cross into Java.

#include <jni.h>

#include <cstdint>
#include <memory>

enum BuiltinType : int32_t {
    BT_NONE = 0,
    BT_VOID = 1,
    BT_CLASS = 2,
    BT_OBJECT = 3,
    BT_WILDCARD = 4,
    BT_BOOLEAN = 5,
    BT_BOOLEAN_PRIM = 6,
    BT_BOOLEAN_ARRAY = 7,
    BT_BYTE = 8,
    BT_BYTE_PRIM = 9,
    BT_BYTE_ARRAY = 10,
    BT_CHAR = 11,
    BT_CHAR_PRIM = 12,
    BT_CHAR_ARRAY = 13,
    BT_SHORT = 14,
    BT_SHORT_PRIM = 15,
    BT_SHORT_ARRAY = 16,
    BT_INT = 17,
    BT_INT_PRIM = 18,
    BT_INT_ARRAY = 19,
    BT_LONG = 20,
    BT_LONG_PRIM = 21,
    BT_LONG_ARRAY = 22,
    BT_FLOAT = 23,
    BT_FLOAT_PRIM = 24,
    BT_FLOAT_ARRAY = 25,
    BT_DOUBLE = 26,
    BT_DOUBLE_PRIM = 27,
    BT_DOUBLE_ARRAY = 28,
    BT_BYTE_BUFFER = 29,
    BT_STRING = 30,
    BT_ITERATOR = 31,
    BT_LIST = 32,
    BT_MAP = 33,
    BT_SET = 34,
    BT_ARRAY_LIST = 35,
    BT_HASH_MAP = 36,
    BT_HASH_SET = 37,
    BT_LAST = 38,
};

// The enumerator names, indexed by number (39 entries).
extern const char* const __builtinTypeNames__[BT_LAST + 1];

// The name of a number; "BT_LAST" for anything out of range.
inline const char* builtinTypeName(int32_t n) {
    return (n >= 0 && n <= BT_LAST) ? __builtinTypeNames__[n] : __builtinTypeNames__[BT_LAST];
}

// One primitive value, laid out as JNI's jvalue.
union PrimValue {
    jboolean z;
    jbyte b;
    jchar c;
    jshort s;
    jint i;
    jlong j;
    jfloat f;
    jdouble d;
    jvalue jv;
};
static_assert(sizeof(PrimValue) == 8);

// A kind and a caller-owned native container for whole-array transfers: 1 vector of shared
// JavaValue, 2 vector<unsigned char> (boolean), 3 vector<char> (byte, new arrays only),
// 4 std::string (byte), 5 vector<short>, 6 vector<unsigned short> (char), 7 vector<int>,
// 8 vector<long>, 9 vector<float>, 10 vector<double>.
struct VectorValue {
    int32_t kind = 0;
    std::shared_ptr<void> values;
};
