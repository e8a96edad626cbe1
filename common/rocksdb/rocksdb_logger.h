#pragma once

// Captures the diagnostic log of a RocksDB store: lines are buffered in memory and, at each flush
// the store asks for, appended to "<log dir>/<store name>-rocksdb.log" of the process's file log
// (rotated once to ".1" above 64 MiB). Without a file log the buffered text is dropped at flush.

#include <rocksdb/env.h>

#include <cstdarg>
#include <mutex>
#include <sstream>
#include <string>

#include "common/string_ptr.h"

class RocksdbLogger : public rocksdb::Logger {
  public:
    static constexpr uint64_t kRotateSize = 67108864;

    explicit RocksdbLogger(StringPtr name);
    ~RocksdbLogger() override = default;

    using rocksdb::Logger::Logv;
    void Logv(const char* format, va_list ap) override;
    void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override;
    void Flush() override;

    // The text buffered since the last flush.
    std::string bufferedText();
    // Appends the buffered text to the file log of `directory` and empties the buffer.
    void flushTo(const std::string& directory);

  private:
    StringPtr name_;
    std::mutex mutex_;
    std::ostringstream buffer_;
};
