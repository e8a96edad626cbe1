#include "common/secret_mask.h"

#include <gtest/gtest.h>

TEST(SecretMask, UrlUserInfo) {
    const std::pair<const char*, const char*> cases[] = {
        {"qor://AK:SK@bucket/a", "qor://***@bucket/a"},
        {"s3://AK:SK:TOKEN@bucket", "s3://***@bucket"},
        {"s3://AKIA:ab/cd+ef@bucket/x", "s3://***@bucket/x"},  // secret holding "/"
        {"hdfs://user@nn:8020/p", "hdfs://***@nn:8020/p"},
        {"a qor://k:s@b/x and s3://k2:s2@c/y end", "a qor://***@b/x and s3://***@c/y end"},
        {"qor://bucket/dir/a@b", "qor://bucket/dir/a@b"},  // "@" in the path
        {"qor://bucket/p:q@r", "qor://bucket/p:q@r"},
        {"qor://bucket/a b@c", "qor://bucket/a b@c"},
        {"qor://@bucket", "qor://@bucket"},
        {"no url here k:s@x", "no url here k:s@x"},
        {"", ""},
        {"://", "://"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(maskUrlUserInfo(in), out) << in;
        // hasUrlUserInfo is true exactly when masking changed the text.
        EXPECT_EQ(hasUrlUserInfo(in), std::string(in) != out) << in;
    }
}

TEST(SecretMask, SecretKeyNames) {
    // Matching ignores case and needs the whole word, so "secre" does not match.
    for (const char* k : {"fs.qor.accessKeySecret", "kms.Password", "sts.TOKEN", "secret"}) {
        EXPECT_TRUE(isSecretKeyName(k)) << k;
    }
    for (const char* k : {"fs.qor.accessKeyId", "logger.dir", "", "secre"}) {
        EXPECT_FALSE(isSecretKeyName(k)) << k;
    }
    // A secret key turns a non-empty value into "***" and keeps an empty one. Other keys still get
    // URL user-info masking.
    EXPECT_EQ(maskConfigValue("a.secret", "xyz"), "***");
    EXPECT_EQ(maskConfigValue("a.secret", ""), "");
    EXPECT_EQ(maskConfigValue("endpoint", "http://k:s@h/"), "http://***@h/");
    EXPECT_EQ(maskConfigValue("endpoint", "h"), "h");
}
