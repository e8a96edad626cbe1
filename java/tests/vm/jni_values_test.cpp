// The value wrappers in a real virtual machine: byte buffers, boxes, primitive and object arrays,
// strings and collections.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/tests/capture_sink.h"
#include "java/include/array/java_prim_arrays.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/java_collections.h"
#include "java/include/java_string.h"
#include "java/include/jni/java_exception.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/jni/java_value.h"
#include "java/include/jni/jni_local_frame.h"
#include "java/include/jni/native_class.h"
#include "java/include/prim/java_prim_box.h"
#include "java/tests/jvm_environment.h"

using kestrun::testing::javaFailed;
using kestrun::testing::JvmEnvironment;
using kestrun::testing::ScopedCaptureLogger;

namespace {

// position(), limit() and capacity() of a Java buffer.
struct BufferState {
    int position;
    int limit;
    int capacity;
};

// Reads the three bounds through the Buffer getters, checking for a Java failure after each call;
// the braced initialiser runs the calls left to right, in field order.
BufferState stateOf(JNIEnv* env, jobject buffer) {
    jclass cls = env->FindClass("java/nio/Buffer");
    auto call = [&](const char* name) {
        jint v = env->CallIntMethod(buffer, env->GetMethodID(cls, name, "()I"));
        javaFailed(env);
        return v;
    };
    BufferState s{call("position"), call("limit"), call("capacity")};
    // Deleting the class reference keeps helper calls from filling the caller's local frame.
    env->DeleteLocalRef(cls);
    return s;
}

// Calls the static ByteBuffer factory named by factory, such as allocate or allocateDirect, with
// capacity; the returned local reference belongs to the caller's frame.
jobject javaBuffer(JNIEnv* env, const char* factory, int capacity) {
    jclass cls = env->FindClass("java/nio/ByteBuffer");
    jobject b = env->CallStaticObjectMethod(
        cls, env->GetStaticMethodID(cls, factory, "(I)Ljava/nio/ByteBuffer;"), capacity);
    javaFailed(env);
    env->DeleteLocalRef(cls);
    return b;
}

// The limit is set before the position so the new position is checked against the new limit; if
// the position went first, a value above the old limit would throw.
void setBounds(JNIEnv* env, jobject buffer, int position, int limit) {
    jclass cls = env->FindClass("java/nio/Buffer");
    env->CallObjectMethod(buffer, env->GetMethodID(cls, "limit", "(I)Ljava/nio/Buffer;"), limit);
    javaFailed(env);
    env->CallObjectMethod(buffer, env->GetMethodID(cls, "position", "(I)Ljava/nio/Buffer;"),
                          position);
    javaFailed(env);
    env->DeleteLocalRef(cls);
}

}  // namespace

TEST(JavaByteBufferTest, FromBytesAndFromDirectBuffers) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 32);
    // Built from bytes, the Java side is a direct buffer exactly as long as the input, so "abc"
    // gives position 0, limit 3 and capacity 3; the native view's limit follows the 3 bytes while
    // its capacity field stays 0.
    auto reply = JavaByteBuffer::make(JniRefPolicy::LOCAL, S("abc"), env);
    ASSERT_TRUE(reply->getJavaObject());
    BufferState s = stateOf(env, reply->getJavaObject());
    EXPECT_EQ(s.position, 0);
    EXPECT_EQ(s.limit, 3);
    EXPECT_EQ(s.capacity, 3);
    EXPECT_EQ(
        std::string(static_cast<char*>(env->GetDirectBufferAddress(reply->getJavaObject())), 3),
        "abc");
    EXPECT_EQ(reply->getByteBuffer()->_limit, 3U);
    EXPECT_EQ(reply->getByteBuffer()->_capacity, 0);

    // A 16-byte direct buffer narrowed to position 4 and limit 10 must show through the view with
    // the same address and bounds, and size() is limit minus position, 10 - 4 = 6.
    jobject direct = javaBuffer(env, "allocateDirect", 16);
    setBounds(env, direct, 4, 10);
    auto request = JavaByteBuffer::make(JniRefPolicy::NOOP, direct, env);
    auto view = request->getByteBuffer();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->_buf, env->GetDirectBufferAddress(direct));
    EXPECT_EQ(view->_position, 4U);
    EXPECT_EQ(view->_limit, 10U);
    EXPECT_EQ(view->_capacity, 16);
    EXPECT_EQ(request->size(), 6U);
    // Writing the view back into its own memory copies nothing and leaves the buffer as it was.
    EXPECT_TRUE(request->syncToJavaValue(env));
    s = stateOf(env, direct);
    EXPECT_EQ(s.position, 4);
    EXPECT_EQ(s.limit, 10);
    // A reply written into a caller's buffer: n bytes land at its start.
    std::string data = "xyz";
    // The view now points at a native string, so the sync copies its 3 bytes into the direct
    // buffer; data must stay alive until the sync returns.
    view->_buf = data.data();
    view->_position = 0;
    view->_limit = 3;
    EXPECT_TRUE(request->syncToJavaValue(env));
    EXPECT_EQ(std::string(static_cast<char*>(env->GetDirectBufferAddress(direct)), 3), "xyz");
}

