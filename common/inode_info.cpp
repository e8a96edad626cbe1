/*
 * Converts file metadata between the InodeInfo record and three generated wrappers: FileletStatus
 * for RPC, InodeStatus for the backend and TinyInodeStatus for short listings. Decoding funnels
 * through setInodeMembers, with convert adding the filelet-level fields. batchConvertFrom spreads
 * a list over TBB workers, and each worker fills its own slots of a presized result. One-byte
 * enumerations pass through fromByte and toByte, so the members hold 0..255. The crypto policy is
 * copied into a new wrapper on each copy, decode and encode, and text members of a new record
 * start as one shared empty string.
 */
#include "common/inode_info.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <ostream>

#include "common/generated/crypto_policy_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/message_enums.h"
#include "common/generated/tiny_inode_status_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

using kestrun::protocol::type::CompressionType;
using kestrun::protocol::type::CryptoPolicyProto;
using kestrun::protocol::type::FileletStatusProto;
using kestrun::protocol::type::FileletType;
using kestrun::protocol::type::FsState;
using kestrun::protocol::type::InodeStatusProto;
using kestrun::protocol::type::StoragePolicy;
using kestrun::protocol::type::TinyInodeStatusProto;

namespace {

// One-byte enumeration fields travel as unsigned bytes; the members keep them as they came.
int32_t fromByte(int8_t wire) { return static_cast<uint8_t>(wire); }
// Only the low 8 bits travel. For example, 200 is sent as -56 and fromByte turns -56 back into
// 200, while 300 would arrive as 44.
int8_t toByte(int32_t member) { return static_cast<int8_t>(static_cast<uint8_t>(member)); }

// A wrapper without backing buffer holding the policy's five values, strings shared. Getters of
// such a wrapper never write, so it can be read from several threads.
InodeInfo::CryptoPolicyProtoPtr copyPolicy(const InodeInfo::CryptoPolicyProtoPtr& source) {
    auto copy = std::make_shared<CryptoPolicyProto>();
    copy->setCipherSuite(source->getCipherSuite());
    copy->setKeyIdName(source->getKeyIdName());
    copy->setKeyIdVersion(source->getKeyIdVersion());
    copy->setEdek(source->getEdek());
    copy->setIv(source->getIv());
    return copy;
}

// The name of an enumeration value, or its number when the table has no entry for it.
template <typename Enum>
std::string enumText(int32_t value, const char* (*nameOf)(Enum), bool nameless) {
    // Values outside 0..127 skip the lookup and print as their number, for example 200 as "200".
    if (value >= 0 && value <= 127) {
        const char* name = nameOf(static_cast<Enum>(value));
        // An empty name falls back to the number unless the caller marks the value nameless. For
        // example, FsState 24 prints as "24", but type 2 prints as "".
        if (name[0] != '\0' || nameless) return name;
    }
    return std::to_string(value);
}

std::string typeText(int32_t type) {
    // Value 2 of the type table is a valid entry without a name.
    return enumText(type, &kestrun::protocol::type::EnumNameFileletType, type == 2);
}

void printText(std::ostream& os, const StringPtr& text) {
    if (text) {
        os << *text;
    } else {
        os << "<null>";
    }
}

// ThreadSanitizer cannot see the synchronisation inside the TBB library, which is not
// instrumented, and reports its work stealing as races; thread-sanitizer builds therefore convert
// a batch in order on the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSerialBatch = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSerialBatch = true;
#else
constexpr bool kSerialBatch = false;
#endif
#else
constexpr bool kSerialBatch = false;
#endif

}  // namespace

namespace {

// The empty text every new record starts with, shared without a reference count: records are
// built by the hundred thousand per listing, and nine allocations each were a tenth of its cost.
// Strings are never changed in place (see the header), so sharing one is safe.
const StringPtr& inodeInfoEmptyText() {
    static std::string text;
    // The aliasing constructor with an empty owner gives a non-null pointer with no control block.
    // Copies of it therefore do no reference counting and never delete the static string.
    static const StringPtr shared(std::shared_ptr<void>(), &text);
    return shared;
}

}  // namespace

InodeInfo::InodeInfo()
    : fileId(inodeInfoEmptyText()),
      parentId(inodeInfoEmptyText()),
      fileName(inodeInfoEmptyText()),
      owner(inodeInfoEmptyText()),
      ownerGroup(inodeInfoEmptyText()),
      attributes(inodeInfoEmptyText()),
      etag(inodeInfoEmptyText()),
      fileletText(inodeInfoEmptyText()),
      fileletBlob(inodeInfoEmptyText()) {
    // Both times are taken from separate clock reads, so they can differ by a millisecond.
    atime = KestrunUtil::getCurrentMilliSeconds();
    mtime = KestrunUtil::getCurrentMilliSeconds();
}

// Members not set by initWith keep their default initial values.
InodeInfo::InodeInfo(const InodeInfo& other) { initWith(other); }

