#pragma once

// Routes the RPC layer's log records into the system's log records (file, line and severity
// kept; verbose records guarded by the verbosity flag).

// Installs the bridge for the whole process. Safe to call more than once.
void installRpcLogBridge();
