/*
 * Trims the URL and rejects it if any blank or control byte remains. It then removes the fragment
 * and query from the end, takes a scheme ending in "://", and splits what remains at the first '/'
 * into an authority and a path. The authority yields user info, port and host. A rejection clears
 * every field and sets status_ to -1, while success keeps the 0 that Clear set. RequestTarget and
 * ToString rebuild text from the fields.
 */
#include "rpc/uri.h"

#include <cctype>

namespace rpc {
namespace {

bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Removes only spaces, tabs, CR and LF; other control bytes are left for SetHttpURL's check to
// reject.
std::string_view Trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

void URI::Clear() {
    status_ = 0;
    port_ = -1;
    scheme_.clear();
    user_info_.clear();
    host_.clear();
    path_.clear();
    query_.clear();
    fragment_.clear();
}

int URI::SetHttpURL(std::string_view url) {
    Clear();
    std::string_view s = Trim(url);
    for (char c : s) {
        auto uc = static_cast<unsigned char>(c);
        // Fields were already cleared above, so only the status needs setting here.
        if (uc <= 0x20 || uc == 0x7f) {
            status_ = -1;
            return -1;
        }
    }
    // Fragment and query come off the end first.
    size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
        fragment_.assign(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    size_t qm = s.find('?');
    if (qm != std::string_view::npos) {
        query_.assign(s.substr(qm + 1));
        s = s.substr(0, qm);
    }
    // Scheme.
    size_t sep = s.find("://");
    if (sep != std::string_view::npos) {
        std::string_view scheme = s.substr(0, sep);
        bool ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
        for (char c : scheme) ok = ok && IsSchemeChar(c);
        if (!ok) {
            Clear();
            status_ = -1;
            return -1;
        }
        scheme_.assign(scheme);
        s = s.substr(sep + 3);
    } else if (!s.empty() && s.front() == '/') {
        path_.assign(s);
        return 0;
    }
    // Authority up to the first slash.
    size_t slash = s.find('/');
    // With no slash, substr takes the whole remaining string and the path stays empty.
    std::string_view authority = s.substr(0, slash);
    if (slash != std::string_view::npos) path_.assign(s.substr(slash));
    // The last '@' ends the user info, so "key:secret@bucket" gives user info "key:secret" and
    // host "bucket".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        user_info_.assign(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view p = authority.substr(colon + 1);
        int port = 0;
        // At most five digits keeps the accumulated value well inside int before the 65535 check.
        // For example, "99999" parses and is then rejected, and a non-digit makes ok false even
        // though the loop keeps adding.
        bool ok = !p.empty() && p.size() <= 5;
        for (char c : p) {
            ok = ok && std::isdigit(static_cast<unsigned char>(c));
            port = port * 10 + (c - '0');
        }
        if (!ok || port > 65535) {
            Clear();
            status_ = -1;
            return -1;
        }
        port_ = port;
        authority = authority.substr(0, colon);
    }
    host_.assign(authority);
    return 0;
}

std::string URI::RequestTarget() const {
    std::string out = path_.empty() ? "/" : path_;
    if (!query_.empty()) out += "?" + query_;
    if (!fragment_.empty()) out += "#" + fragment_;
    return out;
}

// The user info is never printed, and the port appears only when it is 0 or more.
std::string URI::ToString() const {
    std::string out;
    if (!scheme_.empty()) out += scheme_ + "://";
    out += host_;
    if (port_ >= 0) out += ":" + std::to_string(port_);
    out += path_;
    if (!query_.empty()) out += "?" + query_;
    if (!fragment_.empty()) out += "#" + fragment_;
    return out;
}

}  // namespace rpc
