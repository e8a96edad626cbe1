// The staging-area names of the recoverable writer.

#include "modes/qor/flush_staging_paths.h"

#include "common/kestrun_url.h"

namespace flush_staging {

// Every trailing slash is stripped before the leading one is added, so "/" and "///" come out as
// "". Example: "stage//" becomes "stage", then "/stage".
std::string normaliseDir(const std::string& dir) {
    std::string result = dir;
    while (!result.empty() && result.back() == '/') result.pop_back();
    if (result.empty()) return result;
    if (result.front() != '/') result.insert(result.begin(), '/');
    return result;
}

// The file URL is copied by reparsing its text, which keeps scheme, bucket and endpoint; only the
// path gets the directory in front. Example: dir "/stage" with path "/a/b" gives "/stage/a/b".
std::shared_ptr<KestrunUrl> stagingUrlOf(const KestrunUrl& fileUrl, const std::string& dir) {
    if (!fileUrl.isValid()) return nullptr;
    auto url = std::make_shared<KestrunUrl>(fileUrl.toString());
    if (!url->isValid()) return nullptr;
    url->setPath(dir + fileUrl.getPath());
    return url;
}

// Example: a base path "/stage/a/b" with "manifest.json" gives "/stage/a/b/manifest.json".
std::shared_ptr<KestrunUrl> childUrlOf(const KestrunUrl& base, const std::string& name) {
    auto url = std::make_shared<KestrunUrl>(base.toString());
    url->setPath(url->getPath() + "/" + name);
    return url;
}

}  // namespace flush_staging
