/*
 * Looks up users and groups in the system databases through four process-wide LoadingCache
 * instances: user by name, user by uid, group by gid and group by name, each built on first use
 * with SysUserUtil::kCacheCapacity. On a miss, the loader passed to get runs lookupRecord with the
 * matching reentrant libc call. That call retries with a doubling buffer and returns a shared
 * record that owns both the structure and the bytes its strings point into. The pointer-returning
 * lookups hand out an address inside that record. The name helpers build on them: they copy names
 * with strdup for C callers, or wrap them in shared strings with fixed answers for id 0 and for
 * unknown ids.
 */
#include "csdk/sys_user_util.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/kestrun_log_message.h"
#include "csdk/loading_cache.h"

namespace {

// Returned by the *2 helpers for id 0 before any cache or database is touched.
constexpr const char* kSuperUserName = "hadoop";
constexpr const char* kUnknownName = "qor";

// Counts calls of lookupRecord, that is, loader runs and not buffer retries; read by lookupCount.
std::atomic<long> gLookups{0};

// A record copied out of the database with the reentrant lookups: the structure and the buffer its
// strings point into are owned together.
template <typename Record>
struct OwnedRecord {
    // Filled by the reentrant call. Its string fields point into buffer, so the two must live
    // together inside one shared object.
    Record record{};
    std::vector<char> buffer;
};

template <typename Record>
using RecordPtr = std::shared_ptr<OwnedRecord<Record>>;

// Runs a reentrant lookup with a growing buffer. Null when there is no record.
template <typename Record, typename Lookup>
RecordPtr<Record> lookupRecord(Lookup lookup) {
    gLookups.fetch_add(1);
    auto owned = std::make_shared<OwnedRecord<Record>>();
    size_t size = 4096;
    for (;;) {
        // assign resizes and zeroes the buffer on every attempt, and the next call refills the
        // record, so nothing from a too-small attempt is kept.
        owned->buffer.assign(size, '\0');
        Record* result = nullptr;
        const int rc = lookup(&owned->record, owned->buffer.data(), owned->buffer.size(), &result);
        // The sizes tried are 4096, 8192 and so on up to 16 MiB (1 << 24), thirteen in all. An
        // ERANGE at 16 MiB is not retried and falls through to the null return.
        if (rc == ERANGE && size < (1u << 24)) {
            size *= 2;
            continue;
        }
        // The reentrant calls report a missing entry as rc 0 with a null result, and a failure as
        // a nonzero rc. Both give null, so callers cannot tell the two apart.
        if (rc != 0 || result == nullptr) return nullptr;
        return owned;
    }
}

// A function-local static is built once, thread-safely, on the first call, so each cache exists
// only after the first lookup of its kind.
LoadingCache<std::string, RecordPtr<passwd>>& userByName() {
    static LoadingCache<std::string, RecordPtr<passwd>> cache(SysUserUtil::kCacheCapacity);
    return cache;
}
LoadingCache<uid_t, RecordPtr<passwd>>& userById() {
    static LoadingCache<uid_t, RecordPtr<passwd>> cache(SysUserUtil::kCacheCapacity);
    return cache;
}
LoadingCache<gid_t, RecordPtr<group>>& groupById() {
    static LoadingCache<gid_t, RecordPtr<group>> cache(SysUserUtil::kCacheCapacity);
    return cache;
}
LoadingCache<std::string, RecordPtr<group>>& groupByName() {
    static LoadingCache<std::string, RecordPtr<group>> cache(SysUserUtil::kCacheCapacity);
    return cache;
}

// The malloc'd copy lets the caller keep the name after the cache drops the record the original
// points into.
char* dupName(const char* name) {
    if (name == nullptr) return nullptr;
    return strdup(name);
}

// Takes ownership of name, which must come from malloc (the callers pass strdup results), and
// frees it after copying. Example: getUser2(1000) with no user 1000 logs the missing text with id
// 1000 and returns kUnknownName.
std::shared_ptr<std::string> sharedName(char* name, const char* operation, const char* idText,
                                        unsigned long id, const char* nameText,
                                        const char* missingText) {
    if (name != nullptr) {
        KVLOG(99) << operation << "(): " << idText << " " << id << " " << nameText << " " << name;
        auto result = std::make_shared<std::string>(name);
        free(name);
        return result;
    }
    KVLOG(99) << operation << "(): " << missingText << " " << id;
    return std::make_shared<std::string>(kUnknownName);
}

}  // namespace

// Once `owned` is released on return, the record stays alive only through what the cache holds.
// The address is therefore good only while that entry stays cached.
const struct passwd* SysUserUtil::getpwnam_c(const std::string& name) {
    auto owned = userByName().get(name, [&name] {
        return lookupRecord<passwd>(
            [&name](passwd* record, char* buffer, size_t size, passwd** result) {
                return getpwnam_r(name.c_str(), record, buffer, size, result);
            });
    });
    return owned ? &owned->record : nullptr;
}

