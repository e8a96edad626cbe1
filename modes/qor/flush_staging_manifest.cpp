// The staging manifest over a JSON document.

#include "modes/qor/flush_staging_manifest.h"

#include <string>

#include "common/json_data.h"

namespace {

// Member names of the manifest; the getters pass these shared pointers to `get` and `getChild`,
// and the setters dereference them to get the key text.
const StringPtr kUploadId = std::make_shared<std::string>("uploadId");
const StringPtr kFlushPartId = std::make_shared<std::string>("flushPartId");
const StringPtr kCrc = std::make_shared<std::string>("crc");
const StringPtr kParts = std::make_shared<std::string>("parts");
const StringPtr kPartitions = std::make_shared<std::string>("partitions");
const StringPtr kEtag = std::make_shared<std::string>("etag");

// Turns a missing value into an empty text, which is how the three plain getters keep their
// promise never to return null.
StringPtr orEmpty(StringPtr s) { return s ? s : std::make_shared<std::string>(); }
// A null argument is stored as "" rather than leaving the key out, so after any setter the key is
// present.
std::string textOrEmpty(const StringPtr& s) { return s ? *s : std::string(); }

}  // namespace

// A null document is replaced by an empty one, so no member has to check `document` before using
// it.
FlushStagingManifest::FlushStagingManifest(std::shared_ptr<JsonData> document)
    : document(document ? std::move(document) : std::make_shared<JsonData>()) {}

StringPtr FlushStagingManifest::toString() const { return document->toString(); }

void FlushStagingManifest::setUploadId(const StringPtr& uploadId) {
    document->put(*kUploadId, textOrEmpty(uploadId));
}
void FlushStagingManifest::setFlushPartId(const StringPtr& partId) {
    document->put(*kFlushPartId, textOrEmpty(partId));
}
void FlushStagingManifest::setCheckSum(const StringPtr& crc) {
    document->put(*kCrc, textOrEmpty(crc));
}

StringPtr FlushStagingManifest::getUploadId() const { return orEmpty(document->get(kUploadId)); }
StringPtr FlushStagingManifest::getFlushPartId() const {
    return orEmpty(document->get(kFlushPartId));
}
StringPtr FlushStagingManifest::getCheckSum() const { return orEmpty(document->get(kCrc)); }

std::shared_ptr<JsonData> FlushStagingManifest::getParts() const {
    return document->getChild(kParts);
}

// Null in three cases: the id is null, the id is empty, or the document has no "parts" member.
std::shared_ptr<JsonData> FlushStagingManifest::getPart(const StringPtr& partId) const {
    auto parts = getParts();
    if (!parts || !partId || partId->empty()) return nullptr;
    return parts->getChild(partId);
}

// Builds the member from nothing, so any "partitions" the part had are dropped. Example: part "3"
// holding {"partitions":{...}} becomes {"partId":"3","etag":"e"}. The whole "parts" object, new
// member included, is then written back over the document's "parts".
void FlushStagingManifest::setPartEtag(const StringPtr& partId, const StringPtr& etag) {
    JsonData part;
    part.put("partId", textOrEmpty(partId));
    part.put(*kEtag, textOrEmpty(etag));
    auto parts = getParts();
    if (!parts) parts = std::make_shared<JsonData>();
    parts->putChild(textOrEmpty(partId), part);
    document->putChild(*kParts, *parts);
}

StringPtr FlushStagingManifest::getPartEtag(const StringPtr& partId) const {
    auto part = getPart(partId);
    if (!part) return nullptr;
    return orEmpty(part->get(kEtag));
}

// Read, modify, write back through three levels: parts, then the part, then its partitions. Each
// missing level starts empty, the path is set, and each level is put back into its parent from the
// innermost out, so sibling partitions and an existing "etag" survive. Example: part "5",
// partition "2", path "a/b" gives parts."5".partitions."2" = "a/b".
void FlushStagingManifest::setPartPartitionPath(const StringPtr& partId,
                                                const StringPtr& partitionNumber,
                                                const StringPtr& path) {
    auto parts = getParts();
    if (!parts) parts = std::make_shared<JsonData>();
    auto part = parts->getChild(partId);
    if (!part) part = std::make_shared<JsonData>();
    auto partitions = part->getChild(kPartitions);
    if (!partitions) partitions = std::make_shared<JsonData>();
    partitions->put(textOrEmpty(partitionNumber), textOrEmpty(path));
    part->putChild(*kPartitions, *partitions);
    parts->putChild(textOrEmpty(partId), *part);
    document->putChild(*kParts, *parts);
}

std::shared_ptr<JsonData> FlushStagingManifest::getPartitions(const StringPtr& partId) const {
    auto part = getPart(partId);
    return part ? part->getChild(kPartitions) : nullptr;
}

// Returning null instead of "" lets the caller tell an absent part or partitions object from an
// absent partition number.
StringPtr FlushStagingManifest::getPartPartitionPath(const StringPtr& partId,
                                                     const StringPtr& partitionNumber) const {
    auto partitions = getPartitions(partId);
    if (!partitions || !partitionNumber || partitionNumber->empty()) return nullptr;
    return orEmpty(partitions->get(partitionNumber));
}
