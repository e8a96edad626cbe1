#include "backend/hdfs_log_bridge.h"

#include <string_view>

#include "common/kestrun_log_message.h"
#include "hdfs/log.h"

namespace {

// The layer's severities are the system's, value for value.
static_assert(static_cast<int32_t>(Hdfs::LogSeverity::kInfo) == KLOG_SEVERITY_INFO);
static_assert(static_cast<int32_t>(Hdfs::LogSeverity::kWarning) == KLOG_SEVERITY_WARNING);
static_assert(static_cast<int32_t>(Hdfs::LogSeverity::kError) == KLOG_SEVERITY_ERROR);
static_assert(static_cast<int32_t>(Hdfs::LogSeverity::kFatal) == KLOG_SEVERITY_FATAL);

void WriteRecord(Hdfs::LogSeverity severity, const char* file, int line, std::string_view message) {
    KestrunLogMessage(file, line, static_cast<int32_t>(severity)).stream() << message;
}

// The layer's verbose level n is made at FLAGS_v 98 + n.
int Verbosity() { return FLAGS_v > 98 ? FLAGS_v - 98 : 0; }

}  // namespace

void installHdfsLogBridge() {
    Hdfs::SetVerbosityFunction(&Verbosity);
    Hdfs::SetLogFunction(&WriteRecord);
}
