// The spine inside a real virtual machine: thread environments, reference policies, the Java
// exception log, string conversion and the look-ups.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/tests/capture_sink.h"
#include "java/include/java_string.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/jni_local_frame.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/tests/jvm_environment.h"

using kestrun::testing::fixtureClass;
using kestrun::testing::javaFailed;
using kestrun::testing::JvmEnvironment;
using kestrun::testing::ScopedCaptureLogger;

namespace {

// Fetches the global state anew on every call, so a test that swaps or clears the global state
// sees that change.
std::shared_ptr<JniStateImpl> stateImpl() { return getGlobalJniState()->impl; }

// Calls a no-argument static String method of the fixture's Probe class and converts the result.
// Both local references are deleted before returning, so repeated use from a long-lived thread
// does not accumulate them.
StringPtr callStaticString(JNIEnv* env, const char* name) {
    jclass probe = fixtureClass(env, "Probe");
    jmethodID id = env->GetStaticMethodID(probe, name, "()Ljava/lang/String;");
    jobject s = env->CallStaticObjectMethod(probe, id);
    javaFailed(env);
    StringPtr text = JavaString::fromJava(static_cast<jstring>(s), env);
    env->DeleteLocalRef(s);
    env->DeleteLocalRef(probe);
    return text;
}

// Same pattern for a no-argument boolean static. Comparing with JNI_TRUE turns the jboolean into a
// bool.
bool callStaticBool(JNIEnv* env, const char* name) {
    jclass probe = fixtureClass(env, "Probe");
    jmethodID id = env->GetStaticMethodID(probe, name, "()Z");
    jboolean r = env->CallStaticBooleanMethod(probe, id);
    javaFailed(env);
    env->DeleteLocalRef(probe);
    return r == JNI_TRUE;
}

// Asks the Java side whether a thread with this name is still alive. The tests use it after join
// to see whether the machine still lists a finished worker.
bool threadAlive(JNIEnv* env, const std::string& name) {
    jclass probe = fixtureClass(env, "Probe");
    jmethodID id = env->GetStaticMethodID(probe, "isThreadAlive", "(Ljava/lang/String;)Z");
    jstring s = JavaString::toJava(std::make_shared<std::string>(name), env);
    jboolean r = env->CallStaticBooleanMethod(probe, id, s);
    javaFailed(env);
    env->DeleteLocalRef(s);
    env->DeleteLocalRef(probe);
    return r == JNI_TRUE;
}

// True when any captured line contains the fragment anywhere, so checks need not match whole
// formatted log lines.
bool logged(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace

// A non-null environment comes back as given; the fake address would fault if it were used.
TEST(JniEnvTest, GivenEnvironmentIsReturnedUnchanged) {
    auto* fake = reinterpret_cast<JNIEnv*>(0x1234);
    EXPECT_EQ(checkAndGetJniEnv(fake), fake);
}

// The main test thread already has an environment from the machine. The lookup therefore returns
// that environment, and the library records no attachment of its own.
TEST(JniEnvTest, CreatingThreadIsBorrowedNotAttached) {
    JNIEnv* env = checkAndGetJniEnv(nullptr);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env, JniStateImpl::getEnvForCurrentThread(JvmEnvironment::vm()));
    EXPECT_FALSE(stateImpl()->currentThreadAttachedByLibrary());
}

// A library thread is attached on first use (daemon or not, as the first request says), keeps
// its environment, and is detached when it ends: the machine no longer lists it.
TEST(JniEnvTest, LibraryThreadsAreAttachedOnFirstUseAndDetachedAtExit) {
    // userFirst picks the entry point the worker calls first; daemonExpected is the daemon flag
    // that first call must produce.
    struct Case {
        bool userFirst;
        bool daemonExpected;
    };
    // {false,true} makes checkAndGetJniEnv the first call, which must attach as a daemon.
    // {true,false} makes checkAndGetUserEnv the first call, which must attach as non-daemon.
    for (Case c : {Case{false, true}, Case{true, false}}) {
        // After join the count must come back to this snapshot, which shows that the worker's
        // record was removed when it ended.
        int64_t before = stateImpl()->envCount();
        std::string name;
        // Starts at the opposite of the expected value, so a worker that never assigns it fails
        // the check.
        bool daemon = !c.daemonExpected;
        bool attached = false;
        bool sameEnv = false;
        std::thread worker([&] {
            JNIEnv* env = c.userFirst ? checkAndGetUserEnv() : checkAndGetJniEnv(nullptr);
            ASSERT_NE(env, nullptr);
            attached = stateImpl()->currentThreadAttachedByLibrary();
            // Whichever entry point came first, both must return the environment attached by that
            // first call.
            sameEnv = checkAndGetJniEnv(nullptr) == env && checkAndGetUserEnv() == env;
            name = *callStaticString(env, "threadName");
            daemon = callStaticBool(env, "isDaemon");
        });
        worker.join();
        EXPECT_TRUE(attached);
        EXPECT_TRUE(sameEnv);
        EXPECT_EQ(daemon, c.daemonExpected) << "userFirst=" << c.userFirst;
        // Queried through the main thread's environment, because the worker's environment is gone
        // after join.
        EXPECT_FALSE(threadAlive(JvmEnvironment::env(), name)) << name;
        EXPECT_EQ(stateImpl()->envCount(), before);
    }
}

// Three threads attach, and the count is read while one of them is still alive and again after it
// ends.
TEST(JniEnvTest, RecordsOfEndedThreadsLeaveTheCounter) {
    int64_t before = stateImpl()->envCount();
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    bool releaseLast = false;
    auto body = [&](bool waitForRelease) {
        checkAndGetJniEnv(nullptr);
        std::unique_lock<std::mutex> lock(m);
        ++ready;
        cv.notify_all();
        if (waitForRelease) {
            cv.wait(lock, [&] { return releaseLast; });
        }
    };
    // Started first and held until released, so its record is still present while a and b come and
    // go.
    std::thread last(body, true);
    {
        std::unique_lock<std::mutex> lock(m);
        // Waits for last's increment, so last has attached before a and b start.
        cv.wait(lock, [&] { return ready == 1; });
    }
    std::thread a(body, false);
    std::thread b(body, false);
    a.join();
    b.join();
    // a and b have ended, so only last's record remains: the expected count is before + 1.
    EXPECT_EQ(stateImpl()->envCount(), before + 1);
    {
        std::lock_guard<std::mutex> lock(m);
        releaseLast = true;
        cv.notify_all();
    }
    last.join();
    // Once last has ended too, the count is back to before.
    EXPECT_EQ(stateImpl()->envCount(), before);
}

TEST(JniEnvTest, NoStateAndDestroyedStateGiveNoEnvironment) {
    ScopedCaptureLogger capture;
    auto installed = getGlobalJniState();
    // Cleared before the thread starts so its first lookup finds no state. It is restored before
    // any check runs, so later tests see the installed state.
    setGlobalJniState(nullptr);
    // Both outputs are seeded with the opposite values, so the test passes only if the thread
    // actually wrote null and false.
    JNIEnv* fromFreshThread = reinterpret_cast<JNIEnv*>(1);
    bool gotRegistry = true;
    std::thread([&] {
        fromFreshThread = checkAndGetJniEnv(nullptr);
        gotRegistry = getTypeRegistry() != nullptr;
    }).join();
    setGlobalJniState(installed);
    EXPECT_EQ(fromFreshThread, nullptr);
    EXPECT_FALSE(gotRegistry);

    // A second state on the same machine, destroyed before use: its environment lookup and its
    // type registry both give null.
    auto second = std::make_shared<JniStateImpl>(JvmEnvironment::vm());
    second->destroy();
    EXPECT_EQ(second->checkAndGetEnv(true), nullptr);
    EXPECT_EQ(second->typeRegistry(), nullptr);
    // The capture spans both halves of the test, so this message may come from either one.
    EXPECT_TRUE(logged(capture.lines(),
                       "No JVM is available now. It's already shutdown or not initialized yet?"));
}

// A state built inside a fresh thread and prepared with a null environment attaches that thread
// itself, and attaches it as a daemon.
TEST(JniEnvTest, PrepareWithoutEnvironmentAttachesTheThreadAsDaemon) {
    bool attached = false;
    bool daemon = false;
    bool prepared = false;
    std::thread([&] {
        auto state =
            std::make_shared<JniState>(std::make_shared<JniStateImpl>(JvmEnvironment::vm()));
        prepared = state->prepareAfterInited(nullptr);
        attached = state->impl->currentThreadAttachedByLibrary();
        daemon = callStaticBool(checkAndGetJniEnv(nullptr), "isDaemon");
    }).join();
    EXPECT_TRUE(prepared);
    EXPECT_TRUE(attached);
    EXPECT_TRUE(daemon);
}

// For every policy, null in gives null out, and deleting null is accepted. The global counter must
// not move, so null never counts as a global reference.
TEST(JniRefPolicyTest, NullReferencesTouchNothing) {
    int32_t count = GlobalRefPolicy::getCount();
    for (const JniRefPolicy* p : {&JniRefPolicy::LOCAL, &JniRefPolicy::GLOBAL,
                                  &JniRefPolicy::WEAK_GLOBAL, &JniRefPolicy::NOOP}) {
        EXPECT_EQ(p->makeNewRef(nullptr, nullptr), nullptr);
        EXPECT_EQ(p->makeLocal(nullptr, nullptr), nullptr);
        p->deleteRef(nullptr, nullptr);
    }
    EXPECT_EQ(GlobalRefPolicy::getCount(), count);
}

// GLOBAL adds one counted global reference; its makeLocal returns a local reference to the same
// object, and deleting the global restores the count. WEAK_GLOBAL makeLocal returns a strong
// reference to the weakly held object. LOCAL and NOOP both hand back the given handle itself.
TEST(JniRefPolicyTest, EachPolicyKeepsItsKindOfReference) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 16);
    int32_t count = GlobalRefPolicy::getCount();
    // Each call creates a new Java string as a fresh local reference.
    auto text = [&] { return JavaString::toJava(std::make_shared<std::string>("ref"), env); };

    jobject global = JniRefPolicy::GLOBAL.makeNewRef(env, text());
    EXPECT_EQ(env->GetObjectRefType(global), JNIGlobalRefType);
    EXPECT_EQ(GlobalRefPolicy::getCount(), count + 1);
    jobject local = JniRefPolicy::GLOBAL.makeLocal(env, global);
    EXPECT_EQ(env->GetObjectRefType(local), JNILocalRefType);
    EXPECT_TRUE(env->IsSameObject(local, global));
    JniRefPolicy::GLOBAL.deleteRef(env, global);
    EXPECT_EQ(GlobalRefPolicy::getCount(), count);

    jobject given = text();
    jobject weak = JniRefPolicy::WEAK_GLOBAL.makeNewRef(env, given);
    EXPECT_EQ(env->GetObjectRefType(weak), JNIWeakGlobalRefType);
    jobject strong = JniRefPolicy::WEAK_GLOBAL.makeLocal(env, weak);
    EXPECT_TRUE(env->IsSameObject(strong, given));
    JniRefPolicy::WEAK_GLOBAL.deleteRef(env, weak);

    EXPECT_EQ(JniRefPolicy::LOCAL.makeNewRef(env, given), given);
    EXPECT_EQ(JniRefPolicy::NOOP.makeNewRef(env, given), given);
    JniRefPolicy::NOOP.deleteRef(env, given);
    // Deleting through NOOP left the handle a live local reference, which LOCAL then actually
    // deletes.
    EXPECT_EQ(env->GetObjectRefType(given), JNILocalRefType);
    JniRefPolicy::LOCAL.deleteRef(env, given);
    // None of LOCAL, WEAK_GLOBAL or NOOP touched the global counter.
    EXPECT_EQ(GlobalRefPolicy::getCount(), count);
}