InodeInfo& InodeInfo::operator=(const InodeInfo& other) {
    // The guard keeps a self-assignment from copying the crypto policy onto itself.
    if (this != &other) initWith(other);
    return *this;
}

// Text members are copied as shared pointers, so both records refer to the same strings. A crypto
// policy is copied into a new wrapper, so neither record reads through the other's wrapper.
void InodeInfo::initWith(const InodeInfo& other) {
    type = other.type;
    fileId = other.fileId;
    parentId = other.parentId;
    size = other.size;
    fileName = other.fileName;
    owner = other.owner;
    ownerGroup = other.ownerGroup;
    atime = other.atime;
    mtime = other.mtime;
    attributes = other.attributes;
    fileletText = other.fileletText;
    fileletBlob = other.fileletBlob;
    state = other.state;
    dcLoaded = other.dcLoaded;
    etag = other.etag;
    storagePolicy = other.storagePolicy;
    permission = other.permission;
    compressionType = other.compressionType;
    shard = other.shard;
    restoreStatus = other.restoreStatus;
    if (other.cryptoPolicy) cryptoPolicy = copyPolicy(other.cryptoPolicy);
    auxValue = other.auxValue;
    attachment = other.attachment;
}

void InodeInfo::setInodeMembers(const InodeStatusProtoPtr& inode) {
    // The enum goes through int8_t and fromByte, so a wire byte of 255 becomes 255 rather than -1.
    type = fromByte(static_cast<int8_t>(inode->getType()));
    fileId = inode->getFileId();
    parentId = inode->getParentId();
    size = inode->getSize();
    fileName = inode->getFileName();
    permission = inode->getPermission();
    owner = inode->getOwner();
    ownerGroup = inode->getOwnerGroup();
    mtime = inode->getModificationTime();
    atime = inode->getAccessTime();
    attributes = inode->getAttributesData();
    state = fromByte(static_cast<int8_t>(inode->getState()));
    dcLoaded = inode->getDcLoaded();
    etag = inode->getEtag();
    storagePolicy = fromByte(static_cast<int8_t>(inode->getStoragePolicy()));
    compressionType = fromByte(static_cast<int8_t>(inode->getCompressionType()));
    auto policy = inode->getCryptoPolicy();
    // A missing policy resets the member to null instead of keeping the previous record's policy.
    cryptoPolicy = policy ? copyPolicy(policy) : nullptr;
    // The shard is read as a signed byte, and fromByte maps it to 0..255 like the enums.
    shard = fromByte(inode->getShard());
}

bool InodeInfo::convert(const FileletStatusProtoPtr& status) {
    // With a null status or no inode, the method returns false before touching any member.
    if (!status) return false;
    auto inode = status->getInode();
    if (!inode) return false;
    setInodeMembers(inode);
    fileletText = status->getAttrText1();
    fileletBlob = status->getAttrBytes2();
    versionId = status->getAttrText3();
    restoreStatus = fromByte(status->getRestoreStatus());
    return true;
}

InodeInfoPtr InodeInfo::convertFrom(const FileletStatusProtoPtr& status) {
    auto info = std::make_shared<InodeInfo>();
    // A failed conversion yields null rather than a partly filled record.
    if (!info->convert(status)) return nullptr;
    return info;
}

InodeInfoListPtr InodeInfo::batchConvertFrom(const FileletStatusListPtr& statuses) {
    auto result = std::make_shared<InodeInfoList>();
    const size_t n = statuses->size();
    // An empty input returns an empty list without starting any parallel work.
    if (n == 0) return result;
    // Presizing lets each worker assign only its own indices, with no shared growth. An entry that
    // fails to convert stays null.
    result->resize(n);
    if (kSerialBatch) {
        // The serial path produces the same list in the same order as the parallel one.
        for (size_t i = 0; i < n; ++i) (*result)[i] = convertFrom((*statuses)[i]);
        return result;
    }
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, 1),
        [statuses, result](const tbb::blocked_range<size_t>& range) {
            for (size_t i = range.begin(); i != range.end(); ++i) {
                (*result)[i] = convertFrom((*statuses)[i]);
            }
        },
        tbb::auto_partitioner(), context);
    return result;
}

bool InodeInfo::decodeForRpc(const StringPtr& data) {
    if (!data) {
        KLOG(ERROR) << "Decode input is NULL";
        return false;
    }
    auto status = FileletStatusProto::fromData(data);
    // A null decode and a missing inode are both logged with the buffer size and refused.
    if (!status || !status->getInode()) {
        KLOG(ERROR) << "Corruption flatbuffer " << data->size();
        return false;
    }
    return convert(status);
}

bool InodeInfo::decodeForBackend(const StringPtr& data) {
    if (!data) {
        KLOG(ERROR) << "Decode input is NULL";
        return false;
    }
    auto inode = InodeStatusProto::fromData(data);
    if (!inode) {
        KLOG(ERROR) << "Corruption flatbuffer " << data->size();
        return false;
    }
    // The backend form has no filelet fields, so versionId, fileletText, fileletBlob and
    // restoreStatus keep their current values.
    setInodeMembers(inode);
    return true;
}

