#pragma once

// The Java reader and writer classes of the binding's storage modes (object store, S3, HDFS): one
// class template each, over a mode struct that gives only what is the mode's own. The natives
// are the shared stream reader's and writer's (halvex_stream_reader.h, halvex_stream_writer.h).
//
// A reader mode `M` gives:
//   static constexpr const char* kJavaName;   the Java class, slash-separated
//   static const StreamReaderMode kMode;      its runtime, 23005 text and no-header answer
//   static std::shared_ptr<HalvexReaderImpl> makeBackend();
// A writer mode gives the same with StreamWriterMode and HalvexWriterImpl, and derives from
// StreamWriterDefaults, whose two choices it may change:
//   static constexpr bool kMultipartUpload;           registers "flushMultipartUploadInternal"
//   static constexpr WriterTable kDirectUploadTable;  the table "directUpload" reads
//
// Each mode's .cpp registers its classes with RovuradudJniState::registerJniClassForInit, so the
// order of registration stays that of the units.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/halvex/rovuradud_jni_state.h"
#include "java/include/jni/native_class.h"
#include "java/qor/halvex_stream_writer.h"

namespace kestrun::jni {

template <typename M>
class StreamReaderClass : public NativeClass {
  public:
    StreamReaderClass() : NativeClass(M::kJavaName) {}

    static std::shared_ptr<StreamReaderClass>& theClass(JNIEnv* env) {
        return bindJavaClass<StreamReaderClass>(env);
    }
    static std::shared_ptr<NativeClass> javaClass(JNIEnv* env) { return theClass(env); }

    bool init(JNIEnv* env) override {
        if (!NativeClass::init(env)) {
            return false;
        }
        addNativeMethod("read", reinterpret_cast<void*>(&jni_read),
                        "com/quessaro/halvex/HalvexFuture", "java/nio/ByteBuffer",
                        "java/nio/ByteBuffer", nullptr);
        addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
        return registerNativeMethods(env);
    }

    static jobject JNICALL jni_read(JNIEnv* env, jobject self, jobject request, jobject data) {
        return streamReaderRead(env, self, request, data, M::kMode);
    }
    static void JNICALL jni_destroy(JNIEnv* env, jobject self) {
        streamReaderDestroy(env, self, M::kMode);
    }
};

// The native reader object of a mode's Java reader.
template <typename M>
class StreamReaderModeObject : public HalvexStreamReaderObject {
  public:
    StreamReaderModeObject()
        : HalvexStreamReaderObject(StreamReaderClass<M>::theClass(nullptr), &M::makeBackend) {}

    // A new object entered in the reader registry (empty without a binding main object).
    static std::shared_ptr<HalvexStreamReaderObject> createReader() {
        auto object = std::make_shared<StreamReaderModeObject>();
        return HalvexStreamReaderObject::enter(object) ? object : nullptr;
    }
    static void removeReader(int64_t id) { HalvexStreamReaderObject::removeReader(id); }
};

// The writer choices of the object-store and S3 modes: multipart flush, and "directUpload" over
// the common table.
struct StreamWriterDefaults {
    static constexpr bool kMultipartUpload = true;
    static constexpr WriterTable kDirectUploadTable = WriterTable::kCommon;
};

template <typename M>
class StreamWriterClass : public NativeClass {
  public:
    StreamWriterClass() : NativeClass(M::kJavaName) {}

    static std::shared_ptr<StreamWriterClass>& theClass(JNIEnv* env) {
        return bindJavaClass<StreamWriterClass>(env);
    }
    static std::shared_ptr<NativeClass> javaClass(JNIEnv* env) { return theClass(env); }

    bool init(JNIEnv* env) override {
        if (!NativeClass::init(env)) {
            return false;
        }
        const char* future = "com/quessaro/halvex/HalvexFuture";
        const char* buffer = "java/nio/ByteBuffer";
        addNativeMethod("writeInternal", reinterpret_cast<void*>(&jni_write), future, buffer,
                        buffer, nullptr);
        addNativeMethod("writeDirect", reinterpret_cast<void*>(&jni_writeCache), future, buffer,
                        buffer, nullptr);
        if constexpr (M::kMultipartUpload) {
            addNativeMethod("flushMultipartUploadInternal",
                            reinterpret_cast<void*>(&jni_flushMultipartUpload), future, buffer,
                            nullptr);
        }
        addNativeMethod("directUpload", reinterpret_cast<void*>(&jni_directUpload), future, buffer,
                        buffer, nullptr);
        addNativeMethod("flushInternal", reinterpret_cast<void*>(&jni_flush), future, buffer,
                        nullptr);
        addNativeMethod("finalizeInternal", reinterpret_cast<void*>(&jni_finalize), future, buffer,
                        nullptr);
        addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
        return registerNativeMethods(env);
    }

    static jobject JNICALL jni_write(JNIEnv* env, jobject self, jobject request, jobject data) {
        return run(env, self, request, data, WriterStep::kWrite, WriterTable::kCommon);
    }
    static jobject JNICALL jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                          jobject data) {
        return run(env, self, request, data, WriterStep::kWrite, WriterTable::kWriteCache);
    }
    static jobject JNICALL jni_flushMultipartUpload(JNIEnv* env, jobject self, jobject request) {
        return run(env, self, request, nullptr, WriterStep::kFlushMultipartUpload,
                   WriterTable::kCommon);
    }
    static jobject JNICALL jni_directUpload(JNIEnv* env, jobject self, jobject request,
                                            jobject data) {
        return run(env, self, request, data, WriterStep::kDirectUpload, M::kDirectUploadTable);
    }
    static jobject JNICALL jni_flush(JNIEnv* env, jobject self, jobject request) {
        return run(env, self, request, nullptr, WriterStep::kFlush, WriterTable::kCommon);
    }
    static jobject JNICALL jni_finalize(JNIEnv* env, jobject self, jobject request) {
        return run(env, self, request, nullptr, WriterStep::kFinalize, WriterTable::kCommon);
    }
    static void JNICALL jni_destroy(JNIEnv* env, jobject self) {
        streamWriterDestroy(env, self, M::kMode);
    }

  private:
    static jobject run(JNIEnv* env, jobject self, jobject request, jobject data, WriterStep step,
                       WriterTable table) {
        return streamWriterNative(env, self, request, data, step, table, M::kMode);
    }
};

// The native writer object of a mode's Java writer.
template <typename M>
class StreamWriterModeObject : public HalvexStreamWriterObject {
  public:
    StreamWriterModeObject()
        : HalvexStreamWriterObject(StreamWriterClass<M>::theClass(nullptr), &M::makeBackend) {}

    // A new object entered in the writer registry (empty without a binding main object).
    static std::shared_ptr<HalvexStreamWriterObject> createWriter() {
        auto object = std::make_shared<StreamWriterModeObject>();
        return HalvexStreamWriterObject::enter(object) ? object : nullptr;
    }
    static void removeWriter(int64_t id) { HalvexStreamWriterObject::removeWriter(id); }
};

}  // namespace kestrun::jni
