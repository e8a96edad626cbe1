#pragma once

// The record of a flushable multipart upload of the S3 cache mode: the object-store mode's
// staging manifest (upload id, flushed part, checksum, and per part its ETag or its staged
// partitions, in a JSON document the caller owns). The S3 mode has no flushable writer yet, so
// nothing makes one.

#include "modes/qor/flush_staging_manifest.h"

namespace kestrun::modes::s3 {

using S3FlushStagingManifest = FlushStagingManifest;

}  // namespace kestrun::modes::s3
