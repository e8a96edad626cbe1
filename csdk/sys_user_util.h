#pragma once

// Cached lookups in the system user and group databases. Each of the four record lookups keeps
// its own cache of 2000 entries (least recently used evicted, never expiring); a missing record is
// cached like a found one. Concurrent misses of one key make one database lookup. A record pointer
// stays valid while its entry is cached; callers read the fields they need at once.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <memory>
#include <string>

class SysUserUtil {
  public:
    static constexpr int kCacheCapacity = 2000;

    static const struct passwd* getpwnam_c(const std::string& name);
    static const struct passwd* getpwuid_c(uid_t uid);
    static const struct group* getgrgid_c(gid_t gid);
    static const struct group* getgrnam_c(const std::string& name);

    // strdup'ed names the caller frees; null when there is no record or no name.
    static char* getUsername(uid_t uid);
    static char* getGroup(gid_t gid);
    // The name of the user's primary group.
    static char* getGroupByUid(uid_t uid);
    // The user's primary gid; 0 without a user record.
    static gid_t getGidUid(uid_t uid);
    // The names of the groups the user belongs to (its primary group first); null without a user
    // record. Release with freeGroups.
    static char** getGroups(uid_t uid, int* count);
    static void freeGroups(char** groups, int count);

    // Id 0 gives "hadoop" without a lookup; an unknown id gives "qor".
    static std::shared_ptr<std::string> getUser2(uid_t uid);
    static std::shared_ptr<std::string> getGroup2(gid_t gid);
    static std::shared_ptr<std::string> getGroupByUid2(uid_t uid);

    // Database lookups made so far by the four caches (for tests and diagnostics).
    static long lookupCount();
};
