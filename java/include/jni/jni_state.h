#pragma once

// The JNI state of one Java virtual machine and the environment of each native thread.
//
// One `JniState` (around a `JniStateImpl`) is installed process-wide with `setGlobalJniState`;
// from then on any thread asks `checkAndGetJniEnv` for its `JNIEnv*`. A thread the virtual
// machine already knows (a Java thread inside a native method) gets its own environment and is
// never detached by the library; a library thread is attached on its first request and detached
// when it ends. Each thread's record shares ownership of the state it came from, so a thread that
// outlives the state never touches a freed one. Nothing here throws; a null environment is the
// failure of the request in hand.

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>

class JavaTypeRegistry;
class JavaClass;

class JniStateImpl : public std::enable_shared_from_this<JniStateImpl> {
  public:
    explicit JniStateImpl(JavaVM* vm);
    ~JniStateImpl();

    // The calling thread's environment, attaching the thread when needed (as a daemon thread when
    // `daemon`); null with a warning when there is no virtual machine or no environment could be
    // had.
    JNIEnv* checkAndGetEnv(bool daemon);
    JNIEnv* getEnvForCurrentThread(bool daemon);
    // GetEnv on the given machine; never attaches.
    static JNIEnv* getEnvForCurrentThread(JavaVM* vm);

    JNIEnv* attachCurrentThread(const char* threadName);
    JNIEnv* attachCurrentThreadAsDaemon(const char* threadName);
    bool detatchCurrentThread();

    void addClass(const std::shared_ptr<JavaClass>& cls);
    std::shared_ptr<JavaTypeRegistry> typeRegistry() const;
    // Forgets the machine and the registry (without deleting references: the machine may be gone).
    void destroy();

    JavaVM* javaVm() const { return vm.load(); }
    int64_t envCount() const { return envCounter.load(); }

    // Whether the calling thread holds a record of this state that attached it.
    bool currentThreadAttachedByLibrary() const;

  private:
    friend class JniEnvState;
    std::atomic<JavaVM*> vm;
    std::atomic<int64_t> envCounter;
    std::shared_ptr<JavaTypeRegistry> registry;
};

class JniState : public std::enable_shared_from_this<JniState> {
  public:
    explicit JniState(std::shared_ptr<JniStateImpl> impl) : impl(std::move(impl)) {}
    virtual ~JniState() = default;

    // Makes sure the calling thread has an environment, then fills the type registry (primitive
    // types and builtin classes). False when the registry's start-up threw.
    virtual bool prepareAfterInited(JNIEnv* env);
    void destroy();

    std::shared_ptr<JniStateImpl> impl;
};

void setGlobalJniState(const std::shared_ptr<JniState>& state);
std::shared_ptr<JniState> getGlobalJniState();
// `env` itself when not null; otherwise the calling thread's environment from the global state
// (attached as a daemon thread when needed); null when there is no state or no machine.
JNIEnv* checkAndGetJniEnv(JNIEnv* env);
// As above with null, but a thread that has to be attached becomes an ordinary thread.
JNIEnv* checkAndGetUserEnv();
// The registry of the global state; empty when no state is installed.
std::shared_ptr<JavaTypeRegistry> getTypeRegistry();
