#pragma once

// The backend URI that decides which call family or SDK stream serves a mount path: the path
// itself for object-store and HDFS paths (the namespace table is not consulted), else the URI of
// the path's namespace.

#include <memory>
#include <string>

class LibclientMain;

enum class BackendKind { kNone, kObjectStore, kHdfs };

// "hdfs..." is HDFS, "qor", "s3", "cos" or "obs..." an object store; case-sensitive prefixes.
BackendKind backendKindOf(const std::shared_ptr<std::string>& uri);

// Null when the namespace has no description (warning "Failed to find namespace info for <ns>"
// or, with `requireCacheMode`, "Failed to find namespace <ns>") or, with `requireCacheMode`, when
// the namespace is not in cache mode (warning "Namespace <ns> is <MODE>").
std::shared_ptr<std::string> backendUriOf(const std::shared_ptr<LibclientMain>& main,
                                          const std::shared_ptr<std::string>& path,
                                          const std::shared_ptr<std::string>& nsName,
                                          bool requireCacheMode);

// "<null>" for a null text.
std::string textOrNull(const std::shared_ptr<std::string>& text);
