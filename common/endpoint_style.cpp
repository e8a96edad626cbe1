/*
 * Decides from an endpoint string whether the bucket name goes in the request path.
 */
#include "common/endpoint_style.h"

#include <arpa/inet.h>

bool endpointNeedsPathStyle(const std::string& endpoint) {
    std::string host = endpoint;
    if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    if (auto slash = host.find('/'); slash != std::string::npos) host = host.substr(0, slash);
    // After the scheme and path are cut off, a colon means a port or an IPv6 address, e.g.
    // "host:9000".
    if (host.find(':') != std::string::npos) return true;
    in_addr addr;
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 || host.find('.') == std::string::npos;
}
