#pragma once

// A spdlog sink that keeps the formatted lines, and a fixture helper that makes a logger over it
// the default logger for the duration of a test.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrun::testing {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// Installs a logger over a CaptureSink as the default logger, with the given pattern and level,
// and puts the previous default back when it goes out of scope.
class ScopedCaptureLogger {
  public:
    explicit ScopedCaptureLogger(const std::string& pattern = "%L %@] %v",
                                 spdlog::level::level_enum level = spdlog::level::info)
        : sink_(std::make_shared<CaptureSink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_pattern(pattern);
        logger->set_level(level);
        spdlog::set_default_logger(logger);
    }
    ~ScopedCaptureLogger() { spdlog::set_default_logger(previous_); }

    CaptureSink& sink() { return *sink_; }
    std::vector<std::string> lines() { return sink_->lines(); }

  private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// How many of `lines` contain `text`.
inline size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& line : lines) {
        n += line.find(text) != std::string::npos;
    }
    return n;
}

// Whether one of `lines` contains `text`.
inline bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    return countContaining(lines, text) > 0;
}

}  // namespace kestrun::testing
