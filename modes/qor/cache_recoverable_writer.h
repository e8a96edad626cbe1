#pragma once

// CacheRecoverableWriter: the writer of an object-store cache-mode file whose write context asks
// for flushable writes. It stages bytes exactly like the staged multipart writer and adds
// durability before close: every flush copies the bytes of the open part file that no earlier
// flush copied into a partition object of the file's staging area (in the file's own bucket) and
// rewrites the area's manifest.json (upload id, ETags of uploaded parts, partitions of the part in
// progress, the part counter and the CRC-64 of every byte written). If the writing process dies,
// the recover call rebuilds the file from the manifest.
//
// Staging area: <staging dir><file path>/; partition k of part p is the object "<p>-<k>" below it
// (the dash keeps part 1 partition 12 apart from part 11 partition 2); the manifest names every
// partition by its path, so readers never build these names themselves.
//
// At close the object is made as the staged writer makes it; then the store's CRC-64 of the
// object is compared with the writer's: only a match deletes the staging area and accepts the
// close. A mismatch fails the close and keeps the staging data for recovery. The multipart upload
// of a failed writer is kept as well: the manifest refers to it.
//
// Threading: as the staged writer (one caller at a time; uploads on the upload pool).

#include <memory>

#include "modes/qor/cache_abstract_writer.h"

class LibQorMain;

class CacheRecoverableWriter : public CacheForwardingWriter {
  public:
    explicit CacheRecoverableWriter(std::shared_ptr<LibQorMain> main);
    ~CacheRecoverableWriter() override;
    // flushMultipartUpload and directUpload are refused with 28000 (the interface's answer).

    class Impl;
    const std::shared_ptr<Impl>& getImpl() const { return impl; }

  private:
    explicit CacheRecoverableWriter(std::shared_ptr<Impl> made);
    std::shared_ptr<Impl> impl;
};
