/*
 * Sends start-up events to the SyncLogger every time, and also to the main log once it is
 * initialised.
 */
#include "common/startup_report.h"

#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "common/sync_logger.h"

void reportStartupEvent(const char* file, int line, int severity, const std::string& text) {
    SyncLogger::getInstance()->log(file, line, severity, text);
    // While the logging instance is null or not yet initialised, the text goes only to the
    // SyncLogger.
    KestrunLogging* logging = KestrunLogging::_instance;
    if (logging != nullptr && logging->isLogInited()) {
        KestrunLogMessage(file, line, severity).stream() << text;
    }
}
