#pragma once

#include <memory>

class KestrunMainBase;

// Runs `program` in the foreground on the calling thread and returns its exit code. A standard
// exception escaping the program is written to standard error and thrown on.
int kestrun_tool_run(std::shared_ptr<KestrunMainBase> program);
