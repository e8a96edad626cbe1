#include "backend/hdfs_log_bridge.h"

#include <string_view>

#include "common/kestrun_log_message.h"
#include "hdfs/log.h"

namespace {

int32_t ToKestrunSeverity(Hdfs::LogSeverity severity) {
    switch (severity) {
        case Hdfs::LogSeverity::kInfo:
            return KLOG_SEVERITY_INFO;
        case Hdfs::LogSeverity::kWarning:
            return KLOG_SEVERITY_WARNING;
        case Hdfs::LogSeverity::kError:
            return KLOG_SEVERITY_ERROR;
        case Hdfs::LogSeverity::kFatal:
            return KLOG_SEVERITY_FATAL;
    }
    return KLOG_SEVERITY_INFO;
}

void WriteRecord(Hdfs::LogSeverity severity, const char* file, int line,
                 std::string_view message) {
    KestrunLogMessage(file, line, ToKestrunSeverity(severity)).stream() << message;
}

// The layer's verbose level n is made at FLAGS_v 98 + n.
int Verbosity() { return FLAGS_v > 98 ? FLAGS_v - 98 : 0; }

}  // namespace

void installHdfsLogBridge() {
    Hdfs::SetVerbosityFunction(&Verbosity);
    Hdfs::SetLogFunction(&WriteRecord);
}