// Heap buffers, views that do not fit and inputs of 2^31 bytes are refused without harm.
TEST(JavaByteBufferTest, RefusedInputsLeaveNothingToRead) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 32);
    // Held for the whole test so log output from the refused inputs stays inside this scope.
    ScopedCaptureLogger capture;
    // A buffer from allocate has no direct address, so the view has no data, its capacity field
    // reads -1, and writing back is refused.
    auto heap = JavaByteBuffer::make(JniRefPolicy::NOOP, javaBuffer(env, "allocate", 8), env);
    EXPECT_EQ(heap->data(), nullptr);
    EXPECT_EQ(heap->getByteBuffer()->_capacity, -1);
    EXPECT_FALSE(heap->syncToJavaValue(env));

    // Empty input creates no Java object, and reading back from the missing object fails.
    auto empty = JavaByteBuffer::make(JniRefPolicy::LOCAL, S(""), env);
    EXPECT_FALSE(empty->getJavaObject());
    EXPECT_FALSE(empty->syncFromJavaValue(env));
    auto none = JavaByteBuffer::make(JniRefPolicy::NOOP, static_cast<jobject>(nullptr), env);
    EXPECT_EQ(none->data(), nullptr);

    // A 4-byte direct buffer cannot take a 10-byte view, so the write-back is refused rather than
    // cut short.
    auto small =
        JavaByteBuffer::make(JniRefPolicy::NOOP, javaBuffer(env, "allocateDirect", 4), env);
    std::string big(10, 'x');
    auto view = small->getByteBuffer();
    view->_buf = big.data();
    view->_position = 0;
    view->_limit = big.size();
    EXPECT_FALSE(small->syncToJavaValue(env));

    auto huge = std::make_shared<JavaByteBuffer>(JniRefPolicy::LOCAL);
    // 1 << 31 is 2147483648, one past the largest jint capacity; the request fails, creates no
    // object and leaves no Java exception pending.
    EXPECT_FALSE(huge->initWith(size_t{1} << 31, env));
    EXPECT_FALSE(huge->getJavaObject());
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST(JavaPrimBoxTest, BoxEdges) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 64);
    auto& reg = *getTypeRegistry();
    struct Case {
        BuiltinType box;
        PrimValue value;
        const char* text;
    };
    // Starts from a zeroed PrimValue and lets each case set one member, so the bytes it does not
    // set are zero.
    auto pv = [](auto set) {
        PrimValue p{};
        set(p);
        return p;
    };
    const Case cases[] = {
        {BT_BOOLEAN, pv([](PrimValue& p) { p.b = 2; }), "true"},
        {BT_BOOLEAN, pv([](PrimValue& p) { p.b = 0; }), "false"},
        {BT_BYTE, pv([](PrimValue& p) { p.b = -1; }), "-1"},
        {BT_CHAR, pv([](PrimValue& p) { p.c = 0x41; }), "A"},
        {BT_SHORT, pv([](PrimValue& p) { p.s = -32768; }), "-32768"},
        {BT_INT, pv([](PrimValue& p) { p.i = -7; }), "-7"},
        {BT_LONG, pv([](PrimValue& p) { p.j = INT64_MIN; }), "-9223372036854775808"},
        {BT_FLOAT, pv([](PrimValue& p) { p.f = 1.5f; }), "1.5"},
        {BT_DOUBLE, pv([](PrimValue& p) { p.d = 0.1; }), "0.1"},
    };
    for (auto c : cases) {
        // Each case wraps its value in the registry's box type; streaming the type name into the
        // assertion labels any failure with the box that caused it.
        auto value = reg.getBuiltinType(c.box)->wrapPrimBox(c.value);
        ASSERT_TRUE(value) << builtinTypeName(c.box);
        EXPECT_EQ(*value->toString(), c.text) << builtinTypeName(c.box);
    }
    // The char 0xFFFF boxes as 65535.
    auto chars = JavaCharacterClass::theClass(env);
    // 0xFFFF is 65535 in Java's unsigned 16-bit char, so charValue must return it unchanged rather
    // than as a negative number.
    jobject maxChar = chars->toJava(0xFFFF, env);
    jclass charClass = env->FindClass("java/lang/Character");
    EXPECT_EQ(env->CallCharMethod(maxChar, env->GetMethodID(charClass, "charValue", "()C")),
              0xFFFF);
    javaFailed(env);

    // Repeated calls must return the same global reference, and the false value must be a
    // different one.
    jobject t = JavaBooleanClass::trueValue(env);
    EXPECT_EQ(JavaBooleanClass::trueValue(env), t);
    EXPECT_NE(JavaBooleanClass::falseValue(env), t);
    EXPECT_EQ(env->GetObjectRefType(t), JNIGlobalRefType);
    auto local = JavaBoolean::makeLocal(env, true);
    EXPECT_EQ(*local->toString(), "true");
    // A null object still yields a wrapper, and that wrapper holds no Java object.
    EXPECT_TRUE(JavaInteger::makeLocal(static_cast<jobject>(nullptr), env));
    EXPECT_FALSE(JavaInteger::makeLocal(static_cast<jobject>(nullptr), env)->getJavaObject());
}

