// Enumeration name tables and the text conversions of the message schema.
#include <gtest/gtest.h>

#include <string>

#include "common/generated/message_enums.h"

namespace kestrun::protocol::type {
namespace {

// Checks the generated enumeration helpers. Each name lookup returns the name of a listed value
// and an empty string for a gap in its table or a value past either end. The name arrays are
// indexed by the numeric value. FileletTypeFromText accepts only the exact, case-sensitive names
// Directory and File. QorStorageClassOfPolicy gives three policies their own object store class
// and every other value Standard.
TEST(MessageEnums, NamesAndValuesOutsideTheirTables) {
    EXPECT_STREQ(EnumNameFileletType(FileletType::Directory), "Directory");
    EXPECT_STREQ(EnumNameFileletType(FileletType::Symlink), "Symlink");
    // Value 2 lies inside the type table but has no name, so it reads as empty, just as 7 and -1
    // do from outside the table.
    EXPECT_STREQ(EnumNameFileletType(static_cast<FileletType>(2)), "");
    EXPECT_STREQ(EnumNameFileletType(static_cast<FileletType>(7)), "");
    EXPECT_STREQ(EnumNameFileletType(static_cast<FileletType>(-1)), "");
    EXPECT_STREQ(EnumNameFsState(FsState::ColdAR), "ColdAR");
    EXPECT_STREQ(EnumNameFsState(static_cast<FsState>(24)), "");
    EXPECT_STREQ(EnumNameNamespaceMode(NamespaceMode::BLOCK_MODE), "BLOCK_MODE");
    EXPECT_STREQ(EnumNameNamespaceMode(NamespaceMode::Unknown), "Unknown");
    EXPECT_STREQ(EnumNameStoragePolicy(StoragePolicy::COLD_ARCHIVE), "COLD_ARCHIVE");
    EXPECT_STREQ(EnumNameCompressionType(CompressionType::ZSTD), "ZSTD");
    // Compression value 2 is also a nameless gap, not a value past the end.
    EXPECT_STREQ(EnumNameCompressionType(static_cast<CompressionType>(2)), "");
    EXPECT_STREQ(EnumNameAtomicRenameType(AtomicRenameType::LODO), "LODO");
    EXPECT_STREQ(EnumNameContainerType(ContainerType::BLOCK2M), "BLOCK2M");
    EXPECT_STREQ(EnumNameLocalReplicaPolicy(LocalReplicaPolicy::LOCAL_PERSISTENT),
                 "LOCAL_PERSISTENT");
    // The tables are indexed by value.
    EXPECT_STREQ(EnumNamesFsState()[static_cast<int>(FsState::Finalized)], "Finalized");
    // The array itself holds the empty entry at index 2, so the gap is part of the table and the
    // lookup does not create it.
    EXPECT_STREQ(EnumNamesFileletType()[2], "");
    EXPECT_STREQ(EnumNamesAtomicRenameType()[2], "QOR");
}

TEST(MessageEnums, FileletTypeFromText) {
    // Each case pairs an input text with the type it must parse to. Symlink has a name in the
    // table, yet it parses as Unknown, because only Directory and File are recognised.
    const struct {
        const char* text;  // null: no text
        FileletType want;
    } cases[] = {
        {"Directory", FileletType::Directory},
        {"File", FileletType::File},
        {"directory", FileletType::Unknown},
        {"Symlink", FileletType::Unknown},
        {"", FileletType::Unknown},
        {nullptr, FileletType::Unknown},
    };
    for (const auto& c : cases) {
        // The non-null cases pass the address of this local copy, which stays alive for the call;
        // the null case passes nullptr itself.
        const std::string text = c.text ? c.text : "";
        // The streamed text names the failing case in the test output, with "-" standing for the
        // null case.
        EXPECT_EQ(FileletTypeFromText(c.text ? &text : nullptr), c.want) << (c.text ? c.text : "-");
    }
}

TEST(MessageEnums, ObjectStoreStorageClass) {
    EXPECT_STREQ(QorStorageClassOfPolicy(StoragePolicy::AR), "Archive");
    EXPECT_STREQ(QorStorageClassOfPolicy(StoragePolicy::IA), "IA");
    EXPECT_STREQ(QorStorageClassOfPolicy(StoragePolicy::COLD_ARCHIVE), "ColdArchive");
    // Only AR, IA and COLD_ARCHIVE have classes of their own. COLD, WARM and the unlisted value 42
    // all fall back to Standard.
    EXPECT_STREQ(QorStorageClassOfPolicy(StoragePolicy::COLD), "Standard");
    EXPECT_STREQ(QorStorageClassOfPolicy(StoragePolicy::WARM), "Standard");
    EXPECT_STREQ(QorStorageClassOfPolicy(static_cast<StoragePolicy>(42)), "Standard");
}

}  // namespace
}  // namespace kestrun::protocol::type
