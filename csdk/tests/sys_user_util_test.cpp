// User and group lookups against the system databases: the super-user, unknown ids, caching of
// missing records, eviction and private copies of records.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <string>

#include "csdk/sys_user_util.h"

namespace {

// An id no database on a test machine knows.
constexpr uid_t kUnknownUid = 3999999001u;

}  // namespace

TEST(SysUserUtil, IdZeroIsTheSuperUserWithoutALookup) {
    // An unchanged lookup count shows that id 0 was answered without consulting the system
    // database.
    const long before = SysUserUtil::lookupCount();
    EXPECT_EQ(*SysUserUtil::getUser2(0), "hadoop");
    EXPECT_EQ(*SysUserUtil::getGroup2(0), "hadoop");
    EXPECT_EQ(*SysUserUtil::getGroupByUid2(0), "hadoop");
    EXPECT_EQ(SysUserUtil::lookupCount(), before);
}

TEST(SysUserUtil, KnownIdsGiveTheDatabaseNames) {
    // The expected names come from the same cached calls, so the test compares the high-level
    // helpers with the raw record, not with fixed strings.
    const passwd* daemon = SysUserUtil::getpwuid_c(1);
    ASSERT_NE(daemon, nullptr) << "uid 1 is present on Debian";
    const std::string name = daemon->pw_name;
    EXPECT_EQ(*SysUserUtil::getUser2(1), name);
    // getUsername hands back a heap string that the caller owns and must release with free().
    char* c = SysUserUtil::getUsername(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c), name);
    free(c);
    const group* g = SysUserUtil::getgrgid_c(daemon->pw_gid);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(*SysUserUtil::getGroupByUid2(1), std::string(g->gr_name));
    EXPECT_EQ(SysUserUtil::getGidUid(1), daemon->pw_gid);
    const passwd* byName = SysUserUtil::getpwnam_c("root");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->pw_uid, 0u);
    const group* rootGroup = SysUserUtil::getgrnam_c("root");
    ASSERT_NE(rootGroup, nullptr);
    EXPECT_EQ(rootGroup->gr_gid, 0u);
}

TEST(SysUserUtil, UnknownIdsGiveFallbacksAndAreCached) {
    // The pointer-returning calls give null and the gid call gives 0 for an id the database lacks,
    // while the "2" variants below return the fallback name "qor" instead.
    EXPECT_EQ(SysUserUtil::getUsername(kUnknownUid), nullptr);
    EXPECT_EQ(SysUserUtil::getGroupByUid(kUnknownUid), nullptr);
    EXPECT_EQ(SysUserUtil::getGidUid(kUnknownUid), 0u);
    int count = -1;
    // count is preset to -1 so any value the call writes to it would be visible; only the null
    // return is checked.
    EXPECT_EQ(SysUserUtil::getGroups(kUnknownUid, &count), nullptr);
    EXPECT_EQ(*SysUserUtil::getUser2(kUnknownUid), "qor");
    EXPECT_EQ(*SysUserUtil::getGroup2(static_cast<gid_t>(kUnknownUid)), "qor");
    EXPECT_EQ(*SysUserUtil::getGroupByUid2(kUnknownUid), "qor");
    // The missing record is answered from the cache.
    const long before = SysUserUtil::lookupCount();
    EXPECT_EQ(*SysUserUtil::getUser2(kUnknownUid), "qor");
    // Even the raw record call is served from the cached miss, adding no lookup.
    EXPECT_EQ(SysUserUtil::getpwuid_c(kUnknownUid), nullptr);
    EXPECT_EQ(SysUserUtil::lookupCount(), before);
}

TEST(SysUserUtil, TheLeastRecentlyUsedKeyIsEvictedAfter2000Others) {
    const uid_t base = 3999000000u;
    const uid_t kept = 1;  // daemon
    // base is read first, so it becomes the oldest key. Then kCacheCapacity - 1 new keys follow,
    // along with kept, which is one key more than the cache holds.
    SysUserUtil::getpwuid_c(base);
    SysUserUtil::getpwuid_c(kept);
    for (uid_t i = 1; i < SysUserUtil::kCacheCapacity; ++i) {
        SysUserUtil::getpwuid_c(base + i);
        // Re-reading kept every 100 keys keeps it among the most recently used, so only base is
        // the least recent when the cache overflows.
        if (i % 100 == 0) SysUserUtil::getpwuid_c(kept);  // recently read: survives
    }
    long before = SysUserUtil::lookupCount();
    SysUserUtil::getpwuid_c(kept);
    EXPECT_EQ(SysUserUtil::lookupCount(), before) << "a recently read key stays";
    before = SysUserUtil::lookupCount();
    SysUserUtil::getpwuid_c(base);
    EXPECT_EQ(SysUserUtil::lookupCount(), before + 1) << "the oldest key was evicted";
}

TEST(SysUserUtil, RecordsAreCopiesOfTheirOwn) {
    // Plain getpwnam may reuse one static record, but here root's record must still read "root"
    // after the "nobody" lookup, so each returned record has storage of its own.
    const passwd* root = SysUserUtil::getpwnam_c("root");
    ASSERT_NE(root, nullptr);
    const passwd* nobody = SysUserUtil::getpwnam_c("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(std::string(root->pw_name), "root");
    EXPECT_EQ(std::string(SysUserUtil::getpwnam_c("root")->pw_name), "root");
    EXPECT_EQ(std::string(nobody->pw_name), "nobody");
}

TEST(SysUserUtil, GroupsOfAUser) {
    int count = 0;
    // The array and its count describe the groups of uid 0, and the first entry is expected to be
    // "root".
    char** groups = SysUserUtil::getGroups(0, &count);
    ASSERT_NE(groups, nullptr);
    ASSERT_GE(count, 1);
    EXPECT_EQ(std::string(groups[0]), "root");
    SysUserUtil::freeGroups(groups, count);
    // freeGroups must accept a null array with a nonzero count, and an allocated array with a
    // count of 0.
    SysUserUtil::freeGroups(nullptr, 3);
    SysUserUtil::freeGroups(static_cast<char**>(calloc(1, sizeof(char*))), 0);
}
