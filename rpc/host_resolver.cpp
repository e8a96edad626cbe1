/*
 * Resolves a host name and port into socket addresses for the HTTP client, unless the name matches
 * a domain set by a test, in which case the only result is 127.0.0.1. A global domain list,
 * guarded by a mutex, is swapped in by ScopedLoopbackHostsForTesting and restored when it is
 * destroyed, so instances nest. Other names go to getaddrinfo, and its results are returned with
 * IPv4 entries ahead of the rest.
 */
#include "rpc/host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace rpc {
namespace {

std::mutex g_loopback_mutex;
std::vector<std::string> g_loopback_domains;

// Matches a whole name or a suffix on a label boundary. With domain "example.test",
// "b.example.test" matches, but "bexample.test" does not, because the character before the suffix
// must be '.'.
bool IsLoopbackOverride(const std::string& host) {
    std::lock_guard<std::mutex> lock(g_loopback_mutex);
    for (const std::string& d : g_loopback_domains) {
        if (host == d) return true;
        if (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
            host[host.size() - d.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// Only the sockaddr_in part of the storage is filled in, with the port in network byte order; len
// tells callers how much of addr is valid.
ResolvedAddress Loopback(int port) {
    ResolvedAddress r;
    auto* in = reinterpret_cast<sockaddr_in*>(&r.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r.len = sizeof(sockaddr_in);
    return r;
}

}  // namespace

std::string ResolvedAddress::ToString() const {
    // INET6_ADDRSTRLEN is the longest textual IPv6 address, so the same buffer also fits any IPv4
    // text.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
        return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "<unknown address>";
}

int ResolveHost(const std::string& host, int port, std::vector<ResolvedAddress>* out,
                std::string* error_text) {
    out->clear();
    if (host.empty()) {
        *error_text = "Empty host name";
        return EINVAL;
    }
    if (port <= 0 || port > 65535) {
        *error_text = "Invalid port " + std::to_string(port) + " for " + host;
        return EINVAL;
    }
    if (IsLoopbackOverride(host)) {
        out->push_back(Loopback(port));
        return 0;
    }
    // Bracketed IPv6 literals arrive without brackets from the URI parser, but accept both.
    std::string name = host;
    // Requiring more than two characters keeps "[]" from turning into an empty name.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG returns a family only when the machine has an address of that family
    // configured.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    // Giving the port as the service puts it into every returned sockaddr, so no result needs it
    // patched in afterwards.
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        *error_text = "Fail to resolve host " + host + ": " + gai_strerror(rc);
        return EHOSTUNREACH;
    }
    // IPv4 first: loopback test servers and most stores listen there.
    for (int pass = 0; pass < 2; ++pass) {
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            const bool v4 = ai->ai_family == AF_INET;
            if ((pass == 0) != v4 || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
            ResolvedAddress r;
            std::memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
            r.len = ai->ai_addrlen;
            out->push_back(r);
        }
    }
    freeaddrinfo(res);
    if (out->empty()) {
        *error_text = "No usable address for host " + host;
        return EHOSTUNREACH;
    }
    return 0;
}

ScopedLoopbackHostsForTesting::ScopedLoopbackHostsForTesting(std::vector<std::string> domains) {
    std::lock_guard<std::mutex> lock(g_loopback_mutex);
    // The previous list is kept and put back by the destructor, so nested instances unwind in
    // reverse order.
    previous_ = std::move(g_loopback_domains);
    g_loopback_domains = std::move(domains);
}

ScopedLoopbackHostsForTesting::~ScopedLoopbackHostsForTesting() {
    std::lock_guard<std::mutex> lock(g_loopback_mutex);
    g_loopback_domains = std::move(previous_);
}

}  // namespace rpc
