// The pool of ordinary threads that runs completions of asynchronous calls and server methods.
// Started on first use with Settings::completion_threads threads; it lives until the process
// ends.
#pragma once

#include <functional>

namespace rpc {

void RunInCompletionPool(std::function<void()> task);

}  // namespace rpc
