/*
 * Connects the RPC library's logging to the Kestrun log. installRpcLogBridge registers a verbosity
 * getter that reads FLAGS_v, and a sink that maps each record's severity and writes the record
 * through KestrunLogMessage with its original file and line.
 */
#include "common/rpc_log_bridge.h"

#include <string_view>

#include "common/kestrun_log_message.h"
#include "rpc/log.h"

namespace {

int32_t ToKestrunSeverity(rpc::LogSeverity severity) {
    switch (severity) {
        case rpc::LogSeverity::kInfo:
            return KLOG_SEVERITY_INFO;
        case rpc::LogSeverity::kWarning:
            return KLOG_SEVERITY_WARNING;
        case rpc::LogSeverity::kError:
            return KLOG_SEVERITY_ERROR;
        case rpc::LogSeverity::kFatal:
            return KLOG_SEVERITY_FATAL;
    }
    // Reached only for a value outside the four named severities; such records are logged as info.
    return KLOG_SEVERITY_INFO;
}

void WriteRecord(rpc::LogSeverity severity, const char* file, int line, std::string_view message) {
    KestrunLogMessage(file, line, ToKestrunSeverity(severity)).stream() << message;
}

int Verbosity() { return FLAGS_v; }

}  // namespace

void installRpcLogBridge() {
    rpc::SetVerbosityFunction(&Verbosity);
    rpc::SetLogFunction(&WriteRecord);
}
