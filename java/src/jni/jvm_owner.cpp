/*
 * Loads a JVM shared library found in a Java home, starts a VM through its JNI_CreateJavaVM entry
 * point, and wraps that VM in a holder of JNI state. JvmOwnerWithNewJvm needs init() before
 * create(): init picks the library path from the home's entries, create links that library and
 * fills vm, and destroy tears the VM down. createWith runs init and then create on any JvmOwner
 * and, only if both succeed, builds a JniStateOwner whose JniState is made from the owner's vm.
 * JniStateOwner::destroy destroys the VM first and the JniState after it.
 */
#include "java/include/jni/jvm_owner.h"

#include <cstring>

#include "common/dso_util.h"
#include "common/kestrun_log_message.h"
#include "java/include/jni/jni_state.h"

// The option pointers in args point into the strings held in copies. They stay valid only while
// this JvmOptions lives and until the next call, which clears both vectors. Null entries are
// logged as <null> and skipped.
void JvmOptions::initJavaVmArgs(JavaVMInitArgs& args) {
    // With ignoreUnrecognized false, VM creation fails on an unknown option instead of skipping
    // it.
    args.version = JNI_VERSION_1_8;
    args.ignoreUnrecognized = JNI_FALSE;
    copies.clear();
    vmOptions.clear();
    if (options) {
        for (const auto& option : *options) {
            KLOG(INFO) << "Using jvm option:" << (option ? option->c_str() : "<null>");
            if (option) {
                copies.push_back(*option);
            }
        }
    }
    // vmOptions is filled only after copies is complete, because pushing into copies can move its
    // strings and would leave earlier data() pointers dangling.
    for (auto& copy : copies) {
        vmOptions.push_back(JavaVMOption{copy.data(), nullptr});
    }
    args.nOptions = static_cast<jint>(vmOptions.size());
    // Two non-null entries give nOptions 2; with no options at all, nOptions is 0 and the array
    // pointer is null.
    args.options = vmOptions.empty() ? nullptr : vmOptions.data();
}

JvmOwnerWithNewJvm::JvmOwnerWithNewJvm(std::shared_ptr<JavaOptions> options)
    : impl(std::make_shared<Impl>()) {
    impl->options = std::move(options);
}

// Passes null to JavaUtil::home when no javaHome is set. It fails when no home is found or the
// home lists no VM entries.
bool JvmOwnerWithNewJvm::init() {
    const auto& options = impl->options;
    const char* homeArg = options && options->javaHome ? options->javaHome->c_str() : nullptr;
    impl->home = JavaUtil::home(homeArg);
    if (!impl->home) {
        KLOG(WARNING) << "Finding Java home failed";
        return false;
    }
    if (impl->home->entries.empty()) {
        KLOG(WARNING) << "Failed to find any VM in Java Home " << impl->home->homePath;
        return false;
    }
    // An empty jvmName counts as unset. A non-empty one must equal an entry's name exactly, and a
    // miss is a failure, not a fallback to the default.
    if (options && options->jvmName && !options->jvmName->empty()) {
        for (const auto& entry : impl->home->entries) {
            if (entry.name && *entry.name == *options->jvmName) {
                // libraryPath borrows c_str() from a string owned by impl->home, so it stays valid
                // only while that home is kept.
                impl->libraryPath = entry.libraryPath.c_str();
                KLOG(INFO) << "Using specific JVM in " << impl->libraryPath;
                return true;
            }
        }
        KLOG(WARNING) << "Invalid JVM name specified " << *options->jvmName;
        return false;
    }
    // With no name given, the first listed entry is the default.
    impl->libraryPath = impl->home->entries.front().libraryPath.c_str();
    KLOG(INFO) << "Using default JVM in " << impl->libraryPath;
    return true;
}

