#pragma once

// The binding's main object, made each time the library is loaded by a Java virtual machine and
// published in `gRovuradudMainPtr`. Its run builds and prepares the JNI state over that machine,
// reads the options and configuration, chooses the logging back end (the Java sink when it can)
// and starts the process-wide client runtime; it then returns with everything running. `stop`
// shuts the process logging, the client runtime, the JNI state and the safe log down.

#include <jni.h>

#include <memory>

#include "common/kestrun_main_base.h"
#include "java/halvex/native_object_registry.h"

class JniState;
class KestrunArguments;
class LibclientMain;
class RovuradudJniStateOwner;

inline constexpr int kExitJniStateFailed = 17;

// A deleter that deletes nothing: the published main object lives until the process ends.
template <typename T>
void NULL_DELETER(T*) {}

class RovuradudMainImpl : public KestrunMainBaseImpl {
  public:
    RovuradudMainImpl(std::shared_ptr<KestrunOptions> options, JavaVM* vm);
    ~RovuradudMainImpl() override;

    void runImpl() override;
    CreateLoggingFunction getCreateLoggingFunction() const override;
    void stop() override;
    bool initJniState();

    static KestrunLogging* createJNILoggingFunction();
    static KestrunLogging* createStdErrLoggingFunction();

    JavaVM* vm = nullptr;
    std::shared_ptr<RovuradudJniStateOwner> jniStateOwner;
    std::shared_ptr<JniState> jniState;
    std::shared_ptr<LibclientMain> libclientMain;

  protected:
    bool doRunImpl() override;
    void doStopImpl() override;
    bool failureHandlerEnabled() override { return false; }
};

class RovuradudMain : public KestrunMainBase {
  public:
    explicit RovuradudMain(const std::shared_ptr<KestrunArguments>& args);
    ~RovuradudMain() override;

    void setImpl(std::shared_ptr<RovuradudMainImpl> newImpl);
    std::shared_ptr<JniState> getJniState() const;
    std::shared_ptr<LibclientMain> getLibclientMain() const;

    std::shared_ptr<RovuradudMainImpl> impl;
    NativeObjectRegistry* readerRegistry;
    NativeObjectRegistry* writerRegistry;
};

extern std::shared_ptr<RovuradudMain> gRovuradudMainPtr;
