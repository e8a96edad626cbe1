#pragma once

// Resolves a path whose components may hold wildcards ("*", "?", "[...]", with the rules of
// fnmatch, each component matched on its own: a wildcard never crosses a "/"). Components are
// expanded left to right: a wildcard component is matched against the entries directly under
// each prefix found so far. With ignoreHidden, names beginning with "_" or "." never match.
// The keys come back without a trailing "/", in listing order; null when a listing failed.

#include <memory>

#include "common/string_ptr.h"

class S3RequestOptions;

namespace s3call {

bool hasWildcard(const std::string& component);
// True when the name matches the pattern (one path component each).
bool globMatch(const std::string& pattern, const std::string& name);
StringPtrListPtr resolveGlob(const std::shared_ptr<S3RequestOptions>& options,
                             const StringPtr& bucket, const StringPtr& path, bool ignoreHidden);

}  // namespace s3call