// A weak global reference reads as cleared once its object is collected, while a strongly held
// object keeps its weak reference readable. The collections are full and stop-the-world (the
// program's machine runs the serial collector), so a few System.gc() calls are enough.
TEST(JniRefPolicyTest, WeakGlobalReferenceReadsAsClearedAfterCollection) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 16);
    jclass system = env->FindClass("java/lang/System");
    ASSERT_TRUE(system);
    jmethodID gc = env->GetStaticMethodID(system, "gc", "()V");
    ASSERT_TRUE(gc);
    jclass objectClass = env->FindClass("java/lang/Object");
    jmethodID init = env->GetMethodID(objectClass, "<init>", "()V");

    jobject kept = env->NewObject(objectClass, init);
    jobject keptWeak = JniRefPolicy::WEAK_GLOBAL.makeNewRef(env, kept);
    // The global policy takes the local reference over.
    jobject keptStrong = JniRefPolicy::GLOBAL.makeNewRef(env, kept);
    jobject dropped = env->NewObject(objectClass, init);
    jobject droppedWeak = JniRefPolicy::WEAK_GLOBAL.makeNewRef(env, dropped);
    ASSERT_TRUE(keptWeak && keptStrong && droppedWeak);
    // After this delete, droppedWeak is the only reference left to that object, so a collection
    // may clear it.
    env->DeleteLocalRef(dropped);
    // Checked before any collection, so a clear at this point would mean the weak reference never
    // held the object.
    EXPECT_FALSE(env->IsSameObject(droppedWeak, nullptr)) << "cleared before any collection";

    // Stops at the first collection that clears the reference, up to a limit of 20.
    for (int i = 0; i < 20 && !env->IsSameObject(droppedWeak, nullptr); ++i) {
        env->CallStaticVoidMethod(system, gc);
        ASSERT_FALSE(javaFailed(env));
    }
    EXPECT_TRUE(env->IsSameObject(droppedWeak, nullptr)) << "not cleared after 20 collections";
    // makeLocal of a cleared weak reference gives null, not a handle to a dead object.
    EXPECT_EQ(JniRefPolicy::WEAK_GLOBAL.makeLocal(env, droppedWeak), nullptr);
    EXPECT_FALSE(env->IsSameObject(keptWeak, nullptr)) << "a held object was collected";
    jobject local = JniRefPolicy::WEAK_GLOBAL.makeLocal(env, keptWeak);
    // The held object's weak reference still yields a local reference to the same object that
    // keptStrong holds.
    EXPECT_TRUE(local && env->IsSameObject(local, keptStrong));

    JniRefPolicy::WEAK_GLOBAL.deleteRef(env, droppedWeak);
    JniRefPolicy::WEAK_GLOBAL.deleteRef(env, keptWeak);
    JniRefPolicy::GLOBAL.deleteRef(env, keptStrong);
}

