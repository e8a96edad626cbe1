// Logging of the RPC layer: its own process-wide sink (see rpc/layer_log.h), which writes to stderr
// tagged "rpc" until the process installs a function with SetLogFunction.
#pragma once

#include "rpc/layer_log.h"

namespace rpc {

using layer_log::LogFunction;
using layer_log::LogSeverity;
using layer_log::VerbosityFunction;

inline constinit layer_log::LayerSink gLogSink{"rpc"};

inline void SetLogFunction(LogFunction fn) { gLogSink.setLogFunction(fn); }
inline void SetVerbosityFunction(VerbosityFunction fn) { gLogSink.setVerbosityFunction(fn); }

}  // namespace rpc

#define RPC_LOG(sev) LAYER_LOG(::rpc::gLogSink, sev)
#define RPC_VLOG(n) LAYER_VLOG(::rpc::gLogSink, n)
