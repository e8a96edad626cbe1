#pragma once

// HTTP/1.1 token characters (header names, methods): letters, digits and "!#$%&'*+-.^_`|~".

#include <string_view>

namespace rpc {

inline bool IsHttpTokenChar(char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace rpc
