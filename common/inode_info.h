#pragma once

// InodeInfo: the client's in-memory status of one file or directory, behind every getattr and
// every listing entry. It has two wire forms, both finished flatbuffers without file identifier:
// the RPC form (a FileletStatus whose `inode` field holds a whole InodeStatus, plus four
// filelet-level fields) and the backend form (the InodeStatus alone).
//
// Strings are shared and never changed in place: copies share them, conversions replace them.
// Decoding copies every present string out of the received buffer; an absent string becomes a
// null member. Enumeration bytes pass through unchanged, also outside their tables.
//
// Threading: one writer at a time, any number of readers. A record's crypto policy is always a
// wrapper without backing buffer that the record never changes, so reading, copying and
// encoding a record from several threads at once is safe.
//
// Failure rule: the decoders return false (with an error log) and leave the record unchanged.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class InodeInfo;
using InodeInfoPtr = std::shared_ptr<InodeInfo>;
using InodeInfoList = std::vector<InodeInfoPtr>;
using InodeInfoListPtr = std::shared_ptr<InodeInfoList>;

class InodeInfo {
  public:
    using FileletStatusProtoPtr = kestrun::protocol::type::FileletStatusProtoPtr;
    using InodeStatusProtoPtr = kestrun::protocol::type::InodeStatusProtoPtr;
    using TinyInodeStatusProtoPtr = kestrun::protocol::type::TinyInodeStatusProtoPtr;
    using CryptoPolicyProtoPtr = kestrun::protocol::type::CryptoPolicyProtoPtr;
    using FileletStatusList = std::vector<FileletStatusProtoPtr>;
    using FileletStatusListPtr = std::shared_ptr<FileletStatusList>;

    static constexpr int32_t kDefaultType = 1;           // File
    static constexpr int16_t kDefaultPermission = 0775;  // 509
    static constexpr int32_t kDefaultState = 1;          // Creating
    static constexpr int32_t kDefaultStoragePolicy = 4;  // WARM
    static constexpr int32_t kUnknownType = 3;           // Unknown

    // Defaults; atime and mtime from the current wall clock (atime read first). The nine
    // strings are empty and shared by every new record.
    InodeInfo();
    // Shared members start null and are then copied with initWith; extraText and versionId stay
    // null.
    InodeInfo(const InodeInfo& other);
    // initWith: extraText and versionId keep their own values.
    InodeInfo& operator=(const InodeInfo& other);
    virtual ~InodeInfo() = default;

    // Copies every member but extraText and versionId. Strings and attachment are shared; a
    // source crypto policy is copied into a new wrapper; no source policy leaves ours as it is.
    void initWith(const InodeInfo& other);

    // Fills the record from a filelet status: the inode members from its InodeStatus, the
    // filelet members from the status itself. False, with the record unchanged, for a null
    // status or one whose inode bytes are missing or fail verification.
    bool convert(const FileletStatusProtoPtr& status);
    // A new record converted from the status; null where convert fails.
    static InodeInfoPtr convertFrom(const FileletStatusProtoPtr& status);
    // convertFrom of every element, in parallel (grain 1). Slot i belongs to input i; a slot is
    // null where its input is null or has no valid inode. An exception of one conversion reaches
    // the caller. The input list must be present, and its elements must not be used by other
    // threads while the batch runs (the wrappers cache what they decode).
    static InodeInfoListPtr batchConvertFrom(const FileletStatusListPtr& statuses);

    virtual StringPtr encodeForBackend();
    virtual bool decodeForBackend(const StringPtr& data);
    virtual StringPtr encodeForRpc();
    virtual bool decodeForRpc(const StringPtr& data);
    // One line, no newline: "InodeInfo [ name type id/pid ... P<extraText> ]".
    virtual void print(std::ostream& os) const;

    FileletStatusProtoPtr toFileletStatusProto() const;
    InodeStatusProtoPtr toInodeStatusProto() const;
    TinyInodeStatusProtoPtr toTinyInodeStatusProto() const;

    // The type's name ("" for 2, the number for a value outside the table).
    static StringPtr toType(int32_t type);
    // "Directory" gives 0, "File" gives 1; anything else, null included, gives 3.
    static int32_t toType(const StringPtr& name);

    int32_t type = kDefaultType;
    StringPtr fileId;
    StringPtr parentId;
    int64_t size = 0;
    StringPtr fileName;
    int16_t permission = kDefaultPermission;
    StringPtr owner;
    StringPtr ownerGroup;
    int64_t mtime = 0;  // milliseconds since the Unix epoch
    int64_t atime = 0;  // milliseconds since the Unix epoch
    StringPtr attributes;
    int32_t state = kDefaultState;
    bool dcLoaded = false;
    StringPtr etag;
    int32_t storagePolicy = kDefaultStoragePolicy;
    int32_t compressionType = 0;
    CryptoPolicyProtoPtr cryptoPolicy;  // null: not encrypted
    int32_t restoreStatus = 0;
    int64_t auxValue = 0;  // in memory only
    int32_t shard = 0;
    StringPtr fileletText;
    StringPtr fileletBlob;
    std::shared_ptr<void> attachment;  // in memory only, shared by copies
    StringPtr extraText;               // printed after " P"; never copied
    StringPtr versionId;

  private:
    // Fills the inode members from a verified InodeStatus.
    void setInodeMembers(const InodeStatusProtoPtr& inode);
};

std::ostream& operator<<(std::ostream& os, const InodeInfo& info);