const struct passwd* SysUserUtil::getpwuid_c(uid_t uid) {
    auto owned = userById().get(uid, [uid] {
        return lookupRecord<passwd>(
            [uid](passwd* record, char* buffer, size_t size, passwd** result) {
                return getpwuid_r(uid, record, buffer, size, result);
            });
    });
    return owned ? &owned->record : nullptr;
}

const struct group* SysUserUtil::getgrgid_c(gid_t gid) {
    auto owned = groupById().get(gid, [gid] {
        return lookupRecord<group>([gid](group* record, char* buffer, size_t size, group** result) {
            return getgrgid_r(gid, record, buffer, size, result);
        });
    });
    return owned ? &owned->record : nullptr;
}

const struct group* SysUserUtil::getgrnam_c(const std::string& name) {
    auto owned = groupByName().get(name, [&name] {
        return lookupRecord<group>(
            [&name](group* record, char* buffer, size_t size, group** result) {
                return getgrnam_r(name.c_str(), record, buffer, size, result);
            });
    });
    return owned ? &owned->record : nullptr;
}

char* SysUserUtil::getUsername(uid_t uid) {
    const passwd* record = getpwuid_c(uid);
    return record ? dupName(record->pw_name) : nullptr;
}

char* SysUserUtil::getGroup(gid_t gid) {
    const group* record = getgrgid_c(gid);
    return record ? dupName(record->gr_name) : nullptr;
}

char* SysUserUtil::getGroupByUid(uid_t uid) {
    const passwd* user = getpwuid_c(uid);
    if (user == nullptr) return nullptr;
    // Two cached lookups: the user record gives the primary gid, then the group record gives its
    // name.
    return getGroup(user->pw_gid);
}

gid_t SysUserUtil::getGidUid(uid_t uid) {
    const passwd* user = getpwuid_c(uid);
    return user ? user->pw_gid : 0;
}

char** SysUserUtil::getGroups(uid_t uid, int* count) {
    if (count) *count = 0;
    const passwd* user = getpwuid_c(uid);
    if (user == nullptr || user->pw_name == nullptr) return nullptr;
    const std::string name = user->pw_name;
    const gid_t primary = user->pw_gid;
    // getgrouplist returns -1 when the array is too small and stores the needed count in found.
    // The next size is that count, or double the last one when the count is not larger. Example: a
    // user in 40 groups fails at 32, reports 40 and succeeds at 40. There are eight attempts at
    // most.
    int n = 32;
    std::vector<gid_t> gids;
    for (int attempt = 0; attempt < 8; ++attempt) {
        gids.assign(static_cast<size_t>(n), 0);
        int found = n;
        if (getgrouplist(name.c_str(), primary, gids.data(), &found) >= 0) {
            gids.resize(static_cast<size_t>(found));
            break;
        }
        n = found > n ? found : n * 2;
        gids.clear();
    }
    // If every attempt failed, fall back to the primary group alone, so the array below is never
    // sized zero.
    if (gids.empty()) gids.push_back(primary);
    auto** names = static_cast<char**>(calloc(gids.size(), sizeof(char*)));
    if (names == nullptr) return nullptr;
    int out = 0;
    // A gid without a group record is skipped, so *count can be smaller than the number of slots.
    // Only the first *count slots are filled, and those are what freeGroups releases.
    for (gid_t gid : gids) {
        char* groupName = getGroup(gid);
        if (groupName != nullptr) names[out++] = groupName;
    }
    if (count) *count = out;
    return names;
}

// count must be the value getGroups stored; the slots beyond it are null from calloc and hold
// nothing to free.
void SysUserUtil::freeGroups(char** groups, int count) {
    if (groups == nullptr) return;
    for (int i = 0; i < count; ++i) free(groups[i]);
    free(groups);
}

std::shared_ptr<std::string> SysUserUtil::getUser2(uid_t uid) {
    // Id 0 returns before any cache, so it never adds to lookupCount.
    if (uid == 0) return std::make_shared<std::string>(kSuperUserName);
    return sharedName(getUsername(uid), "getUser2", "uid", uid, "username",
                      "failed to get username for uid");
}

std::shared_ptr<std::string> SysUserUtil::getGroup2(gid_t gid) {
    if (gid == 0) return std::make_shared<std::string>(kSuperUserName);
    return sharedName(getGroup(gid), "getGroup2", "gid", gid, "groupname",
                      "failed to get groupname for gid");
}

std::shared_ptr<std::string> SysUserUtil::getGroupByUid2(uid_t uid) {
    if (uid == 0) return std::make_shared<std::string>(kSuperUserName);
    return sharedName(getGroupByUid(uid), "getGroupByUid2", "uid", uid, "groupname",
                      "failed to get groupname for uid");
}

long SysUserUtil::lookupCount() { return gLookups.load(); }
