// The registry's start-up of the 27 builtin classes, in their fixed order.

#include "common/kestrun_log_message.h"
#include "java/include/array/java_prim_arrays.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/java_collections.h"
#include "java/include/java_string.h"
#include "java/include/jni/java_generic_classes.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/prim/java_prim_box.h"

// Each theClass(nullptr) call runs only for its effect; its return value is dropped. The order is
// the boxed primitives, then the primitive array classes, then Object, wildcard, ByteBuffer and
// String, then the collection interfaces, each followed by its concrete class.
void JavaTypeRegistry::initBuiltinClasses() {
    KVLOG(99) << "Initializing builtin classes";
    JavaBooleanClass::theClass(nullptr);
    JavaByteClass::theClass(nullptr);
    JavaShortClass::theClass(nullptr);
    JavaCharacterClass::theClass(nullptr);
    JavaIntegerClass::theClass(nullptr);
    JavaLongClass::theClass(nullptr);
    JavaFloatClass::theClass(nullptr);
    JavaDoubleClass::theClass(nullptr);
    JavaBooleanArrayClass::theClass(nullptr);
    JavaByteArrayClass::theClass(nullptr);
    JavaShortArrayClass::theClass(nullptr);
    JavaCharacterArrayClass::theClass(nullptr);
    JavaIntegerArrayClass::theClass(nullptr);
    JavaLongArrayClass::theClass(nullptr);
    JavaFloatArrayClass::theClass(nullptr);
    JavaDoubleArrayClass::theClass(nullptr);
    // Object comes after all the primitive classes and before ByteBuffer, String and the
    // collections.
    JavaObjectClass::theClass(nullptr);
    JavaWildCardClass::theClass(nullptr);
    JavaByteBufferClass::theClass(nullptr);
    JavaStringClass::theClass(nullptr);
    JavaIteratorClass::theClass(nullptr);
    JavaListClass::theClass(nullptr);
    JavaArrayListClass::theClass(nullptr);
    JavaMapClass::theClass(nullptr);
    JavaHashMapClass::theClass(nullptr);
    JavaSetClass::theClass(nullptr);
    JavaHashSetClass::theClass(nullptr);
}