TEST(JavaExceptionLogTest, ChainsAreDumpedWithFramesAndCauses) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 16);
    jclass probe = fixtureClass(env, "Probe");
    // Returns a prebuilt Throwable from the named static; it is returned, not thrown, so no
    // exception is pending.
    auto throwable = [&](const char* name) {
        jmethodID id = env->GetStaticMethodID(probe, name, "()Ljava/lang/Throwable;");
        jobject t = env->CallStaticObjectMethod(probe, id);
        javaFailed(env);
        return static_cast<jthrowable>(t);
    };
    std::ostringstream bare;
    dumpThrowable(env, bare, throwable("bare"));
    // Without frames or a cause, only "class: message" is printed.
    EXPECT_EQ(bare.str(), "java.lang.Exception: bare");

    std::ostringstream chained;
    dumpThrowable(env, chained, throwable("chained"));
    // Each frame sits on its own line indented four spaces, and each cause starts with "Caused by:
    // " followed by its own frames.
    EXPECT_EQ(chained.str(),
              "java.lang.RuntimeException: outer\n    A.m1(A.java:1)\n    B.m2(B.java:2)"
              "\nCaused by: java.lang.IllegalStateException: inner\n    C.m3(C.java:3)");
    EXPECT_FALSE(env->ExceptionCheck());
}

