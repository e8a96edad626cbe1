#pragma once

// Text helpers shared by the KestrunUtil sources.

#include <memory>
#include <string>
#include <string_view>

#include "common/kestrun_util.h"

namespace kestrun_util_text {

using Text = KestrunUtil::Text;

inline std::string_view viewOf(const Text& text) {
    return text ? std::string_view(*text) : std::string_view();
}

inline Text newText(std::string_view text = {}) { return std::make_shared<std::string>(text); }

}  // namespace kestrun_util_text
