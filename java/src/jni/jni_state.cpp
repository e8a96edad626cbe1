/*
 * Tracks the Java VM and gives each thread a JNI environment. A process-wide JniState, guarded by
 * a mutex, holds an impl with the VM, a count of live thread records and the type registry. A
 * thread's first request creates a record in a thread-local slot that caches the environment and
 * attaches the thread if needed. The record detaches the thread when the thread ends, but only if
 * it did the attaching. destroy clears the VM and the registry.
 */
#include "java/include/jni/jni_state.h"

#include <exception>
#include <mutex>

#include "common/kestrun_log_message.h"
#include "java/include/jni/java_type_registry.h"

// The per-thread record. It shares ownership of the state that made it, so its end (at thread
// exit) can always read the state's machine and counter.
class JniEnvState {
  public:
    explicit JniEnvState(std::shared_ptr<JniStateImpl> owner) : owner(std::move(owner)) {}
    ~JniEnvState();
    void initEnv(JavaVM* vm, bool daemon);

    std::shared_ptr<JniStateImpl> owner;
    JNIEnv* _env = nullptr;
    // Set only when initEnv attached the thread. A thread that was already attached keeps it
    // false, so destroying the record leaves the thread attached.
    bool attached = false;
};

namespace {

// The thread's record; destroyed, and so detached when the library attached it, when the thread
// ends (for every thread that stored one, whoever created the thread).
struct ThreadSlot {
    std::unique_ptr<JniEnvState> record;
};
thread_local ThreadSlot threadLocalEnv;

std::mutex gStateMutex;
std::shared_ptr<JniState> gJniState;

std::shared_ptr<JniStateImpl> globalImpl() {
    std::lock_guard<std::mutex> lock(gStateMutex);
    return gJniState ? gJniState->impl : nullptr;
}

}  // namespace

JniEnvState::~JniEnvState() {
    KVLOG(99) << "Entering JniEnvState ~JniEnvState(), env counter = " << owner->envCounter.load();
    if (_env != nullptr && attached && owner->vm.load() != nullptr) {
        KLOG(INFO) << "JniEnvState destroyed, env counter = " << owner->envCounter.load();
        owner->detatchCurrentThread();
    }
    // Decremented for every record, attached or not, matching the increment made when the record
    // was created.
    owner->envCounter.fetch_sub(1);
}

void JniEnvState::initEnv(JavaVM* vm, bool daemon) {
    if (vm == nullptr) {
        KLOG(WARNING) << "No Java VM yet, can't get JNI env";
        return;
    }
    void* env = nullptr;
    // JNI_EDETACHED means attach now, as a daemon when asked, which the JVM does not wait for at
    // shutdown. JNI_EVERSION means no environment, and otherwise the pointer GetEnv filled in is
    // kept.
    jint rc = vm->GetEnv(&env, JNI_VERSION_1_8);
    if (rc == JNI_EDETACHED) {
        void* attachedEnv = nullptr;
        jint ret = daemon ? vm->AttachCurrentThreadAsDaemon(&attachedEnv, nullptr)
                          : vm->AttachCurrentThread(&attachedEnv, nullptr);
        if (ret != JNI_OK) {
            _env = nullptr;
            KLOG(WARNING) << "Attaching current thread failed, with ret = " << ret;
        } else {
            _env = static_cast<JNIEnv*>(attachedEnv);
            attached = true;
            KVLOG(99) << "Attached current thread";
        }
    } else if (rc == JNI_EVERSION) {
        _env = nullptr;
        KLOG(WARNING) << "GetEnv call failed, the version not supported";
    } else {
        _env = static_cast<JNIEnv*>(env);
    }
}

JniStateImpl::JniStateImpl(JavaVM* vm)
    : vm(vm), envCounter(0), registry(std::make_shared<JavaTypeRegistry>()) {}

JniStateImpl::~JniStateImpl() = default;

JNIEnv* JniStateImpl::checkAndGetEnv(bool daemon) {
    if (vm.load() == nullptr) {
        KLOG(WARNING) << "No JVM is available now. It's already shutdown or not initialized yet?";
        return nullptr;
    }
    return getEnvForCurrentThread(daemon);
}

// A cached environment is returned first. A thread without a record gets one built against this
// impl and stored before use, so even a failed attach leaves a record. A record without an
// environment retries initEnv with its own owner's VM, which may belong to a different impl.
JNIEnv* JniStateImpl::getEnvForCurrentThread(bool daemon) {
    JniEnvState* record = threadLocalEnv.record.get();
    if (record != nullptr && record->_env != nullptr) {
        return record->_env;
    }
    if (record == nullptr) {
        int64_t count = envCounter.fetch_add(1) + 1;
        KVLOG(99)
            << "JniEnvState isn't available in the thread local, now create one, env counter = "
            << count;
        auto fresh = std::make_unique<JniEnvState>(shared_from_this());
        fresh->initEnv(vm.load(), daemon);
        threadLocalEnv.record = std::move(fresh);
        record = threadLocalEnv.record.get();
        if (record->_env != nullptr) {
            return record->_env;
        }
    }
    KLOG(WARNING) << "JniEnvState.GetEnv(): _env is null, will initEnv() again";
    record->initEnv(record->owner->vm.load(), daemon);
    return record->_env;
}

// Only queries: the thread is neither attached nor recorded, so a detached thread gets null.
JNIEnv* JniStateImpl::getEnvForCurrentThread(JavaVM* vm) {
    if (vm == nullptr) {
        return nullptr;
    }
    void* env = nullptr;
    jint rc = vm->GetEnv(&env, JNI_VERSION_1_8);
    if (rc != JNI_OK) {
        KLOG(WARNING) << "JVM GetEnv call failed, with ret = " << rc;
        return nullptr;
    }
    return static_cast<JNIEnv*>(env);
}

