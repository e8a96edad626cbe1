#pragma once

// The part uploads of an S3 cache-mode writer: the object-store writers' upload tasks and task
// group, with "s3" in their log lines (the writer sets the group's label).
//
// A task reads its local part file into a buffer of the process's IO quota (30 s wait at most),
// uploads it as one part and deletes the file only once the part is in the store; a part file
// shorter than its length fails the part with 23010. The group bounds the unfinished parts of a
// file ("client.qor.upload.max-pending-tasks-per-stream", 10), polling every `pollInterval`
// (10 ms) and uploading on the caller's thread after `submitWaitLimit` (60 s); a wait for a part
// lasts at most `partWaitLimit` (600 s, 24006 after it). Task outcomes and the group's failed
// flag are published with release stores and read with acquire loads.

#include "modes/qor/cache_qor_upload_task.h"
#include "modes/qor/cache_qor_upload_task_group.h"

namespace kestrun::modes::s3 {

using CacheS3UploadTask = CacheQorUploadTask;
using CacheS3UploadTaskGroup = CacheQorUploadTaskGroup;

}  // namespace kestrun::modes::s3
