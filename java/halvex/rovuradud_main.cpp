/*
 * Builds and runs the binding's main object over the Java virtual machine it is handed. runImpl
 * goes in stages (safe log, JNI state over the machine, then the base's init and run steps), and
 * the first stage that fails sets its own exit code and skips the rest. doRunImpl installs the
 * cache connector plugins and starts the client runtime. stop shuts the process logging, then the
 * client runtime and JNI state owner, then the synchronous logger. The public object keeps a typed
 * pointer to the same implementation the base holds, so its getters reach the JNI state and the
 * runtime.
 */
#include "java/halvex/rovuradud_main.h"

#include <exception>
#include <string>

#include "cache-provider/dist/dist_cache_connector_plugin.h"
#include "cache-provider/local/local_cache_connector.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_logging.h"
#include "common/startup_report.h"
#include "common/sync_logger.h"
#include "java/halvex/logger/kestrun_jni_logging.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/halvex/system/jni_util.h"

std::shared_ptr<RovuradudMain> gRovuradudMainPtr;

RovuradudMainImpl::RovuradudMainImpl(std::shared_ptr<KestrunOptions> options, JavaVM* vm)
    : KestrunMainBaseImpl(std::move(options)), vm(vm) {}

// Releases in the reverse of creation: the client runtime first, then the JNI state, then the
// owner that built it.
RovuradudMainImpl::~RovuradudMainImpl() {
    libclientMain.reset();
    jniState.reset();
    jniStateOwner.reset();
}

void RovuradudMainImpl::runImpl() {
    initSafeLog();
    if (!initJniState()) {
        checkAndSetExitCode(kExitJniStateFailed, true);
        return;
    }
    if (!doInit()) {
        checkAndSetExitCode(kExitInitRefused, true);
        return;
    }
    if (!doRun()) {
        checkAndSetExitCode(kExitMainFailed, true);
    }
}

bool RovuradudMainImpl::initJniState() {
    if (vm == nullptr) {
        KESTRUN_REPORT_ERROR("Unexpected context, no jvm found");
        checkAndSetExitCode(kExitJniStateFailed, true);
        return false;
    }
    jniStateOwner = RovuradudJniStateOwner::createWithExistingJvm(vm);
    if (!jniStateOwner) {
        KESTRUN_REPORT_ERROR("Creating jni state failed");
        checkAndSetExitCode(kExitJniStateFailed, true);
        return false;
    }
    jniState = jniStateOwner->getJniState();
    // Published before preparing: prepare runs each class binding with a null environment, and
    // bindJavaClass takes both the environment and the type registry from the process-wide state.
    setGlobalJniState(jniState);
    if (!jniState->prepareAfterInited(nullptr)) {
        KESTRUN_REPORT_ERROR("Preparing jni state failed");
        checkAndSetExitCode(kExitJniStateFailed, true);
    }
    return true;
}

KestrunMainBaseImpl::CreateLoggingFunction RovuradudMainImpl::getCreateLoggingFunction() const {
    // The Java sink needs the option, a successful JniUtil::Init and the Java logger class
    // resolving now; InitLoggerCls runs again on each call that gets this far. Otherwise stderr
    // when asked, else the base's file logging.
    if (options->jniLogger && kestrun::JniUtil::jvmInited() &&
        kestrun::JniUtil::InitLoggerCls().isOk()) {
        return &RovuradudMainImpl::createJNILoggingFunction;
    }
    if (options->stderrLogger) {
        return &RovuradudMainImpl::createStdErrLoggingFunction;
    }
    KESTRUN_REPORT_ERROR("Failed to init jni env, fallback to file logging");
    return &KestrunMainBaseImpl::createLoggingFunction;
}

KestrunLogging* RovuradudMainImpl::createJNILoggingFunction() { return new KestrunJniLogging(); }

KestrunLogging* RovuradudMainImpl::createStdErrLoggingFunction() {
    return KestrunMainBaseImpl::createStdErrLoggingFunction();
}

bool RovuradudMainImpl::doRunImpl() {
    auto arguments = std::make_shared<KestrunArguments>(0, nullptr, nullptr);
    LocalCacheConnectorPlugin::install();
    DistCacheConnectorPlugin::install();
    libclientMain = LibclientMain::getInstance(arguments);
    libclientMain->run();
    // The runtime's own exit code is passed on, and this step still reports success, so
    // kExitMainFailed is not set for a nonzero runtime code.
    checkAndSetExitCode(libclientMain->getExitCode(), true);
    return true;
}

// Stops the client runtime before destroying the JNI state owner; the jniState pointer itself is
// kept until destruction.
void RovuradudMainImpl::doStopImpl() {
    if (libclientMain) {
        libclientMain->stop();
    }
    if (jniStateOwner) {
        jniStateOwner->destroy();
        jniStateOwner.reset();
    }
}

void RovuradudMainImpl::stop() {
    // Process logging is shut and its instance freed before the rest stops; the pointer is cleared
    // so a second stop skips this.
    if (KestrunLogging::_instance != nullptr) {
        KestrunLogging::_instance->logShutdown();
        delete KestrunLogging::_instance;
        KestrunLogging::_instance = nullptr;
    }
    try {
        doStopImpl();
    } catch (const std::exception& e) {
        checkAndSetExitCode(kExitStopThrew, true);
        KESTRUN_REPORT_ERROR(std::string("doStop() failed, due to:") + e.what());
        // Rethrown after reporting, so the synchronous logger is not shut down on this path.
        throw;
    }
    SyncLogger::shutDown();
}

RovuradudMain::RovuradudMain(const std::shared_ptr<KestrunArguments>& args) {
    auto options = std::make_shared<LibclientOptions>(args);
    // The machine comes in the arguments' context; with no arguments it is null and initJniState
    // fails with "no jvm".
    auto* vm = args ? static_cast<JavaVM*>(args->context) : nullptr;
    setImpl(std::make_shared<RovuradudMainImpl>(options, vm));
    readerRegistry = new NativeObjectRegistry();
    writerRegistry = new NativeObjectRegistry();
}

RovuradudMain::~RovuradudMain() {
    delete readerRegistry;
    delete writerRegistry;
}

void RovuradudMain::setImpl(std::shared_ptr<RovuradudMainImpl> newImpl) {
    impl = newImpl;
    KestrunMainBase::impl = std::move(newImpl);
}

std::shared_ptr<JniState> RovuradudMain::getJniState() const {
    return impl ? impl->jniState : nullptr;
}

std::shared_ptr<LibclientMain> RovuradudMain::getLibclientMain() const {
    return impl ? impl->libclientMain : nullptr;
}
