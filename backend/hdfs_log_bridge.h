#pragma once

// Routes the HDFS client layer's log records into the system's log: the text alone, at the same
// severity; the layer's verbose records only when FLAGS_v is above 98.

// Installs the bridge for the whole process. Safe to call more than once.
void installHdfsLogBridge();
