#pragma once

// Routes the decode warnings of the message wrappers (common/generated) into the process log.
// The wrapper library sits below the log records in the link order, so it logs through a sink
// of its own that writes to stderr until this is called; the process start-up calls it once,
// next to the other layers' log sinks.
void installMessageLogSink();
