#pragma once

// Connects the object-store cache-mode writers and the listing walk to the namespace-service
// calls of this folder: the writers' close registers a finished file (3017) when the metadata
// cache is on, and the listing walk lists through the namespace service (3010) when asked to.
// The object-store listing of the walk stays the backend listing.
//
// Called when the object-store root starts; installing again changes nothing.

namespace kestrun::modes::qor {

void installCacheModeHooks();

}  // namespace kestrun::modes::qor
