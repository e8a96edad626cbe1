// Logging of the HDFS client layer: its own process-wide sink (see rpc/layer_log.h), which writes
// to stderr tagged "hdfs" until the process installs a function with SetLogFunction.
#pragma once

#include "rpc/layer_log.h"

namespace Hdfs {

using layer_log::LogFunction;
using layer_log::LogSeverity;
using layer_log::VerbosityFunction;

inline constinit layer_log::LayerSink gLogSink{"hdfs"};

inline void SetLogFunction(LogFunction fn) { gLogSink.setLogFunction(fn); }
inline void SetVerbosityFunction(VerbosityFunction fn) { gLogSink.setVerbosityFunction(fn); }

}  // namespace Hdfs

#define HDFS_LOG(sev) LAYER_LOG(::Hdfs::gLogSink, sev)
#define HDFS_VLOG(n) LAYER_VLOG(::Hdfs::gLogSink, n)
