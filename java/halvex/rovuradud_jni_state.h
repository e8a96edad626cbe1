#pragma once

// The binding's JNI state. Each Java-facing class records, from the static initialiser of its
// unit, a function that binds it; preparing the state (once the virtual machine is usable) runs
// them all in order. `bindJavaClass` is the one-time binding behind every class's `theClass`.

#include <jni.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "java/include/jni/jni_state.h"
#include "java/include/jni/jvm_owner.h"

using JniRegistrationFunc = std::function<void(JNIEnv*)>;
using JniRegistrationFuncList = std::vector<JniRegistrationFunc>;
using JniRegistrationFuncMap = std::unordered_map<std::string, JniRegistrationFunc>;

class RovuradudJniState : public JniState {
  public:
    using JniState::JniState;
    // Runs the builtin preparation, then every registration function in order. False (with a
    // warning) when one threw; classes bound before it stay bound.
    bool prepareAfterInited(JNIEnv* env) override;

    template <typename T>
    static int registerJniClassForInit() {
        addJniRegistrationFunc([](JNIEnv* env) { T::theClass(env); });
        return 0;
    }
    static void addJniRegistrationFunc(const JniRegistrationFunc& func);
    // Keeps the function already there when the name is present.
    static void addOptionalJniRegistrationFuncMap(const std::string& name,
                                                  const JniRegistrationFunc& func);
    static std::shared_ptr<JniRegistrationFuncList> getJniRegistrationFuncList();
    static std::shared_ptr<JniRegistrationFuncMap> getOptionalJniRegistrationFuncMap();
};

// Binds class T once per process: creates its description, runs its `init` and adds it to the
// type registry of the process-wide state. A failed `init` throws "Init Java class failed" and
// leaves T unbound, so the next call tries again. Concurrent first callers wait for one binding.
template <typename T>
std::shared_ptr<T>& bindJavaClass(JNIEnv* env) {
    static std::shared_ptr<T> instance;
    static std::atomic<bool> bound{false};
    static std::mutex binding;
    if (bound.load(std::memory_order_acquire)) {
        return instance;
    }
    std::lock_guard<std::mutex> lock(binding);
    if (bound.load(std::memory_order_relaxed)) {
        return instance;
    }
    std::shared_ptr<JniState> state = getGlobalJniState();
    if (env == nullptr && state && state->impl) {
        env = state->impl->checkAndGetEnv(true);
    }
    auto cls = std::make_shared<T>();
    if (env == nullptr || !cls->init(env)) {
        throw std::runtime_error("Init Java class failed");
    }
    if (state && state->impl) {
        state->impl->addClass(cls);
    }
    instance = cls;
    bound.store(true, std::memory_order_release);
    return instance;
}

// Builds the binding's JNI state over the virtual machine that loaded the library.
class RovuradudJniStateOwner : public JniStateOwner {
  public:
    explicit RovuradudJniStateOwner(std::shared_ptr<JvmOwner> owner);

    // Empty (with the warning "Initializing jvm owner failed") when the owner cannot start.
    static std::shared_ptr<RovuradudJniStateOwner> createWithExistingJvm(JavaVM* vm);
    static std::shared_ptr<RovuradudJniStateOwner> createWithExistingJvmAndJniState(
        JavaVM* vm, const std::shared_ptr<JniState>& existing);
    bool createJniState();
    // The new state shares the existing state's environments and type registry.
    bool createJniStateWith(const std::shared_ptr<JniState>& existing);
};
