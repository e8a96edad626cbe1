#include "common/kestrun_log_message.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/secret_mask.h"

LogStreamBuf::LogStreamBuf(char* buf, int len) : start_(buf), len_(len) { reset(); }

void LogStreamBuf::reset() { setp(start_, start_ + len_ - 2); }

LogStream::LogStream() : std::ostream(nullptr), streambuf_(buf_, kBufferSize) {
    rdbuf(&streambuf_);
}

void LogStream::reset() {
    clear();
    // A manipulator left by an earlier record (std::hex, setw, ...) must not change this one.
    flags(std::ios_base::dec | std::ios_base::skipws);
    width(0);
    precision(6);
    fill(' ');
    streambuf_.reset();
}

const char* LogStream::text(size_t* len) {
    char* begin = streambuf_.pbase();
    char* end = streambuf_.pptr();
    *end = '\0';
    *len = strnlen(begin, static_cast<size_t>(end - begin));
    return begin;
}

namespace {

std::atomic<bool> gSpdlogShutdown{false};
std::mutex gShutdownMutex;
// Records between their check of the shutdown flag and the end of their write. Shutdown raises
// the flag and then waits for this to drain, so no record is still inside a sink while the exit
// sequence destroys what the sinks use.
std::atomic<int> gRecordsInFlight{0};

// The calling thread's stream. A holder object deletes it when the thread exits; a record made
// after that (from a destructor running during thread or process teardown) gets a temporary
// stream that the record deletes itself.
thread_local LogStream* tlsStream = nullptr;
thread_local bool tlsStreamGone = false;

struct ThreadStreamHolder {
    ~ThreadStreamHolder() {
        delete tlsStream;
        tlsStream = nullptr;
        tlsStreamGone = true;
    }
};
thread_local ThreadStreamHolder tlsHolder;

LogStream* threadStream() {
    if (tlsStream == nullptr) {
        tlsStream = new LogStream();
        if (!tlsStreamGone) {
            // Touching the holder constructs it and registers its destructor for this thread.
            static_cast<void>(&tlsHolder);
        }
    }
    return tlsStream;
}

constexpr spdlog::level::level_enum glog2spdLevel[4] = {
    spdlog::level::info, spdlog::level::warn, spdlog::level::err, spdlog::level::critical};

spdlog::level::level_enum toSpdLevel(int32_t severity) {
    if (severity <= 0) {
        return glog2spdLevel[0];
    }
    return glog2spdLevel[severity >= 3 ? 3 : severity];
}

// Built during static initialisation after the spdlog registry, so it is destroyed before the
// registry: the registry is then shut down through our own path and the flag is set before any
// logger goes away.
struct RegistryExitGuard {
    RegistryExitGuard() { spdlog::details::registry::instance(); }
    ~RegistryExitGuard() { kestrunSpdlogShutdown(); }
};
RegistryExitGuard gRegistryExitGuard;

}  // namespace

std::ostream& KestrunLogMessage::stream() {
    LogStream* s = threadStream();
    s->reset();
    return *s;
}

std::ostream& KestrunLogMessage::logStream() { return *threadStream(); }

KestrunLogMessage::~KestrunLogMessage() {
    LogStream* s = threadStream();
    size_t len = 0;
    const char* text = s->text(&len);
    const char* slash = strrchr(file_, '/');
    const char* base = slash != nullptr ? slash + 1 : file_;
    gRecordsInFlight.fetch_add(1, std::memory_order_seq_cst);
    if (!gSpdlogShutdown.load(std::memory_order_seq_cst)) {
        spdlog::logger* logger = spdlog::default_logger_raw();
        spdlog::level::level_enum level = toSpdLevel(severity_);
        if (logger != nullptr && logger->should_log(level)) {
            spdlog::source_loc loc{base, line_, nullptr};
            std::string_view view(text, len);
            try {
                if (hasUrlUserInfo(view)) {
                    std::string masked = maskUrlUserInfo(view);
                    logger->log(loc, level, spdlog::string_view_t(masked.data(), masked.size()));
                } else {
                    logger->log(loc, level, spdlog::string_view_t(text, len));
                }
            } catch (...) {
                // A record never throws out of its statement.
            }
        }
    }
    gRecordsInFlight.fetch_sub(1, std::memory_order_release);
    if (tlsStreamGone) {
        delete tlsStream;
        tlsStream = nullptr;
    }
}

void kestrunSpdlogShutdown() {
    std::lock_guard<std::mutex> lock(gShutdownMutex);
    if (gSpdlogShutdown.load(std::memory_order_acquire)) {
        return;
    }
    // Raised first, so that records made on other threads meanwhile are dropped instead of
    // reaching loggers that are being released.
    gSpdlogShutdown.store(true, std::memory_order_seq_cst);
    // Records that read the flag just before it was raised finish first (a second at most: a
    // thread stopped inside a sink must not hold up the exit).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (gRecordsInFlight.load(std::memory_order_acquire) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Should one still be inside the default logger, that logger (and its sinks) is kept for the
    // rest of the process.
    static auto* keptDefault = new std::shared_ptr<spdlog::logger>();
    *keptDefault = spdlog::default_logger();
    spdlog::shutdown();
}

namespace spdlog {
bool is_shutdown() { return gSpdlogShutdown.load(std::memory_order_acquire); }
}  // namespace spdlog
