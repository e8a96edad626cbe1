// The one-byte enumerations of the message schema, their name tables and text conversions.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun::protocol::type {

enum class CompressionType : int8_t { NONE = 0, ZSTD = 1 };

enum class LocalReplicaPolicy : int8_t { NO_LOCAL = 0, LOCAL_TRANSIENT = 1, LOCAL_PERSISTENT = 2 };

enum class ContainerType : int8_t { BLOCK8M = 0, BLOCK4M = 1, BLOCK2M = 2 };

enum class AtomicRenameType : int8_t { NS = 0, LODO = 1, QOR = 2 };

enum class StoragePolicy : int8_t {
    UNKNOWN = 0,
    AR = 1,
    IA = 2,
    COLD = 3,
    WARM = 4,
    HOT = 5,
    WARM_PIN = 6,
    HOT_PIN = 7,
    AR_READ = 8,
    COLD_ARCHIVE = 9,
};

enum class NamespaceMode : int8_t {
    CACHE_MODE = 0,
    BLOCK_MODE = 1,
    Unknown = 2,
    STREAM_CACHE_MODE = 3,
};

enum class FsState : int8_t {
    Unknown = 0,
    Creating = 1,
    Finalized = 2,
    ToIA = 3,
    IA = 4,
    ToAR = 5,
    AR = 6,
    ToCold = 7,
    COLD = 8,
    ToWarm = 9,
    WARM = 10,
    ToWarmPin = 11,
    WARM_PIN = 12,
    ToHot = 13,
    HOT = 14,
    ToHotPin = 15,
    HOT_PIN = 16,
    ToARREAD = 17,
    AR_READ = 18,
    LC_ONLY = 19,
    ToBackend = 20,
    LC_BACKEND = 21,
    ToColdAR = 22,
    ColdAR = 23,
};

// Value 2 has no name.
enum class FileletType : int8_t {
    Directory = 0,
    File = 1,
    Unknown = 3,
    PhyLink = 4,
    Reference = 5,
    Symlink = 6,
};

// State of a cached blocklet copy: 0 no file-access entry, any other value has one.
enum class BlockletState : int8_t { NoAccessEntry = 0, HasAccessEntry = 1 };

// Access bits of a permission check: read 4, write 2, execute 1. Travels in 16-bit fields.
enum class FsAction : int16_t {
    NONE = 0,
    EXECUTE = 1,
    WRITE = 2,
    WRITE_EXECUTE = 3,
    READ = 4,
    READ_EXECUTE = 5,
    READ_WRITE = 6,
    ALL = 7,
};

// Name tables, indexed by value from 0 to the largest value; a value without a name has "".
const char* const* EnumNamesCompressionType();
const char* const* EnumNamesLocalReplicaPolicy();
const char* const* EnumNamesContainerType();
const char* const* EnumNamesAtomicRenameType();
const char* const* EnumNamesStoragePolicy();
const char* const* EnumNamesNamespaceMode();
const char* const* EnumNamesFsState();
const char* const* EnumNamesFileletType();

// The value's name, or "" for a value outside its table.
const char* EnumNameCompressionType(CompressionType e);
const char* EnumNameLocalReplicaPolicy(LocalReplicaPolicy e);
const char* EnumNameContainerType(ContainerType e);
const char* EnumNameAtomicRenameType(AtomicRenameType e);
const char* EnumNameStoragePolicy(StoragePolicy e);
const char* EnumNameNamespaceMode(NamespaceMode e);
const char* EnumNameFsState(FsState e);
const char* EnumNameFileletType(FileletType e);

// "Directory" gives Directory, "File" gives File; any other text, or none, gives Unknown.
FileletType FileletTypeFromText(const std::string* text);

// The object store's storage-class text of a policy: "Archive", "IA", "ColdArchive", else
// "Standard".
const char* QorStorageClassOfPolicy(StoragePolicy policy);

}  // namespace kestrun::protocol::type
