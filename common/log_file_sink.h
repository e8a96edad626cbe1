#pragma once

// The rotating file sink of the file log back end. Files are opened without following a symbolic
// link, created 0644, and refused when they are not regular files owned by the effective user.
// A full file moves to the name with ".1" before its extension, earlier ones move up, and the
// oldest beyond maxFiles is deleted.

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>
#include <string>

// Opens path for appending (or truncated) under the rules above; -1 with errno on refusal.
int openOwnedLogFile(const char* path, bool append);

class LogFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Throws spdlog::spdlog_ex when the file cannot be opened.
    LogFileSink(std::string path, size_t maxSize, size_t maxFiles);
    ~LogFileSink() override;

    // "dir/prog-x.LOG" with index 2 gives "dir/prog-x.2.LOG"; index 0 gives the path itself.
    static std::string rotatedName(const std::string& path, size_t index);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void open(bool append);
    void rotate();

    std::string path_;
    size_t maxSize_;
    size_t maxFiles_;
    size_t currentSize_ = 0;
    FILE* file_ = nullptr;
};
