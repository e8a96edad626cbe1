// An IPv4 address and port, printed as "ip:port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

struct EndPoint {
    uint32_t ip = 0;  // host byte order; 0 when unset
    int port = 0;

    std::string ToString() const;
    bool operator==(const EndPoint& o) const { return ip == o.ip && port == o.port; }
    bool operator<(const EndPoint& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
};

// Parses "a.b.c.d:port" (numeric address only). Returns false for anything else or a port
// outside 0..65535.
bool ParseEndPoint(std::string_view text, EndPoint* out);
// Parses "host:port", resolving a host name to its first IPv4 address.
bool ResolveEndPoint(std::string_view text, EndPoint* out);

}  // namespace rpc
