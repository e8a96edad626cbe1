/*
 * Checks two small record types: KestrunStatus keeps a code and a message cut to 199 characters,
 * with ok() giving an empty message, and the encryption key records hold shared string pointers
 * that start null in EncryptionKey but empty in EncryptionKeySummary.
 */
#include "crypto/kestrun_status.h"

#include <gtest/gtest.h>

#include "crypto/encryption_key.h"

TEST(KestrunStatusTest, MessageIsCutAt199Characters) {
    EXPECT_STREQ(KestrunStatus::ok()->getMessage(), "");
    EXPECT_TRUE(KestrunStatus::ok()->isOk());
    auto status = KestrunStatus::error(-3, std::string(300, 'm'));
    EXPECT_EQ(status->getCode(), -3);
    EXPECT_FALSE(status->isOk());
    // A 300-character message comes back as its first 199 characters.
    EXPECT_EQ(std::string(status->getMessage()), std::string(199, 'm'));
    // Exactly 199 characters pass through whole, so the cut starts only past that length.
    EXPECT_EQ(std::string(KestrunStatus(7, std::string(199, 'x')).getMessage()).size(), 199u);
}

TEST(EncryptionKeyTest, RecordsShareTheirStrings) {
    EncryptionKey empty;
    EXPECT_FALSE(empty.getKeyIdName());
    EXPECT_FALSE(empty.getMaterial());
    auto material = std::make_shared<std::string>("raw");
    empty.setMaterial(material);
    // Pointer equality shows the record keeps the very string it was given.
    EXPECT_EQ(empty.getMaterial().get(), material.get());
    empty.setEncryptionKeyId(std::make_shared<std::string>("id-1"));
    EXPECT_EQ(*empty.getEncryptionKeyId(), "id-1");

    EncryptionKeySummary summary;
    // Unlike EncryptionKey, a default summary holds present but empty strings, so concatenating
    // all three gives "".
    ASSERT_TRUE(summary.getKeyIdName() && summary.getCreateTime() && summary.getUpdateTime());
    EXPECT_EQ(*summary.getKeyIdName() + *summary.getCreateTime() + *summary.getUpdateTime(), "");
}