// The attachment is not stored in the thread slot, so it is not detached when the thread ends and
// currentThreadAttachedByLibrary does not report it.
JNIEnv* JniStateImpl::attachCurrentThread(const char* threadName) {
    JavaVM* machine = vm.load();
    if (machine == nullptr) {
        KLOG(WARNING) << "No Java VM yet, can't get JNI env";
        return nullptr;
    }
    // The name field of JavaVMAttachArgs is a non-const char pointer, hence the cast.
    JavaVMAttachArgs args{JNI_VERSION_1_8, const_cast<char*>(threadName), nullptr};
    void* env = nullptr;
    if (machine->AttachCurrentThread(&env, &args) != JNI_OK) {
        KLOG(WARNING) << "AttachCurrentThread call failed";
        return nullptr;
    }
    return static_cast<JNIEnv*>(env);
}

JNIEnv* JniStateImpl::attachCurrentThreadAsDaemon(const char* threadName) {
    JavaVM* machine = vm.load();
    if (machine == nullptr) {
        KLOG(WARNING) << "No Java VM yet, can't get JNI env";
        return nullptr;
    }
    JavaVMAttachArgs args{JNI_VERSION_1_8, const_cast<char*>(threadName), nullptr};
    void* env = nullptr;
    jint ret = machine->AttachCurrentThreadAsDaemon(&env, &args);
    if (ret != JNI_OK) {
        KLOG(WARNING) << "AttachCurrentThreadAsDaemon call failed with ret = " << ret;
        return nullptr;
    }
    return static_cast<JNIEnv*>(env);
}

bool JniStateImpl::detatchCurrentThread() {
    JavaVM* machine = vm.load();
    if (machine == nullptr) {
        KLOG(WARNING) << "No Java VM yet, can't get JNI env";
        return false;
    }
    jint ret = machine->DetachCurrentThread();
    if (ret != JNI_OK) {
        KLOG(WARNING) << "DetachCurrentThread call failed with ret = " << ret;
        return false;
    }
    return true;
}

bool JniStateImpl::currentThreadAttachedByLibrary() const {
    JniEnvState* record = threadLocalEnv.record.get();
    // A record made by another impl doesn't count, even when it attached the thread.
    return record != nullptr && record->owner.get() == this && record->attached;
}

void JniStateImpl::addClass(const std::shared_ptr<JavaClass>& cls) {
    auto reg = typeRegistry();
    if (reg) {
        reg->addClass(cls);
    }
}

std::shared_ptr<JavaTypeRegistry> JniStateImpl::typeRegistry() const {
    // The atomic load pairs with the atomic store in destroy, so a reader holding the returned
    // copy keeps the registry alive while it is reset.
    return std::atomic_load(&registry);
}

void JniStateImpl::destroy() {
    // The VM is cleared first so that new environment requests fail before the registry is torn
    // down.
    vm.store(nullptr);
    auto reg = typeRegistry();
    if (reg) {
        reg->destroy(nullptr);
    }
    std::atomic_store(&registry, std::shared_ptr<JavaTypeRegistry>());
}

bool JniState::prepareAfterInited(JNIEnv* env) {
    KVLOG(99) << "JniState::prepareAfterInited() getting called";
    try {
        if (env == nullptr) {
            // With no env given, the calling thread is attached as a daemon first; the returned
            // pointer is not needed here.
            impl->checkAndGetEnv(true);
        }
        auto reg = impl->typeRegistry();
        if (reg) {
            reg->init();
        }
    } catch (const std::exception& e) {
        KLOG(WARNING) << "JniState::prepareAfterInited() failed due to: " << e.what();
        return false;
    }
    return true;
}

void JniState::destroy() {
    if (impl) {
        impl->destroy();
    }
}

void setGlobalJniState(const std::shared_ptr<JniState>& state) {
    std::lock_guard<std::mutex> lock(gStateMutex);
    KVLOG(99) << "It's going to set global JniState with jniState = "
              << static_cast<const void*>(state.get());
    KVLOG(99) << "The current gJniState = " << static_cast<const void*>(gJniState.get());
    gJniState = state;
}

std::shared_ptr<JniState> getGlobalJniState() {
    std::lock_guard<std::mutex> lock(gStateMutex);
    return gJniState;
}

JNIEnv* checkAndGetJniEnv(JNIEnv* env) {
    if (env != nullptr) {
        return env;
    }
    // The common path: the thread already has its environment from a live state.
    JniEnvState* record = threadLocalEnv.record.get();
    // This path takes no lock: a cached environment is used only while its owner's javaVm() is
    // non-null. Otherwise the global impl is fetched under the mutex and asked for a daemon
    // attach.
    if (record != nullptr && record->_env != nullptr && record->owner->javaVm() != nullptr) {
        return record->_env;
    }
    auto impl = globalImpl();
    if (!impl) {
        KLOG(WARNING) << "No JVM is available now. It's already shutdown or not initialized yet?";
        return nullptr;
    }
    return impl->checkAndGetEnv(true);
}

JNIEnv* checkAndGetUserEnv() {
    auto impl = globalImpl();
    if (!impl) {
        KLOG(WARNING) << "No JVM is available now. It's already shutdown or not initialized yet?";
        return nullptr;
    }
    // The non-daemon attach applies only when the thread has no cached environment; an existing
    // record's environment is returned as it is.
    return impl->checkAndGetEnv(false);
}

std::shared_ptr<JavaTypeRegistry> getTypeRegistry() {
    auto impl = globalImpl();
    return impl ? impl->typeRegistry() : nullptr;
}
