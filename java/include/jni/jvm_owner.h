#pragma once

// Who owns the virtual machine behind a JNI state: the host that loaded the library
// (`JvmOwnerWithExistingJvm`), or the library itself, which loads libjvm.so from a Java home and
// creates a machine (`JvmOwnerWithNewJvm`). `JniStateOwner` keeps the owner with the state built
// on its machine; the caller installs that state globally and prepares it. Creation and
// destruction run on one thread, before and after other threads use the state. One machine per
// process.

#include <jni.h>

#include <memory>
#include <vector>

#include "common/string_ptr.h"
#include "java/include/jni/java_util.h"

class JniState;

class JvmOwner {
  public:
    virtual ~JvmOwner() = default;
    virtual bool init() { return true; }
    virtual bool create() { return true; }
    virtual void destroy() {}

    JavaVM* vm = nullptr;
};

class JvmOwnerWithExistingJvm : public JvmOwner {
  public:
    explicit JvmOwnerWithExistingJvm(JavaVM* existing) { vm = existing; }
};

inline constexpr const char* JVM_OPTION_JAVA_CLASS_PATH = "-Djava.class.path=";
inline constexpr const char* JVM_OPTION_JAVA_CLASS_LOADER = "-Djava.system.class.loader=";
inline constexpr const char* JVM_OPTION_JAVA_PROTOCOL_HANDLER = "-Djava.protocol.handler.pkgs=";

class JvmOptions {
  public:
    // Fills the arguments of JNI_CreateJavaVM: version 1.8, unknown options refused, one entry
    // per present option string (an absent one is logged as "<null>" and left out). The strings
    // stay owned here while the machine is created.
    void initJavaVmArgs(JavaVMInitArgs& args);

    StringPtrListPtr options = std::make_shared<StringPtrList>();
    std::vector<JavaVMOption> vmOptions;

  private:
    std::vector<std::string> copies;
};

struct JavaOptions {
    StringPtr jvmName;   // a name from jvm.cfg; empty for the first machine found
    StringPtr javaHome;  // null: search
    std::shared_ptr<JvmOptions> jvmOptions = std::make_shared<JvmOptions>();
};

class JvmOwnerWithNewJvm : public JvmOwner {
  public:
    explicit JvmOwnerWithNewJvm(std::shared_ptr<JavaOptions> options);
    bool init() override;
    bool create() override;
    void destroy() override;

    struct Impl {
        std::shared_ptr<JavaOptions> options;
        HomeDataPtr home;
        const char* libraryPath = nullptr;
        JavaVM* vm = nullptr;
        JNIEnv* env = nullptr;
    };
    std::shared_ptr<Impl> impl;
};

class JniStateOwner {
  public:
    explicit JniStateOwner(std::shared_ptr<JvmOwner> owner);
    virtual ~JniStateOwner() = default;

    static std::shared_ptr<JniStateOwner> createWithExistingJvm(JavaVM* vm);
    static std::shared_ptr<JniStateOwner> createWithNewJvm(std::shared_ptr<JavaOptions> options);

    bool createJniState();
    std::shared_ptr<JniState> getJniState() const;
    std::shared_ptr<JvmOwner> getJvmOwner() const;
    // Destroys the machine (when the library created it), then the state.
    void destroy();

    struct Impl {
        std::shared_ptr<JvmOwner> jvmOwner;
        std::shared_ptr<JniState> jniState;
    };
    std::shared_ptr<Impl> impl;
};
