/*
 * Converts between "ip:port" text and EndPoint, keeping the address in host byte order; both
 * parsers share one host/port splitter.
 */
#include "rpc/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

namespace rpc {
namespace {

bool SplitHostPort(std::string_view text, std::string* host, int* port) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string_view p = text.substr(colon + 1);
    int value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The whole port text must be digits, so "80x" fails; from_chars accepts a leading minus,
    // which the range check then rejects.
    if (ec != std::errc() || ptr != p.data() + p.size() || value < 0 || value > 65535) {
        return false;
    }
    host->assign(text.substr(0, colon));
    *port = value;
    return true;
}

}  // namespace

std::string EndPoint::ToString() const {
    in_addr a{};
    a.s_addr = htonl(ip);
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(port);
}

bool ParseEndPoint(std::string_view text, EndPoint* out) {
    std::string host;
    int port = 0;
    if (!SplitHostPort(text, &host, &port)) return false;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    out->ip = ntohl(a.s_addr);
    out->port = port;
    return true;
}

bool ResolveEndPoint(std::string_view text, EndPoint* out) {
    // A numeric address is taken without a lookup; otherwise the name goes to getaddrinfo, limited
    // to IPv4, and only the first result is used.
    if (ParseEndPoint(text, out)) return true;
    std::string host;
    int port = 0;
    if (!SplitHostPort(text, &host, &port)) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    out->ip = ntohl(sin->sin_addr.s_addr);
    out->port = port;
    freeaddrinfo(res);
    return true;
}

}  // namespace rpc