// A cause cycle and a very long chain end the dump; the exception is cleared either way.
TEST(JavaExceptionLogTest, CycleAndDepthStopTheDump) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 16);
    jclass probe = fixtureClass(env, "Probe");
    struct Case {
        const char* method;
        const char* sig;
        const char* stopText;
    };
    for (Case c :
         {Case{"throwWithCycle", "()V", "cause cycle"}, Case{"throwDeep", "(I)V", "more causes"}}) {
        ScopedCaptureLogger capture;
        jmethodID id = env->GetStaticMethodID(probe, c.method, c.sig);
        // The 100 is the chain depth for throwDeep's int parameter. For the "()V" method, JNI
        // reads arguments by signature and ignores it.
        env->CallStaticVoidMethod(probe, id, 100);
        ASSERT_TRUE(env->ExceptionCheck());
        // True when an exception was pending; it logs the context text together with the dump and
        // leaves nothing pending.
        EXPECT_TRUE(CHECK_JNI_EXCEPTION(env, "probe failed"));
        EXPECT_FALSE(env->ExceptionCheck());
        auto lines = capture.lines();
        EXPECT_TRUE(logged(lines, c.stopText)) << c.method;
        EXPECT_TRUE(logged(lines, "probe failed"));
    }
    EXPECT_FALSE(CHECK_JNI_EXCEPTION(env, "nothing pending"));
    ScopedCaptureLogger quiet;
    // A null environment or a null throwable logs nothing at all.
    logException(nullptr, nullptr);
    logException(env, nullptr);
    EXPECT_TRUE(quiet.lines().empty());
}