InodeInfo::InodeStatusProtoPtr InodeInfo::toInodeStatusProto() const {
    auto inode = std::make_shared<InodeStatusProto>();
    inode->setType(static_cast<FileletType>(toByte(type)));
    inode->setFileId(fileId);
    inode->setParentId(parentId);
    inode->setFileName(fileName);
    inode->setSize(size);
    inode->setPermission(permission);
    inode->setOwner(owner);
    inode->setOwnerGroup(ownerGroup);
    inode->setModificationTime(mtime);
    inode->setAttributesData(attributes);
    inode->setState(static_cast<FsState>(toByte(state)));
    inode->setStoragePolicy(static_cast<StoragePolicy>(toByte(storagePolicy)));
    inode->setEtag(etag);
    inode->setDcLoaded(dcLoaded);
    inode->setAccessTime(atime);
    inode->setCompressionType(static_cast<CompressionType>(toByte(compressionType)));
    // The member is shared with copies and readers; encode a private copy of it.
    if (cryptoPolicy) inode->setCryptoPolicyData(copyPolicy(cryptoPolicy)->encode());
    inode->setShard(toByte(shard));
    return inode;
}

StringPtr InodeInfo::encodeForBackend() { return toInodeStatusProto()->encode(); }

InodeInfo::FileletStatusProtoPtr InodeInfo::toFileletStatusProto() const {
    auto status = std::make_shared<FileletStatusProto>();
    // The inode travels inside the filelet status as encoded bytes.
    status->setInodeData(toInodeStatusProto()->encode());
    // Null texts are skipped and stay absent, whereas the blob below is always written.
    if (fileletText) status->setAttrText1(fileletText);
    // The blob is copied into a new string, and a null blob is written as empty rather than
    // absent.
    status->setAttrBytes2(fileletBlob ? std::make_shared<std::string>(*fileletBlob)
                                      : std::make_shared<std::string>());
    if (versionId) status->setAttrText3(versionId);
    status->setRestoreStatus(toByte(restoreStatus));
    return status;
}

StringPtr InodeInfo::encodeForRpc() { return toFileletStatusProto()->encode(); }

InodeInfo::TinyInodeStatusProtoPtr InodeInfo::toTinyInodeStatusProto() const {
    auto tiny = std::make_shared<TinyInodeStatusProto>();
    tiny->setType(static_cast<FileletType>(toByte(type)));
    // A file id that is null or empty sets the flag.
    tiny->setNoFileId(!fileId || fileId->empty());
    tiny->setFileName(fileName);
    tiny->setOwner(owner);
    tiny->setOwnerGroup(ownerGroup);
    tiny->setPermission(permission);
    return tiny;
}

StringPtr InodeInfo::toType(int32_t type) { return std::make_shared<std::string>(typeText(type)); }

int32_t InodeInfo::toType(const StringPtr& name) {
    if (!name) return kUnknownType;
    // Only the exact names map: Directory to 0 and File to 1. Null, other case spellings and every
    // other name give kUnknownType.
    if (*name == "Directory") return 0;
    if (*name == "File") return 1;
    return kUnknownType;
}

void InodeInfo::print(std::ostream& os) const {
    using namespace kestrun::protocol::type;
    os << "InodeInfo [ ";
    printText(os, fileName);
    os << " " << typeText(type);
    os << " id/pid ";
    printText(os, fileId);
    os << "/";
    printText(os, parentId);
    os << " size " << size;
    os << " atime/mtime " << atime << "/" << mtime;
    os << " (o:og) ";
    printText(os, owner);
    os << ":";
    printText(os, ownerGroup);
    if (attributes && !attributes->empty()) {
        // Attributes are opaque bytes: show the text up to the first zero byte.
        os << " _attr " << attributes->c_str();
    }
    os << " state " << enumText(state, &EnumNameFsState, false);
    if (dcLoaded) os << " dcLoaded " << 1;
    if (etag && !etag->empty()) os << " etag " << *etag;
    os << " policy " << enumText(storagePolicy, &EnumNameStoragePolicy, false);
    os << " compression type " << enumText(compressionType, &EnumNameCompressionType, false);
    os << " crypto ";
    if (cryptoPolicy) {
        printText(os, cryptoPolicy->getKeyIdName());
    } else {
        os << "NONE";
    }
    os << " restore status " << restoreStatus;
    // The permission is printed in octal, so 0775 shows as 775, and std::dec restores decimal
    // output for later writes to the stream.
    os << " perm " << std::oct << permission << std::dec;
    // Only a non-zero shard is noted, and without its value.
    if (shard != 0) os << " SHARD ";
    os << " P";
    printText(os, extraText);
    os << " ]";
}

std::ostream& operator<<(std::ostream& os, const InodeInfo& info) {
    info.print(os);
    return os;
}
