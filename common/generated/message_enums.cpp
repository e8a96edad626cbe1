/*
 * Maps each one-byte enumeration of the message schema to its name through a static table indexed
 * by value, and converts a few values to and from text. Every table ends with a null entry. The
 * EnumNames functions hand out whole tables that callers walk up to that null. The EnumName
 * functions go through nameOf, which checks the value against the table length less the terminator
 * and gives "" outside it. FileletTypeFromText knows only two names, and QorStorageClassOfPolicy
 * gives three policies their own storage class and every other value "Standard".
 */
#include "common/generated/message_enums.h"

#include <iterator>

namespace kestrun::protocol::type {
namespace {

const char* const kCompressionType[] = {"NONE", "ZSTD", nullptr};
const char* const kLocalReplicaPolicy[] = {"NO_LOCAL", "LOCAL_TRANSIENT", "LOCAL_PERSISTENT",
                                           nullptr};
const char* const kContainerType[] = {"BLOCK8M", "BLOCK4M", "BLOCK2M", nullptr};
const char* const kAtomicRenameType[] = {"NS", "LODO", "QOR", nullptr};
const char* const kStoragePolicy[] = {"UNKNOWN", "AR",           "IA",       "COLD",
                                      "WARM",    "HOT",          "WARM_PIN", "HOT_PIN",
                                      "AR_READ", "COLD_ARCHIVE", nullptr};
const char* const kNamespaceMode[] = {"CACHE_MODE", "BLOCK_MODE", "Unknown", "STREAM_CACHE_MODE",
                                      nullptr};
// Order follows the FsState numbering; for example, index 23 is "ColdAR" for ColdAR = 23.
const char* const kFsState[] = {"Unknown",   "Creating",   "Finalized", "ToIA",    "IA",
                                "ToAR",      "AR",         "ToCold",    "COLD",    "ToWarm",
                                "WARM",      "ToWarmPin",  "WARM_PIN",  "ToHot",   "HOT",
                                "ToHotPin",  "HOT_PIN",    "ToARREAD",  "AR_READ", "LC_ONLY",
                                "ToBackend", "LC_BACKEND", "ToColdAR",  "ColdAR",  nullptr};
// Index 2 is "" because FileletType has no value 2, which keeps every later name at its value's
// index.
const char* const kFileletType[] = {"Directory", "File",      "",        "Unknown",
                                    "PhyLink",   "Reference", "Symlink", nullptr};

// Each table ends with a null entry, which is not a value.
template <typename E, size_t N>
const char* nameOf(const char* const (&table)[N], E e) {
    // The int cast makes a negative byte fail the check below instead of indexing before the
    // table.
    const auto v = static_cast<int>(e);
    // N counts the null terminator, so kCompressionType (N = 3) names 0 and 1 and gives "" rather
    // than a null pointer for 2.
    if (v < 0 || v >= static_cast<int>(N) - 1) return "";
    return table[v];
}

}  // namespace

// Each returns the static table itself, which stays valid for the whole program and ends with a
// null entry.
const char* const* EnumNamesCompressionType() { return kCompressionType; }
const char* const* EnumNamesLocalReplicaPolicy() { return kLocalReplicaPolicy; }
const char* const* EnumNamesContainerType() { return kContainerType; }
const char* const* EnumNamesAtomicRenameType() { return kAtomicRenameType; }
const char* const* EnumNamesStoragePolicy() { return kStoragePolicy; }
const char* const* EnumNamesNamespaceMode() { return kNamespaceMode; }
const char* const* EnumNamesFsState() { return kFsState; }
const char* const* EnumNamesFileletType() { return kFileletType; }

const char* EnumNameCompressionType(CompressionType e) { return nameOf(kCompressionType, e); }
const char* EnumNameLocalReplicaPolicy(LocalReplicaPolicy e) {
    return nameOf(kLocalReplicaPolicy, e);
}
const char* EnumNameContainerType(ContainerType e) { return nameOf(kContainerType, e); }
const char* EnumNameAtomicRenameType(AtomicRenameType e) { return nameOf(kAtomicRenameType, e); }
const char* EnumNameStoragePolicy(StoragePolicy e) { return nameOf(kStoragePolicy, e); }
const char* EnumNameNamespaceMode(NamespaceMode e) { return nameOf(kNamespaceMode, e); }
const char* EnumNameFsState(FsState e) { return nameOf(kFsState, e); }
const char* EnumNameFileletType(FileletType e) { return nameOf(kFileletType, e); }

// Matching is exact and case-sensitive; the names of the other types, such as "Symlink", also give
// Unknown.
FileletType FileletTypeFromText(const std::string* text) {
    if (text != nullptr) {
        if (*text == "Directory") return FileletType::Directory;
        if (*text == "File") return FileletType::File;
    }
    return FileletType::Unknown;
}

// The default also takes UNKNOWN, COLD, the WARM and HOT variants, AR_READ and any value outside
// the enum.
const char* QorStorageClassOfPolicy(StoragePolicy policy) {
    switch (policy) {
        case StoragePolicy::AR:
            return "Archive";
        case StoragePolicy::IA:
            return "IA";
        case StoragePolicy::COLD_ARCHIVE:
            return "ColdArchive";
        default:
            return "Standard";
    }
}

}  // namespace kestrun::protocol::type
