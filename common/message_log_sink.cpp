/*
 * Hands the message wrappers a function that turns each decode warning into a warning-severity
 * process log record, keeping its file and line.
 */
#include "common/message_log_sink.h"

#include <string>

#include "common/generated/message_support.h"
#include "common/kestrun_log_message.h"

namespace {

void logDecodeWarning(const char* file, int line, const std::string& text) {
    KestrunLogMessage(file, line, KLOG_SEVERITY_WARNING).stream() << text;
}

}  // namespace

void installMessageLogSink() { kestrun::protocol::type::setDecodeLogSink(&logDecodeWarning); }
