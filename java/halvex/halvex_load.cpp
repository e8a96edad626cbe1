// Loading and unloading of the binding by a Java virtual machine. No C++ exception reaches the
// machine: a failure is logged and the load still answers JNI 1.8, with the state reported to
// Java by HalvexNative.checkRovuradudState.

#include <jni.h>

#include <exception>
#include <string>

#include "client/main_util.h"
#include "common/common_util.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_tool_run.h"
#include "common/startup_report.h"
#include "java/halvex/halvex_load.h"
#include "java/halvex/rovuradud_main.h"
#include "java/halvex/system/jni_util.h"

jint halvexOnLoad(JavaVM* vm) {
    try {
        StringPtr base = MainUtil::getBasePath();
        if (!base || base->empty()) {
            KESTRUN_REPORT_ERROR("Failed to init base path");
            return kJniVersion;
        }
        CommonUtil::setBasePath(base->c_str());
        kestrun::KestrunStatus status = kestrun::JniUtil::Init(vm);
        if (!status.isOk()) {
            KESTRUN_REPORT_ERROR(std::string("Init jni failed : ") + status.message);
        }
        auto arguments = std::make_shared<KestrunArguments>(0, nullptr, vm);
        auto* main = new RovuradudMain(arguments);
        gRovuradudMainPtr = std::shared_ptr<RovuradudMain>(main, NULL_DELETER<RovuradudMain>);
        int code = 0;
        try {
            code = kestrun_tool_run(gRovuradudMainPtr);
        } catch (const std::exception& e) {
            // The run has recorded its exit code and logged the failure.
            code = gRovuradudMainPtr->getExitCode();
            if (code == 0) {
                gRovuradudMainPtr->setExitCode(kExitRunThrew, true);
                code = kExitRunThrew;
            }
        }
        if (code != 0) {
            KESTRUN_REPORT_ERROR("Starting halvex main failed");
        } else {
            KESTRUN_REPORT_INFO("Successfully initialized libhalvex native");
        }
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR(std::string("JNI_OnLoad failed: ") + e.what());
    } catch (...) {
        KESTRUN_REPORT_ERROR("JNI_OnLoad failed");
    }
    return kJniVersion;
}

void halvexOnUnload() {
    try {
        KESTRUN_REPORT_INFO("Entering JNI_OnUnload");
        std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
        if (!main) {
            return;
        }
        main->stop();
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR(std::string("JNI_OnUnload failed: ") + e.what());
    } catch (...) {
        KESTRUN_REPORT_ERROR("JNI_OnUnload failed");
    }
}
