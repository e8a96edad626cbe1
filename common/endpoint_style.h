#pragma once

// How an object-store endpoint is addressed.

#include <string>

// True when requests to the endpoint must name the bucket in the path: an address, a host
// without a domain, or a name with a port.
bool endpointNeedsPathStyle(const std::string& endpoint);
