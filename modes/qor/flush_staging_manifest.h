#pragma once

// FlushStagingManifest: the manifest.json of a recoverable file's staging area. One JSON object
// whose values are all strings:
//
//   "uploadId"     the file's multipart upload id (absent before the upload started)
//   "flushPartId"  the number of the part in progress (0 before the first write)
//   "crc"          the CRC-64 of every byte the flush covered, unsigned decimal
//   "parts"        per part number: {"partId", "etag"} once uploaded, or {"partitions": {"1":
//                  path, "2": path, ...}} while in progress (paths without scheme or bucket)
//
// The writer fills a new document at every flush and uploads its text whole; the recover call
// parses the stored text through the same class. Getters hand out copies; setters write back
// into the document. Keys are plain words or decimals and never contain ".".

#include <memory>

#include "common/string_ptr.h"

class JsonData;

class FlushStagingManifest {
  public:
    explicit FlushStagingManifest(std::shared_ptr<JsonData> document);
    virtual ~FlushStagingManifest() = default;

    StringPtr toString() const;

    void setUploadId(const StringPtr& uploadId);
    void setFlushPartId(const StringPtr& partId);
    void setCheckSum(const StringPtr& crc);
    // Empty texts, never null, when absent.
    StringPtr getUploadId() const;
    StringPtr getFlushPartId() const;
    StringPtr getCheckSum() const;

    std::shared_ptr<JsonData> getParts() const;
    std::shared_ptr<JsonData> getPart(const StringPtr& partId) const;
    // Replaces the part's member by {"partId", "etag"}.
    void setPartEtag(const StringPtr& partId, const StringPtr& etag);
    // Null when the part is absent; an empty text when it has no "etag".
    StringPtr getPartEtag(const StringPtr& partId) const;
    // Sets one partition path of the part, keeping the member's other keys.
    void setPartPartitionPath(const StringPtr& partId, const StringPtr& partitionNumber,
                              const StringPtr& path);
    std::shared_ptr<JsonData> getPartitions(const StringPtr& partId) const;
    // Null when the part or its partitions are absent; empty when the partition is.
    StringPtr getPartPartitionPath(const StringPtr& partId, const StringPtr& partitionNumber) const;

  private:
    std::shared_ptr<JsonData> document;
};