// Each failing step only logs and leaves impl->vm untouched. Success is decided solely by impl->vm
// being non-null, and only then is it copied into the public vm field.
bool JvmOwnerWithNewJvm::create() {
    using CreateFn = jint (*)(JavaVM**, void**, void*);
    if (!DsoUtil::dsoInit()) {
        KLOG(WARNING) << "Cannot initialize the dynamic library loader";
    } else if (impl->libraryPath == nullptr) {
        KLOG(WARNING) << "Cannot dynamically link to <null>";
    } else {
        void* handle = DsoUtil::dsoLink(impl->libraryPath);
        if (handle == nullptr) {
            KLOG(WARNING) << "Cannot dynamically link to " << impl->libraryPath;
            const char* err = DsoUtil::dsoError();
            KLOG(WARNING) << (err != nullptr ? err : "<null>");
        } else {
            KLOG(INFO) << "JVM library loaded:" << impl->libraryPath;
            auto fn = reinterpret_cast<CreateFn>(DsoUtil::dsoSymbol(handle, "JNI_CreateJavaVM"));
            if (fn == nullptr) {
                KLOG(WARNING) << "Cannot find JVM library entry point";
            } else {
                KLOG(INFO) << "JVM library entry point found " << 1;
                JavaVMInitArgs args{};
                // When no JvmOptions are supplied, an empty set is used, which yields args with
                // zero options.
                auto jvmOptions = impl->options && impl->options->jvmOptions
                                      ? impl->options->jvmOptions
                                      : std::make_shared<JvmOptions>();
                jvmOptions->initJavaVmArgs(args);
                void* env = nullptr;
                // A negative return means failure; impl->vm is reset so the check below reports
                // it.
                if (fn(&impl->vm, &env, &args) < 0) {
                    KLOG(WARNING) << "Failed to create Java VM";
                    impl->vm = nullptr;
                } else {
                    impl->env = static_cast<JNIEnv*>(env);
                }
            }
        }
    }
    if (impl->vm == nullptr) {
        return false;
    }
    vm = impl->vm;
    return true;
}

// Returns early when no VM exists. Both impl->vm and vm are cleared, so a second call does
// nothing.
void JvmOwnerWithNewJvm::destroy() {
    if (impl->vm == nullptr) {
        return;
    }
    KLOG(INFO) << "Destroying Java VM";
    impl->vm->DestroyJavaVM();
    KLOG(INFO) << "Destroyed Java VM";
    impl->vm = nullptr;
    vm = nullptr;
}

JniStateOwner::JniStateOwner(std::shared_ptr<JvmOwner> owner) : impl(std::make_shared<Impl>()) {
    impl->jvmOwner = std::move(owner);
}

namespace {

// create runs only if init succeeded. Either failure returns null after one warning, and the
// result of createJniState is not checked.
std::shared_ptr<JniStateOwner> createWith(std::shared_ptr<JvmOwner> owner) {
    if (!owner->init() || !owner->create()) {
        KLOG(WARNING) << "Initializing jvm owner failed";
        return nullptr;
    }
    auto stateOwner = std::make_shared<JniStateOwner>(std::move(owner));
    stateOwner->createJniState();
    return stateOwner;
}

}  // namespace

std::shared_ptr<JniStateOwner> JniStateOwner::createWithExistingJvm(JavaVM* vm) {
    return createWith(std::make_shared<JvmOwnerWithExistingJvm>(vm));
}

std::shared_ptr<JniStateOwner> JniStateOwner::createWithNewJvm(
    std::shared_ptr<JavaOptions> options) {
    return createWith(std::make_shared<JvmOwnerWithNewJvm>(std::move(options)));
}

// The JniState is built on the VM pointer held in the owner's vm field, which create sets.
bool JniStateOwner::createJniState() {
    auto stateImpl = std::make_shared<JniStateImpl>(impl->jvmOwner->vm);
    impl->jniState = std::make_shared<JniState>(stateImpl);
    return true;
}

std::shared_ptr<JniState> JniStateOwner::getJniState() const { return impl->jniState; }
std::shared_ptr<JvmOwner> JniStateOwner::getJvmOwner() const { return impl->jvmOwner; }

// The VM is destroyed before the JniState built on it.
void JniStateOwner::destroy() {
    if (impl->jvmOwner) {
        impl->jvmOwner->destroy();
    }
    if (impl->jniState) {
        impl->jniState->destroy();
    }
}
