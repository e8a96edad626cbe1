#include "common/secret_mask.h"

#include "common/str_util.h"

namespace {

bool isUrlEnd(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
           c == '>' || c == ',' || c == ';';
}

// Finds the user info after the "://" at position sep. Returns true and its [begin, end) when the
// authority carries one.
bool findUserInfo(std::string_view text, size_t sep, size_t* begin, size_t* end) {
    size_t start = sep + 3;
    size_t at = std::string_view::npos;
    for (size_t i = start; i < text.size() && !isUrlEnd(text[i]); ++i) {
        if (text[i] == '@') {
            at = i;
            break;
        }
    }
    if (at == std::string_view::npos || at == start) {
        return false;
    }
    std::string_view cand = text.substr(start, at - start);
    size_t colon = cand.find(':');
    size_t slash = cand.find_first_of("/?#");
    if (colon == std::string_view::npos) {
        // A lone user name or token; an "@" inside the path ("host/dir/a@b") is no user info.
        if (slash != std::string_view::npos) {
            return false;
        }
    } else if (slash != std::string_view::npos && slash < colon) {
        // "host/path:x@y": the colon is in the path. A key id holds no "/", so in "key:secret@"
        // the colon always comes first; "host:port/path@x" is masked too, as it cannot be told
        // apart from a secret that holds "/".
        return false;
    }
    *begin = start;
    *end = at;
    return true;
}

}  // namespace

bool hasUrlUserInfo(std::string_view text) {
    size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string_view::npos) {
        size_t b = 0;
        size_t e = 0;
        if (findUserInfo(text, pos, &b, &e)) {
            return true;
        }
        pos += 3;
    }
    return false;
}

std::string maskUrlUserInfo(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string_view::npos) {
        size_t b = 0;
        size_t e = 0;
        if (findUserInfo(text, pos, &b, &e)) {
            out.append(text.substr(copied, b - copied));
            out.append(kSecretMask);
            copied = e;
            pos = e;
        } else {
            pos += 3;
        }
    }
    out.append(text.substr(copied));
    return out;
}

bool isSecretKeyName(std::string_view key) {
    return StrUtil::containsNoCase(key, "secret") || StrUtil::containsNoCase(key, "password") ||
           StrUtil::containsNoCase(key, "token");
}

std::string maskConfigValue(std::string_view key, std::string_view value) {
    if (isSecretKeyName(key) && !value.empty()) {
        return std::string(kSecretMask);
    }
    return maskUrlUserInfo(value);
}
