// Host-name resolution of the HTTP client. Names are resolved when a channel is set up; a test may
// route chosen names to the loopback address, so that virtual-host addressing ("bucket.host")
// can be exercised against a server on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace rpc {

// One address a host name resolved to, with the port filled in.
struct ResolvedAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;

    // "a.b.c.d:port" or "[v6]:port".
    std::string ToString() const;
};

// Resolves `host` (a name or a numeric address) for `port`. Returns 0 and at least one address,
// or a non-zero code (a system error number or EAI_* mapped to EHOSTUNREACH) with a text.
int ResolveHost(const std::string& host, int port, std::vector<ResolvedAddress>* out,
                std::string* error_text);

// While an instance lives, every name equal to one of `domains` or ending in "." + one of them
// resolves to 127.0.0.1. Instances nest; the newest wins. Meant for tests only.
class ScopedLoopbackHostsForTesting {
  public:
    explicit ScopedLoopbackHostsForTesting(std::vector<std::string> domains);
    ~ScopedLoopbackHostsForTesting();
    ScopedLoopbackHostsForTesting(const ScopedLoopbackHostsForTesting&) = delete;
    ScopedLoopbackHostsForTesting& operator=(const ScopedLoopbackHostsForTesting&) = delete;

  private:
    std::vector<std::string> previous_;
};

}  // namespace rpc