// Strings cross both ways through one conversion: non-BMP as surrogate pairs, NUL kept, bad
// bytes and lone surrogates as U+FFFD.
TEST(JavaStringTest, RoundTripsAndReplacements) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 32);
    jclass probe = fixtureClass(env, "Probe");
    jmethodID sample = env->GetStaticMethodID(probe, "sample", "(I)Ljava/lang/String;");
    jmethodID same = env->GetStaticMethodID(probe, "same", "(Ljava/lang/String;I)Z");
    struct Case {
        std::string native;  // what native code sends
        int javaIndex;       // the Java string it must become
        std::string back;    // what comes back from that Java string
    };
    // Index 5 is missing because it is the lone surrogate produced on the Java side, checked after
    // the loop. In the last invalid cases each byte of a rejected sequence becomes its own U+FFFD:
    // two bytes give two, and three give three.
    const Case cases[] = {
        {"\xC3\xA9", 0, "\xC3\xA9"},
        {"\xEF\xBF\xBF", 1, "\xEF\xBF\xBF"},
        {"\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), 3, std::string("a\0b", 3)},
        {"", 4, ""},
        {"x\xEF\xBF\xBDy", 6, "x\xEF\xBF\xBDy"},
        {"a\xFF"
         "b",
         7,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\x80", 8, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", 9, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"plain ascii", 10, "plain ascii"},
    };
    for (const auto& c : cases) {
        jstring j = JavaString::toJava(std::make_shared<std::string>(c.native), env);
        ASSERT_NE(j, nullptr);
        // First checks the native-to-Java direction by having Java compare the converted string
        // with its sample at javaIndex.
        EXPECT_TRUE(env->CallStaticBooleanMethod(probe, same, j, c.javaIndex)) << c.javaIndex;
        javaFailed(env);
        // Then checks the Java-to-native direction by fetching that same sample and converting it
        // back.
        jobject fromJava = env->CallStaticObjectMethod(probe, sample, c.javaIndex);
        javaFailed(env);
        StringPtr back = JavaString::fromJava(static_cast<jstring>(fromJava), env);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.back) << c.javaIndex;
        env->DeleteLocalRef(j);
        env->DeleteLocalRef(fromJava);
    }
    // A lone surrogate from Java becomes U+FFFD.
    jobject lone = env->CallStaticObjectMethod(probe, sample, 5);
    javaFailed(env);
    EXPECT_EQ(*JavaString::fromJava(static_cast<jstring>(lone), env), "x\xEF\xBF\xBDy");
    // Null passes through in both directions.
    EXPECT_EQ(JavaString::toJava(nullptr, env), nullptr);
    EXPECT_EQ(JavaString::fromJava(nullptr, env), nullptr);
}

