// JNI call overhead: the environment look-up (warm and on a new thread), a static int method
// through JavaClassHelper against the raw JNI call, and replies built as direct byte buffers.

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <thread>

#include "java/include/java_byte_buffer.h"
#include "java/include/jni/java_member_helper.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/jni/java_value.h"
#include "java/include/jni/jni_local_frame.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/jni_state.h"
#include "java/include/jni/jvm_owner.h"

namespace {

// The JNI state owner made in main, kept in a global so the virtual machine stays alive for every
// benchmark.
std::shared_ptr<JniStateOwner> gOwner;

void BM_CheckAndGetJniEnvWarm(benchmark::State& state) {
    // One call before timing, so any first-call work on this thread is left out of the measured
    // loop.
    checkAndGetJniEnv(nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(checkAndGetJniEnv(nullptr));
    }
}
BENCHMARK(BM_CheckAndGetJniEnvWarm);

// A thread's first request: attach, and detach when the thread ends (thread start included).
void BM_CheckAndGetJniEnvNewThread(benchmark::State& state) {
    for (auto _ : state) {
        std::thread([] { benchmark::DoNotOptimize(checkAndGetJniEnv(nullptr)); }).join();
    }
}
BENCHMARK(BM_CheckAndGetJniEnvNewThread);

// Finds the method named "twice" in the class info of the imported type; both int-method
// benchmarks use it, so they time the same Java method.
JavaMethodInfoPtr twiceMethod(const JavaValueTypePtr& type) {
    return type->getJavaClass()->classInfo->findMethod(std::make_shared<std::string>("twice"));
}

void BM_StaticIntMethodThroughHelper(benchmark::State& state) {
    JNIEnv* env = checkAndGetJniEnv(nullptr);
    // The class "Sample" is imported once, outside the timed loop, so only the call itself is
    // measured.
    auto type = getTypeRegistry()->importType(std::make_shared<std::string>("Sample"));
    auto method = twiceMethod(type);
    // The one int argument, 21, passed to the helper as a jvalue array.
    jvalue arg;
    arg.i = 21;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            JavaClassHelper::invoke(env, type->getJavaClass().get(), method, &arg));
    }
}
BENCHMARK(BM_StaticIntMethodThroughHelper);

void BM_StaticIntMethodRaw(benchmark::State& state) {
    JNIEnv* env = checkAndGetJniEnv(nullptr);
    auto type = getTypeRegistry()->importType(std::make_shared<std::string>("Sample"));
    // The class reference and method id come from the same lookup the helper uses, so the two
    // benchmarks differ only by the helper layer.
    jclass cls = type->getJavaClass()->classRef();
    jmethodID id = twiceMethod(type)->methodId;
    for (auto _ : state) {
        benchmark::DoNotOptimize(env->CallStaticIntMethod(cls, id, 21));
        // A pending Java exception is cleared on each pass, because JNI calls made while one is
        // pending are not allowed.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
    }
}
BENCHMARK(BM_StaticIntMethodRaw);

void BM_ByteBufferMake(benchmark::State& state) {
    JNIEnv* env = checkAndGetJniEnv(nullptr);
    auto data = std::make_shared<std::string>(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // Made inside the loop, so its scope ends on each iteration and covers the local reference
        // that make() creates.
        JniLocalFrame frame(env, 8);
        benchmark::DoNotOptimize(JavaByteBuffer::make(JniRefPolicy::LOCAL, data, env));
    }
    // Bytes are counted as buffer size times iterations; for example, 4096 bytes over 1000
    // iterations reports 4,096,000 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The sizes run 4096, 32768, 262144 and 2097152, then the end value 8388608, because the next step
// (16777216) would pass 8 MiB.
BENCHMARK(BM_ByteBufferMake)->RangeMultiplier(8)->Range(4 << 10, 8 << 20);

}  // namespace

int main(int argc, char** argv) {
    auto options = std::make_shared<JavaOptions>();
    options->javaHome = std::make_shared<std::string>(KESTRUN_JAVA_HOME);
    // The class path option is joined from two compile-time macros, so the JVM can load the
    // "Sample" class.
    options->jvmOptions->options->push_back(std::make_shared<std::string>(
        std::string(JVM_OPTION_JAVA_CLASS_PATH) + KESTRUN_JAVA_CLASSES));
    gOwner = JniStateOwner::createWithNewJvm(options);
    // Without a virtual machine no benchmark can run, so the program exits with 1.
    if (!gOwner) {
        return 1;
    }
    // The state is published as the global JNI state before prepareAfterInited and before any
    // benchmark runs.
    setGlobalJniState(gOwner->getJniState());
    gOwner->getJniState()->prepareAfterInited(nullptr);
    // Only warnings and above are logged, so log output stays out of the timings.
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