TEST(JavaPrimArrayTest, ElementsRegionsAndText) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 64);
    auto intClass = JavaIntegerArrayClass::theClass(env);
    // Converts a native vector to a Java int[] and wraps it as a local value.
    auto wrapInts = [&](std::vector<int> v) {
        return JavaIntegerArray::makeLocal(intClass->toJava(v, env), env);
    };
    auto eight = wrapInts({0, 0, 0, 0, 0, 0, 0, 0});
    int x = 5;
    // For an 8-element array the valid indices are 0 to 7, so 8 and -1 are refused and 7 is
    // accepted.
    EXPECT_FALSE(eight->setArrayElement(8, x, env));
    EXPECT_FALSE(eight->setArrayElement(-1, x, env));
    EXPECT_TRUE(eight->setArrayElement(7, x, env));
    std::vector<int> ten(10, 9);
    // Writing 10 nines from index 7 stores only element 7, overwriting the 5 set above, and still
    // reports success.
    EXPECT_TRUE(eight->setArrayRegion(7, ten, env));  // one element fits
    std::vector<int> out(20, 1);
    // Reading from index 2 returns 8 - 2 = 6 elements and shrinks the 20-element target to those
    // 6, ending with the 9 at index 7.
    EXPECT_TRUE(eight->getArrayRegion(2, out, env));
    EXPECT_EQ(out, (std::vector<int>{0, 0, 0, 0, 0, 9}));
    // A start equal to the length leaves nothing to read and is refused.
    EXPECT_FALSE(eight->getArrayRegion(8, out, env));
    EXPECT_FALSE(eight->getArrayRegion(-1, out, env));  // Java refuses; nothing pending
    EXPECT_FALSE(env->ExceptionCheck());
    // An empty int array gives no text at all.
    EXPECT_FALSE(wrapInts({})->toString());

    auto bytes = JavaByteArray::makeLocal(
        JavaByteArrayClass::theClass(env)->toJava(std::string("hello"), env), env);
    std::string full = "12345";
    // A target string that already holds data is refused and left as it was, while an empty target
    // receives all 5 bytes.
    EXPECT_FALSE(bytes->getArrayRegion(0, full, env));
    EXPECT_EQ(full, "12345");
    std::string text;
    EXPECT_TRUE(bytes->getArrayRegion(0, text, env));
    EXPECT_EQ(text, "hello");
    // Byte arrays describe themselves by their length instead of their contents.
    EXPECT_EQ(*bytes->toString(), "5 bytes");
    EXPECT_EQ(*JavaByteArray::makeLocal(
                   JavaByteArrayClass::theClass(env)->toJava(std::string(), env), env)
                   ->toString(),
              "0 bytes");

    struct TextCase {
        BuiltinType type;
        VectorValue values;
        const char* text;
    };
    // Boolean arrays print comma-separated words, char arrays print their codes ('H' is 72, 'i' is
    // 105), and floats print in short form, with 1e20f shown as 1e+20.
    const TextCase texts[] = {
        {BT_BOOLEAN_ARRAY,
         {2, std::make_shared<std::vector<unsigned char>>(std::vector<unsigned char>{1, 0, 2})},
         "[true, false, false]"},
        {BT_CHAR_ARRAY,
         {6, std::make_shared<std::vector<unsigned short>>(std::vector<unsigned short>{'H', 'i'})},
         "[72 105]"},
        {BT_FLOAT_ARRAY,
         {9, std::make_shared<std::vector<float>>(std::vector<float>{0.1f, 1e20f})},
         "[0.1 1e+20]"},
        {BT_LONG_ARRAY, {8, std::make_shared<std::vector<long>>(std::vector<long>{-1})}, "[-1]"},
    };
    for (auto c : texts) {
        auto value = getTypeRegistry()->getBuiltinType(c.type)->wrapVector(c.values);
        ASSERT_TRUE(value) << builtinTypeName(c.type);
        EXPECT_EQ(*value->toString(), c.text);
    }
    // A VectorValue holding ints is refused by the long[] class.
    VectorValue wrongKind{7, std::make_shared<std::vector<int>>(1)};
    EXPECT_FALSE(JavaLongArrayClass::theClass(env)->wrap(wrongKind, env));
    EXPECT_EQ(*JavaLongArrayClass::theClass(env)->toString(), "long[]");
}

