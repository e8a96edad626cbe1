#pragma once

// The daemon's way from its parsed options to a served mount: the client library is started and
// every configured bucket and namespace is checked against the store before anything is mounted;
// only then is the mount made, the terminal left (unless -f) and the request loop run.
//
// A daemon whose store check fails mounts nothing and exits with kStartCheckFailed after one
// line on standard error naming the bucket, the endpoint and the cause. Without -f the process
// forks before any thread starts: the parent waits for the child's verdict and exits with it,
// so a failed start is a failed command also when the daemon runs in the background.

#include <string>

class FuseDfs;

// Exit status of a daemon whose store check failed.
inline constexpr int kStartCheckFailed = 1;

// The cause of a failed store check in the words a user expects: "no such bucket", "access
// denied", "cannot resolve the host", "cannot connect", or "store check failed" for the rest.
std::string startFailureCause(int code, const std::string& message);

// The one line printed for a failed store check (no newline).
std::string startFailureLine(const std::string& bucket, const std::string& endpoint, int code,
                             const std::string& message);

// What is wrong with an endpoint's port ("invalid port 99999"), or "" when it names none or a
// usable one.
std::string endpointPortProblem(const std::string& endpoint);

// The idle-thread limit handed to libfuse's loop: the command line's value when libfuse accepts
// it, else libfuse's own default of 10 (libfuse reports an unset value as an invalid one).
unsigned int saneIdleThreads(unsigned int requested);

// Checks the store, mounts, serves until unmounted; the process exit status.
int runMountedDaemon(FuseDfs& dfs);
