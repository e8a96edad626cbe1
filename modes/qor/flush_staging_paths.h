#pragma once

// Where the recoverable writer keeps a file's staging area, shared by the writer and the recover
// call so that both name the same objects.
//
// The staging directory is a key prefix inside the file's own bucket, normalised to "/dir" (one
// leading slash, no trailing slash: "stage", "stage/", "/stage" and "/stage/" are all "/stage");
// an empty or root directory normalises to "" and names no staging area. The staging area of a
// file is its backend URL with the staging directory put in front of its path; the manifest is
// the object "manifest.json" inside it.

#include <memory>
#include <string>

class KestrunUrl;

namespace flush_staging {

inline constexpr const char* kManifestName = "manifest.json";

// "/dir" form of a staging directory; "" when it names no directory.
std::string normaliseDir(const std::string& dir);
// The staging area's URL of the file at `fileUrl` (scheme, user info, bucket and endpoint kept);
// null when `fileUrl` is not valid.
std::shared_ptr<KestrunUrl> stagingUrlOf(const KestrunUrl& fileUrl, const std::string& dir);
// `base` with "/" and `name` appended to its path.
std::shared_ptr<KestrunUrl> childUrlOf(const KestrunUrl& base, const std::string& name);

}  // namespace flush_staging