TEST(JavaObjectArrayTest, ValuesAndNullsCrossBothWays) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 64);
    auto str = getTypeRegistry()->getBuiltinType(BT_STRING);
    auto arrayType = str->getArrayType();
    auto cls = std::dynamic_pointer_cast<JavaObjectArrayClass>(arrayType->getJavaClass());
    ASSERT_TRUE(cls);
    // The second and third entries are two kinds of null: a missing pointer and a wrapped null.
    auto values = std::make_shared<std::vector<JavaValuePtr>>();
    values->push_back(str->wrapStr(S("a")));
    values->push_back(nullptr);
    values->push_back(str->wrap(nullptr));
    VectorValue vv{1, values};
    // Wrapping the three values creates a Java String[] whose length is 3.
    auto array = arrayType->wrapVector(vv);
    ASSERT_TRUE(array);
    int length = 0;
    EXPECT_TRUE(array->getArrayLength(length));
    EXPECT_EQ(length, 3);
    // Five slots against a 3-element array: reading a region fills slots 0 to 2 without resizing,
    // so the marker in slot 4 must survive.
    auto back = std::make_shared<std::vector<JavaValuePtr>>(5);
    auto marker = str->wrapStr(S("keep"));
    (*back)[4] = marker;
    VectorValue out{1, back};
    EXPECT_TRUE(array->getArrayRegion(0, out));
    EXPECT_EQ(*(*back)[0]->toString(), "a");
    // Both kinds of null come back as empty pointers.
    EXPECT_FALSE((*back)[1]);
    EXPECT_FALSE((*back)[2]);
    EXPECT_EQ((*back)[4], marker);
    // Regions of an object array cannot be written through a value; elements can.
    EXPECT_FALSE(array->setArrayRegion(0, out));
    // A default JavaValue is refused as an element; a wrapped string is stored, then read back
    // through the same index.
    JavaValue element;
    EXPECT_FALSE(array->setArrayElement(1, element));
    JavaValue b = *str->wrapStr(S("b"));
    EXPECT_TRUE(array->setArrayElement(1, b));
    EXPECT_TRUE(array->getArrayElement(1, element));
    EXPECT_EQ(*element.javaObject->toString(), "b");
    auto objectArray = std::dynamic_pointer_cast<JavaObjectArrayClass>(
        getTypeRegistry()->getBuiltinType(BT_OBJECT)->getArrayType()->getJavaClass());
    // Java array covariance: Object[] accepts String[], but not the reverse, and a primitive int[]
    // is never an Object[].
    EXPECT_TRUE(objectArray->isAssignableFrom(cls));
    EXPECT_FALSE(cls->isAssignableFrom(objectArray));
    EXPECT_FALSE(objectArray->isAssignableFrom(JavaIntegerArrayClass::theClass(env)));
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST(JavaWrapperTest, StringsCollectionsAndReferenceCounts) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 64);
    // Baseline count, so the test measures only the global references it creates.
    int32_t globals = GlobalRefPolicy::getCount();
    auto nothing = JavaString::makeLocal(static_cast<jobject>(nullptr), env);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->getJavaObject());
    // A wrapped null prints as the shared JAVA_NULL text, matched here by pointer.
    EXPECT_EQ(nothing->toString(), JavaObject::JAVA_NULL());
    {
        // The global wrapper adds exactly one global reference, and its destruction at the end of
        // the block returns the count to the baseline.
        auto global = JavaString::makeGlobal(JavaString::toJava(S("g"), env), env);
        EXPECT_EQ(GlobalRefPolicy::getCount(), globals + 1);
        EXPECT_EQ(*global->toString(), "g");
    }
    EXPECT_EQ(GlobalRefPolicy::getCount(), globals);

    // Probe is looked up by name, and its static list() supplies the List used below.
    jclass probe = env->FindClass("Probe");
    jobject list = env->CallStaticObjectMethod(
        probe, env->GetStaticMethodID(probe, "list", "()Ljava/util/List;"));
    javaFailed(env);
    // A second local reference so each of the two wrappers gets a reference of its own.
    jobject again = env->NewLocalRef(list);
    // The plain List wrapper prints the JAVA_INF text, while the ArrayList wrapper prints the
    // contents.
    EXPECT_EQ(JavaList::makeLocal(list, env)->toString(), JavaObject::JAVA_INF());
    EXPECT_EQ(*JavaArrayList::makeLocal(again, env)->toString(), "[x, y]");
    // The Object class wrapper is expected to know 9 method names.
    EXPECT_EQ(JavaObjectClass::theClass(env)->objectMethodNames.size(), 9U);
}

