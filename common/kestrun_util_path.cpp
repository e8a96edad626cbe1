// Path and object-key rules of KestrunUtil.
#include <string_view>

#include "common/kestrun_util.h"
#include "common/kestrun_util_text.h"
#include "common/str_util.h"

namespace {

using kestrun_util_text::newText;
using kestrun_util_text::Text;
using kestrun_util_text::viewOf;

inline bool startsWith(std::string_view text, std::string_view prefix) {
    // The length check comes first, so substr never reaches past the end of text.
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The root key followed by "/" when it lacks one; the caller has checked it is not empty.
std::string rootWithSlash(const Text& root) {
    // The caller's root is copied, not changed. back() is well defined because the caller has
    // already refused empty roots.
    std::string key = *root;
    if (key.back() != '/') {
        key.push_back('/');
    }
    return key;
}

}  // namespace

// Matches on the leading letters alone; no "://" is required.
bool KestrunUtil::isVnfPath(const Text& path) { return path && startsWith(*path, "vnf"); }

bool KestrunUtil::isHdfsPath(const Text& path) { return path && startsWith(*path, "hdfs"); }

bool KestrunUtil::isObjectPath(const Text& path) {
    if (!path) {
        return false;
    }
    std::string_view text(*path);
    return startsWith(text, "qor") || startsWith(text, "s3") || startsWith(text, "cos") ||
           startsWith(text, "obs");
}

bool KestrunUtil::hasTrailingSlash(const Text& path) {
    // Null and empty text both count as having a trailing slash.
    return !path || path->empty() || path->back() == '/';
}

Text KestrunUtil::maybeAddTrailingSlash(const Text& path) {
    if (!path || path->empty()) {
        // Null or empty text gives empty text, not "/".
        return newText();
    }
    Text result = newText(*path);
    if (result->back() != '/') {
        result->push_back('/');
    }
    return result;
}

Text KestrunUtil::pathToLegalPath(const Text& path) {
    if (!path || path->empty()) {
        return newText();
    }
    // "/" is kept as it is; stripping its slash would leave it empty.
    if (*path == "/") {
        return newText("/");
    }
    std::string_view text(*path);
    // Every trailing slash is stripped: "/a/b//" gives "/a/b".
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return newText(text);
}

Text KestrunUtil::pathToQorPath(const Text& path) {
    std::string_view text = viewOf(path);
    // "/" becomes the empty key, and only one leading slash is dropped: "/a/b" gives "a/b" and
    // "//a" gives "/a".
    if (text == "/") {
        return newText();
    }
    if (!text.empty() && text.front() == '/') {
        text.remove_prefix(1);
    }
    return newText(text);
}

KestrunUtil::TextList KestrunUtil::getComponents(const Text& path) {
    return StrUtil::splitString(*pathToQorPath(path), "/");
}

Text KestrunUtil::getParent(const Text& path) {
    if (path && *path == "/") {
        return newText("/");
    }
    Text legal = pathToLegalPath(path);
    // "/a/b" gives "/a". A slash at index 0 ("/a") or no slash ("a") gives "/".
    size_t slash = legal->rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return newText("/");
    }
    legal->resize(slash);
    return legal;
}

Text KestrunUtil::getLastSection(const Text& path) {
    if (!path || *path == "/") {
        return newText();
    }
    while (!path->empty() && path->back() == '/') {
        path->pop_back();
    }
    // After the trim, "/a/b/" gives "b", while "b" alone, with no slash, gives empty text.
    size_t slash = path->rfind('/');
    if (slash == std::string::npos) {
        return newText();
    }
    return newText(std::string_view(*path).substr(slash + 1));
}

bool KestrunUtil::acceptPath(const Text& path, const Text& prefix) {
    std::string_view pattern = viewOf(prefix);
    if (pattern.size() <= 1) {
        return true;
    }
    // The pattern less its last character: "part-*" gives "part-", and "/d/" gives "/d".
    std::string_view cut = pattern.substr(0, pattern.size() - 1);
    std::string_view name = viewOf(path);
    if (pattern.back() == '/') {
        // A directory: itself, or a path that continues with "/" after it.
        return name == cut || startsWith(name, pattern);
    }
    return startsWith(name, cut);
}

Text KestrunUtil::getQorKey(const Text& root, const Text& path) {
    if (!root || root->empty()) {
        return nullptr;
    }
    // A root of "/data" and a path of "x" give "/data/x", and pathToQorPath turns that into
    // "data/x".
    Text key = newText(rootWithSlash(root));
    if (path) {
        key->append(*path);
    }
    return pathToQorPath(key);
}

Text KestrunUtil::getQorFullPath(const Text& bucket, const Text& root, const Text& path) {
    Text key = getQorKey(root, path);
    if (!key) {
        return nullptr;
    }
    Text full = newText("qor://");
    if (bucket) {
        full->append(*bucket);
    }
    full->append("/").append(*key);
    return full;
}

Text KestrunUtil::getMetadataDumpQorKey(const Text& root, const Text& dir, const Text& name,
                                        int32_t number) {
    if (!root || root->empty()) {
        return nullptr;
    }
    Text key = newText(rootWithSlash(root));
    if (dir) {
        key->append(*dir);
    }
    key->append("/inode_metadata_");
    if (name) {
        key->append(*name);
    }
    // Root "/r", dir "d", name "n" and number 2 give "r/d/inode_metadata_n_2.json".
    key->append("_").append(std::to_string(number)).append(".json");
    return pathToQorPath(key);
}
