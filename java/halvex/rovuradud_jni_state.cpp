/*
 * Extends JniState so that, once the state is ready, every registration function added earlier
 * runs with the JNI env. The list and the optional map are process-wide function-local statics
 * guarded by one mutex. RovuradudJniStateOwner wraps a running VM in a JvmOwnerWithExistingJvm,
 * then builds a RovuradudJniState either on a new JniStateImpl or on an existing state's impl.
 */
#include "java/halvex/rovuradud_jni_state.h"

#include <exception>

#include "common/kestrun_log_message.h"
#include "common/startup_report.h"

namespace {
// As a function-local static, the mutex is built on first use, so registrations made during static
// initialization in other files can use it.
std::mutex& registrationMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

bool RovuradudJniState::prepareAfterInited(JNIEnv* env) {
    reportStartupEvent(__FILE__, __LINE__, 0,
                       "RovuradudJniState::prepareAfterInited() getting called");
    // A null env is replaced only when impl exists; otherwise the null is passed on unchanged.
    if (env == nullptr && impl) {
        env = impl->checkAndGetEnv(true);
    }
    // The base preparation runs before any registration function.
    JniState::prepareAfterInited(env);
    try {
        JniRegistrationFuncList functions;
        {
            // A copy: a registration function may itself register (the list only grows).
            std::lock_guard<std::mutex> lock(registrationMutex());
            functions = *getJniRegistrationFuncList();
        }
        for (const auto& func : functions) {
            // The functions run without the lock held, so a function that registers more does not
            // deadlock on the non-recursive mutex; functions added during this loop are not in the
            // copy.
            func(env);
        }
    } catch (const std::exception& e) {
        reportStartupEvent(
            __FILE__, __LINE__, 1,
            std::string("RovuradudJniState::prepareAfterInited() failed due to: ") + e.what());
        return false;
    }
    return true;
}

void RovuradudJniState::addJniRegistrationFunc(const JniRegistrationFunc& func) {
    auto list = getJniRegistrationFuncList();
    std::lock_guard<std::mutex> lock(registrationMutex());
    list->push_back(func);
}

void RovuradudJniState::addOptionalJniRegistrationFuncMap(const std::string& name,
                                                          const JniRegistrationFunc& func) {
    auto map = getOptionalJniRegistrationFuncMap();
    std::lock_guard<std::mutex> lock(registrationMutex());
    // emplace keeps the first function given for a name, so a later duplicate name is ignored.
    map->emplace(name, func);
}

std::shared_ptr<JniRegistrationFuncList> RovuradudJniState::getJniRegistrationFuncList() {
    // Each call returns the same shared list.
    static auto list = std::make_shared<JniRegistrationFuncList>();
    return list;
}

std::shared_ptr<JniRegistrationFuncMap> RovuradudJniState::getOptionalJniRegistrationFuncMap() {
    static auto map = std::make_shared<JniRegistrationFuncMap>();
    return map;
}

RovuradudJniStateOwner::RovuradudJniStateOwner(std::shared_ptr<JvmOwner> owner)
    : JniStateOwner(std::move(owner)) {}

namespace {
std::shared_ptr<JvmOwner> startOwner(JavaVM* vm) {
    auto jvmOwner = std::make_shared<JvmOwnerWithExistingJvm>(vm);
    // Both init and create must succeed, or no owner is produced.
    if (!jvmOwner->init() || !jvmOwner->create()) {
        KLOG(WARNING) << "Initializing jvm owner failed";
        return nullptr;
    }
    return jvmOwner;
}
}  // namespace

std::shared_ptr<RovuradudJniStateOwner> RovuradudJniStateOwner::createWithExistingJvm(JavaVM* vm) {
    auto jvmOwner = startOwner(vm);
    if (!jvmOwner) {
        return nullptr;
    }
    auto owner = std::make_shared<RovuradudJniStateOwner>(jvmOwner);
    // The result of createJniState is not checked.
    owner->createJniState();
    return owner;
}

std::shared_ptr<RovuradudJniStateOwner> RovuradudJniStateOwner::createWithExistingJvmAndJniState(
    JavaVM* vm, const std::shared_ptr<JniState>& existing) {
    auto jvmOwner = startOwner(vm);
    if (!jvmOwner) {
        return nullptr;
    }
    auto owner = std::make_shared<RovuradudJniStateOwner>(jvmOwner);
    owner->createJniStateWith(existing);
    return owner;
}

bool RovuradudJniStateOwner::createJniState() {
    auto impl = std::make_shared<JniStateImpl>(this->impl->jvmOwner->vm);
    this->impl->jniState = std::make_shared<RovuradudJniState>(impl);
    return true;
}

bool RovuradudJniStateOwner::createJniStateWith(const std::shared_ptr<JniState>& existing) {
    // The new state shares the impl of the existing one, so `existing` must not be null.
    this->impl->jniState = std::make_shared<RovuradudJniState>(existing->impl);
    return true;
}
