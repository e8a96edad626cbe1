#pragma once

// Glob paths of the delete and rename compose calls. A path is a glob when it holds "*"; "*"
// stands for any run of characters inside one path component and never crosses a "/". Only
// the last component may hold it: "a/b*" names the entries directly under "a/" whose names
// begin with "b"; "a*/b" is refused rather than widened. The matches come back as keys
// without a trailing "/", in listing order (files and subdirectories alike). With
// ignoreHidden, names beginning with "_" or "." never match.

#include <memory>
#include <string>

#include "qor/call/internal/qor_internal_call.h"

namespace qor {

bool isGlob(const StringPtr& path);
// True when the name matches the component pattern; "*" matches any run of characters.
bool globMatch(const std::string& pattern, const std::string& name);
// The matches of a glob path, appended to `out`. Fails with 25027 when the glob is not in the
// last component, or with the listing's status when the directory cannot be listed.
QorStatusPtr resolveGlob(const std::shared_ptr<QorRequestOptions>& options, const StringPtr& bucket,
                         const StringPtr& path, bool ignoreHidden, const char* source,
                         StringPtrList& out);

}  // namespace qor
