/*
 * Binds the native methods of the Java class com/quessaro/halvex/HalvexNative to C++ functions,
 * and queues that class for registration while static objects are initialized. Each native method
 * catches std::exception, logs a warning and answers null or nothing, so those failures never
 * reach Java. The methods reach shared state through the global gRovuradudMainPtr.
 * checkRovuradudState reports its exit code, and setOption and loadConfig follow it to the client
 * options, doing nothing when any link of that chain is missing.
 */
#include "java/halvex/halvex_native_class.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "common/secret_mask.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/halvex/rovuradud_main.h"
#include "java/include/java_string.h"

namespace {

// The value exists only so the registration call runs while statics are initialized.
[[maybe_unused]] const int kRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexNativeClass>();

// The client options of the published main object's runtime, or null.
std::shared_ptr<LibclientOptions> bindingOptions() {
    // A local copy holds the main object for the rest of the lookup.
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    std::shared_ptr<LibclientMain> runtime = main ? main->getLibclientMain() : nullptr;
    return runtime ? runtime->getLibclientOptions() : nullptr;
}

const char* textOr(const StringPtr& text, const char* missing) {
    return text ? text->c_str() : missing;
}

}  // namespace

HalvexNativeClass::HalvexNativeClass() : NativeClass("com/quessaro/halvex/HalvexNative") {}

std::shared_ptr<HalvexNativeClass>& HalvexNativeClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexNativeClass>(env);
}

// If the base class fails to initialize, no method is added and init answers false.
bool HalvexNativeClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    // Each addNativeMethod lists the Java return type, then the parameter types, ended by nullptr;
    // str is used for String.
    const char* str = "java/lang/String";
    addNativeMethod("checkRovuradudState", reinterpret_cast<void*>(&jni_checkRovuradudState), str,
                    nullptr);
    addNativeMethod("getLogName", reinterpret_cast<void*>(&jni_getLogName), str, nullptr);
    addNativeMethod("setOption", reinterpret_cast<void*>(&jni_setOption), "V", str, str, nullptr);
    addNativeMethod("loadConfig", reinterpret_cast<void*>(&jni_loadConfig), "V", str, nullptr);
    addNativeMethod("setConfDir", reinterpret_cast<void*>(&jni_setConfDir), "V", str, nullptr);
    addNativeMethod("initNative", reinterpret_cast<void*>(&jni_initNative), "V", nullptr);
    addNativeMethod("initNativeClass", reinterpret_cast<void*>(&jni_initNativeClass), "V", str,
                    nullptr);
    // The result of registering the methods becomes the result of init.
    return registerNativeMethods(env);
}

jstring JNICALL HalvexNativeClass::jni_checkRovuradudState(JNIEnv* env, jobject) {
    try {
        std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
        std::string text;
        if (!main) {
            text = "RovUradudMain is not successfully inited! gRovuradudMainPtr is empty!";
        } else if (main->getExitCode() == 0) {
            // An exit code of 0 answers null, meaning a healthy state; any other answer is the
            // text of a failure.
            return nullptr;
        } else {
            text = "RovUradudMain is not successfully inited! exit code is " +
                   std::to_string(main->getExitCode());
        }
        return JavaString::toJava(std::make_shared<std::string>(text), env);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "checkRovuradudState failed: " << e.what();
        return nullptr;
    }
}

jstring JNICALL HalvexNativeClass::jni_getLogName(JNIEnv* env, jobject) {
    try {
        StringPtr name;
        // With no process logging the answer is an empty string, not null.
        if (KestrunLogging* logging = KestrunLogging::_instance) {
            name = logging->getLogName();
        } else {
            KLOG(WARNING) << "getLogName: no process logging";
        }
        return JavaString::toJava(name ? name : std::make_shared<std::string>(), env);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "getLogName failed: " << e.what();
        return nullptr;
    }
}

void JNICALL HalvexNativeClass::jni_setOption(JNIEnv* env, jobject, jstring key, jstring value) {
    try {
        StringPtr k = key ? JavaString::fromJava(key, env) : nullptr;
        StringPtr v = value ? JavaString::fromJava(value, env) : nullptr;
        // The value is masked against its key before it is logged; a null key is masked as an
        // empty key, and a null value is shown as "<null>".
        std::string shown = v ? maskConfigValue(k ? *k : std::string(), *v) : "<null>";
        KLOG(INFO) << "jni_setOption " << textOr(k, "<null>") << ":" << shown;
        // Only _metadataCacheEnable has an effect; every other key is logged and then ignored.
        if (!k || *k != "_metadataCacheEnable") {
            return;
        }
        if (!v) {
            KLOG(WARNING) << "jni_setOption: no value for _metadataCacheEnable";
            return;
        }
        // strtol parses in base 10, so text that is not a number gives 0 and disables the cache:
        // "1" enables it, while "0x1" parses as 0 and disables it.
        auto number = static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 10));
        std::shared_ptr<LibclientOptions> options = bindingOptions();
        if (!options) {
            KLOG(WARNING) << "jni_setOption: no client runtime";
            return;
        }
        options->set(&LibclientSettings::metaCacheEnable, number != 0);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "setOption failed: " << e.what();
    }
}

void JNICALL HalvexNativeClass::jni_loadConfig(JNIEnv* env, jobject, jstring text) {
    try {
        if (text == nullptr) {
            return;
        }
        StringPtr conf = JavaString::fromJava(text, env);
        if (!conf) {
            return;
        }
        // The text is logged only at verbosity above 98.
        if (FLAGS_v > 98) {
            // The whole text is hidden when it names a secret; URL user info is always hidden.
            KLOG(INFO) << "Received external config " << maskConfigValue(*conf, *conf);
        }
        std::shared_ptr<LibclientOptions> options = bindingOptions();
        if (!options) {
            KLOG(WARNING) << "loadConfig: no client runtime";
            return;
        }
        options->loadExternalConf(*conf);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "loadConfig failed: " << e.what();
    }
}

// The configuration directory is accepted and ignored.
void JNICALL HalvexNativeClass::jni_setConfDir(JNIEnv*, jobject, jstring) {}

void JNICALL HalvexNativeClass::jni_initNative(JNIEnv*, jobject self) {
    try {
        if (self == nullptr) {
            KLOG(WARNING) << "Failed to initialize halvex native, given Java object as null";
            return;
        }
        // The client main comes from getInstance with empty arguments and no virtual machine, and
        // is then run.
        auto arguments = std::make_shared<KestrunArguments>(0, nullptr, nullptr);
        LibclientMain::getInstance(arguments)->run();
    } catch (const std::exception& e) {
        KLOG(WARNING) << "initNative failed: " << e.what();
    }
}

void JNICALL HalvexNativeClass::jni_initNativeClass(JNIEnv* env, jobject, jstring name) {
    try {
        if (name == nullptr) {
            return;
        }
        StringPtr text = JavaString::fromJava(name, env);
        // The name is looked up among the optional registration functions; a name that is unknown
        // or fails to convert does nothing.
        auto map = RovuradudJniState::getOptionalJniRegistrationFuncMap();
        auto it = text ? map->find(*text) : map->end();
        if (it != map->end()) {
            it->second(env);
        }
    } catch (const std::exception& e) {
        KLOG(WARNING) << "initNativeClass failed: " << e.what();
    }
}
