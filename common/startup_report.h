#pragma once

#include <string>

// Reports a start-up, configuration or stop event: the text goes to the safe log and, once the
// main log is set up, also to the main log, with the same source file, line and severity
// (0 info, 1 warning, 2 error, 3 fatal).
void reportStartupEvent(const char* file, int line, int severity, const std::string& text);

#define KESTRUN_REPORT_ERROR(text) reportStartupEvent(__FILE__, __LINE__, 2, (text))
#define KESTRUN_REPORT_INFO(text) reportStartupEvent(__FILE__, __LINE__, 0, (text))
