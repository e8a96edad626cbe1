/*
 * Splits product paths by hand into the same groups the pattern describes, then derives the
 * namespace, path, root and parent from them. The constructor normalizes the path: an empty path
 * becomes "/" and trailing slashes are dropped.
 */
#include "common/kestrun_uri.h"

#include <string_view>

#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "common/secret_mask.h"

namespace {

// The schemes of the pattern, in its order. None of them followed by "://" is a prefix of
// another followed by "://", so at most one can match a given text.
constexpr std::string_view kSchemes[] = {"vnf", "qor", "vrk", "hdfs", "s3",
                                         "s3a", "s3n", "cos", "obs"};

}  // namespace

bool KestrunUri::match(const std::string& text, std::string* scheme, std::string* ns,
                       std::string* path) {
    std::string_view view(text);
    for (std::string_view name : kSchemes) {
        if (view.size() < name.size() + 3 || view.substr(0, name.size()) != name ||
            view.substr(name.size(), 3) != "://") {
            continue;
        }
        size_t nsBegin = name.size() + 3;
        size_t nsEnd = nsBegin;
        while (nsEnd < view.size() && view[nsEnd] != '/' && view[nsEnd] != ' ') {
            ++nsEnd;
        }
        if (nsEnd == nsBegin) {
            return false;
        }
        scheme->assign(name);
        ns->assign(view.substr(nsBegin, nsEnd - nsBegin));
        path->assign(view.substr(nsEnd));
        return true;
    }
    return false;
}

KestrunUri::KestrunUri(const std::string& uri) : _uri(uri) {
    if (!match(_uri, &_scheme, &_namespace, &_path)) {
        _valid = false;
    }
    // After a failed match the groups stay empty, so this branch logs the text and marks the
    // object invalid.
    if (!_scheme.empty() && !_namespace.empty()) {
        if (_valid) {
            if (_path.empty()) {
                _path = "/";
            }
            // Trailing slashes go but a lone "/" stays: "/a/b//" becomes "/a/b".
            while (_path.size() > 1 && _path.back() == '/') {
                _path.pop_back();
            }
        }
    } else {
        // The text passes through maskUrlUserInfo before it reaches the log.
        KLOG(WARNING) << "Not valid uri " << maskUrlUserInfo(_uri) << ", ns " << _namespace
                      << ", scheme " << _scheme;
        _valid = false;
    }
}

std::string KestrunUri::getNs() const { return _valid ? _namespace : std::string(); }

std::string KestrunUri::getPath() const { return _valid ? _path : std::string(); }

std::string KestrunUri::getRoot() const {
    if (!_valid) {
        return std::string();
    }
    return _scheme + "://" + _namespace + "/";
}

std::string KestrunUri::getParent() const {
    if (!_valid) {
        return std::string();
    }
    auto parent = KestrunUtil::getParent(std::make_shared<std::string>(_path));
    // The parent text is appended directly after the namespace, with no separator added.
    return _scheme + "://" + _namespace + *parent;
}