TEST(JavaExceptionTest, RaisedForJavaAndCheckedInNativeCode) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 32);
    auto pendingMessage = [&]() -> std::string {
        jthrowable t = env->ExceptionOccurred();
        env->ExceptionClear();
        if (t == nullptr) {
            return "<none>";
        }
        jclass cls = env->FindClass("java/lang/Throwable");
        jobject m =
            env->CallObjectMethod(t, env->GetMethodID(cls, "getMessage", "()Ljava/lang/String;"));
        javaFailed(env);
        return *JavaString::fromJava(static_cast<jstring>(m), env);
    };
    JavaException::throwException(env, "%s failed", "open");
    EXPECT_EQ(pendingMessage(), "open failed");
    JavaException::throwRuntimeException(env, "%s", std::string(600, 'm').c_str());
    // A 600-character message comes back cut to 511 characters.
    EXPECT_EQ(pendingMessage().size(), 511U);

    // With nothing pending, each check returns without throwing, including on repeated calls.
    for (int i = 0; i < 3; ++i) {
        JavaException::CheckCallMethodException(env, "m", "()V");
        JavaException::CheckNotFoundException(env, "open");
        JavaException::CheckAccessFieldException(env, "f", "I");
    }
    // A pending Java exception becomes a native NotFoundException whose message joins the fixed
    // prefix with the given name.
    JavaException::throwException(env, "%s", "x");
    try {
        JavaException::CheckNotFoundException(env, "open");
        ADD_FAILURE() << "no native exception";
    } catch (const NotFoundException& e) {
        EXPECT_EQ(*e.message, "Cannot findopen");
    }
    // After the check, no Java exception is left pending.
    EXPECT_FALSE(env->ExceptionCheck());
    // This call is expected to return null for the message given.
    EXPECT_EQ(JavaException::newThrowable(env, "anything"), nullptr);
}

TEST(NativeHandleTableTest, OnlyIssuedIdsFindTheirObjects) {
    auto object = std::make_shared<int>(42);
    // Ids are nonzero, and only an issued id finds the object: a neighbouring id, 0 and the raw
    // pointer value all miss.
    jlong id = NativeHandleTable::put(object);
    EXPECT_NE(id, 0);
    EXPECT_EQ(NativeHandleTable::getAs<int>(id), object);
    EXPECT_FALSE(NativeHandleTable::get(id + 1));
    EXPECT_FALSE(NativeHandleTable::get(0));
    EXPECT_FALSE(NativeHandleTable::get(reinterpret_cast<jlong>(object.get())));
    // Erasing succeeds once; a second erase and any later lookup fail.
    EXPECT_TRUE(NativeHandleTable::erase(id));
    EXPECT_FALSE(NativeHandleTable::erase(id));
    EXPECT_FALSE(NativeHandleTable::get(id));
    EXPECT_NE(NativeHandleTable::put(object), id);  // ids are never reused
    // Storing a null object issues no id and returns 0.
    EXPECT_EQ(NativeHandleTable::put(nullptr), 0);
}
