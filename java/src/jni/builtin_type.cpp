/*
 * Names each builtin type value for printing, with one entry per enum value up to and including
 * BT_LAST.
 */
#include "java/include/jni/builtin_type.h"

// The array holds BT_LAST + 1 entries indexed by the enum, so this list must keep the enum's
// order. For example, index 0 reads "BT_NONE".
const char* const __builtinTypeNames__[BT_LAST + 1] = {
    "BT_NONE",        "BT_VOID",         "BT_CLASS",         "BT_OBJECT",       "BT_WILDCARD",
    "BT_BOOLEAN",     "BT_BOOLEAN_PRIM", "BT_BOOLEAN_ARRAY", "BT_BYTE",         "BT_BYTE_PRIM",
    "BT_BYTE_ARRAY",  "BT_CHAR",         "BT_CHAR_PRIM",     "BT_CHAR_ARRAY",   "BT_SHORT",
    "BT_SHORT_PRIM",  "BT_SHORT_ARRAY",  "BT_INT",           "BT_INT_PRIM",     "BT_INT_ARRAY",
    "BT_LONG",        "BT_LONG_PRIM",    "BT_LONG_ARRAY",    "BT_FLOAT",        "BT_FLOAT_PRIM",
    "BT_FLOAT_ARRAY", "BT_DOUBLE",       "BT_DOUBLE_PRIM",   "BT_DOUBLE_ARRAY", "BT_BYTE_BUFFER",
    "BT_STRING",      "BT_ITERATOR",     "BT_LIST",          "BT_MAP",          "BT_SET",
    "BT_ARRAY_LIST",  "BT_HASH_MAP",     "BT_HASH_SET",      "BT_LAST",
};