TEST(JavaUtilTest, ClassAndMethodLookups) {
    JNIEnv* env = JvmEnvironment::env();
    JniLocalFrame frame(env, 16);
    ScopedCaptureLogger capture;
    // Takes a dotted name and works with a null environment. The log line below shows the name is
    // turned into slash form before lookup: "no.such.Klass" becomes "no/such/Klass".
    jclass str = JavaUtil::findClass(std::make_shared<std::string>("java.lang.String"), nullptr);
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(JavaUtil::findClass(std::make_shared<std::string>(""), env), nullptr);
    EXPECT_EQ(JavaUtil::findClass(std::make_shared<std::string>("no.such.Klass"), env), nullptr);
    // A failed lookup leaves no Java exception pending.
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_TRUE(logged(capture.lines(), "JNIEnv FindClass failed for class no/such/Klass"));

    EXPECT_NE(JavaUtil::findMethod(env, str, "length", "()I"), nullptr);
    // An empty method name and a null signature both give null.
    EXPECT_EQ(JavaUtil::findMethod(env, str, "", "()I"), nullptr);
    EXPECT_EQ(JavaUtil::findMethod(env, str, "length", nullptr), nullptr);
    EXPECT_EQ(JavaUtil::findMethod(env, str, "noSuchMethod", "()I"), nullptr);
    EXPECT_TRUE(
        logged(capture.lines(), "JNIEnv GetStaticMethodID/GetMethodID failed for noSuchMethod"));
    EXPECT_NE(JavaUtil::findStaticMethod(env, str, "valueOf", "(I)Ljava/lang/String;"), nullptr);
    EXPECT_EQ(JavaUtil::getFieldID(env, str, "noField", "I", false), nullptr);
    // The failed method and field lookups also leave nothing pending.
    EXPECT_FALSE(env->ExceptionCheck());

    jstring s = JavaString::toJava(std::make_shared<std::string>("x"), env);
    // The class name comes back in dotted form, not slash form.
    EXPECT_EQ(*JavaUtil::getObjectClassName(s, env), "java.lang.String");
    EXPECT_EQ(JavaUtil::getClass(env, nullptr), nullptr);
}

// A library thread doing many calls in a local frame keeps its local references flat; the
// global reference count comes back to where it started.
TEST(JniEnvTest, ManyWorkerCallsKeepReferencesBounded) {
    int32_t globals = GlobalRefPolicy::getCount();
    std::thread([&] {
        JNIEnv* env = checkAndGetJniEnv(nullptr);
        JniLocalFrame frame(env, 16);
        auto text = std::make_shared<std::string>("worker \xF0\x9F\x98\x80");
        // Each pass creates a global reference and deletes it, so the counter checked after join
        // must match the starting value.
        for (int i = 0; i < 100000; ++i) {
            jstring j = JavaString::toJava(text, env);
            StringPtr back = JavaString::fromJava(j, env);
            jobject g = JniRefPolicy::GLOBAL.makeNewRef(env, j);
            JniRefPolicy::GLOBAL.deleteRef(env, g);
            // Stops at the first mismatch, so a broken conversion is reported once rather than on
            // every pass.
            if (!back || *back != *text) {
                ADD_FAILURE() << "round trip failed at " << i;
                break;
            }
        }
    }).join();
    EXPECT_EQ(GlobalRefPolicy::getCount(), globals);
}
