/*
 * Forwards spdlog records to the Java logger class, choosing the static method by level. log
 * builds its own "file:line] payload" line, marks itself as inside Java, then either writes to
 * standard error once the machine is exiting, or converts the line to UTF-16 and calls Java.
 * vmExiting and log share the static exiting flag and inJava counter; the sequentially consistent
 * order lets each side see the other's step.
 */
#include "java/halvex/logger/jni_sink.h"

#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "java/halvex/system/jni_util.h"
#include "java/include/java_string.h"

using kestrun::JniUtil;

std::atomic<uint64_t> jni_sink::cleared{0};
std::atomic<bool> jni_sink::exiting{false};
std::atomic<int> jni_sink::inJava{0};

void jni_sink::vmExiting() {
    // The flag is stored before inJava is read, while log raises inJava before reading the flag,
    // so at least one side sees the other's step.
    exiting.store(true, std::memory_order_seq_cst);
    // The wait polls every 1 ms and gives up after 2 seconds even if some records are still inside
    // Java.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (inJava.load(std::memory_order_seq_cst) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

jni_sink::jni_sink()
    : mutex_(spdlog::details::console_mutex::mutex()),
      formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

void jni_sink::log(const spdlog::details::log_msg& msg) {
    std::string text;
    text.reserve(msg.payload.size() + 32);
    text += msg.source.filename != nullptr ? msg.source.filename : "";
    text += ':';
    text += std::to_string(msg.source.line);
    text += "] ";
    text.append(msg.payload.data(), msg.payload.size());

    // The destructor undoes the count on every return path below, including the early ones.
    struct InJava {
        InJava() { inJava.fetch_add(1, std::memory_order_seq_cst); }
        ~InJava() { inJava.fetch_sub(1, std::memory_order_seq_cst); }
    } inJavaMark;
    if (exiting.load(std::memory_order_seq_cst)) {
        text += '\n';
        fwrite(text.data(), 1, text.size(), stderr);
        return;
    }
    JNIEnv* env = JniUtil::GetJNIEnv();
    jclass cls = JniUtil::loggerClass();
    // Without an env or the logger class the record is dropped silently.
    if (env == nullptr || cls == nullptr) {
        return;
    }
    jmethodID method;
    switch (msg.level) {
        case spdlog::level::trace:
            method = JniUtil::get_log_trace_id;
            break;
        case spdlog::level::debug:
            method = JniUtil::get_log_debug_id;
            break;
        case spdlog::level::info:
            method = JniUtil::get_log_info_id;
            break;
        case spdlog::level::warn:
            method = JniUtil::get_log_warn_id;
            break;
        // err, critical and any other level all go to the error method.
        default:
            method = JniUtil::get_log_error_id;
            break;
    }
    if (method == nullptr) {
        return;
    }
    // NewStringUTF would take modified UTF-8; the record is standard UTF-8, possibly broken.
    std::u16string units = kestrun::jni::utf8ToUtf16(text);
    // The length passed is a count of UTF-16 units, not bytes.
    jstring line = env->NewString(reinterpret_cast<const jchar*>(units.data()),
                                  static_cast<jsize>(units.size()));
    if (line == nullptr) {
        env->ExceptionClear();
        cleared.fetch_add(1);
        return;
    }
    jvalue arg;
    arg.l = line;
    env->CallStaticVoidMethodA(cls, method, &arg);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        cleared.fetch_add(1);
    }
    // A pool thread never returns to Java, so without this delete every record's string would stay
    // referenced until the thread detaches.
    env->DeleteLocalRef(line);
}

void jni_sink::set_pattern(const std::string& pattern) {
    // A pattern set here always gets local time and "\n" as its line ending.
    formatter_ = std::make_unique<spdlog::pattern_formatter>(
        pattern, spdlog::pattern_time_type::local, "\n");
}

void jni_sink::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) {
    formatter_ = std::move(sink_formatter);
}
