#pragma once

// Small shared helpers of the front end: a file-status record of the client library as a
// struct stat, result codes as negative errno values, a struct stat in the log, and printf-style
// formatting of one value.

#include <sys/stat.h>

#include <cstddef>
#include <ctime>

#include <functional>
#include <string>

#include "common/inode_info.h"
#include "common/string_ptr.h"

// The uid and gid shown for files whose owner or group is unknown.
inline constexpr int kFuseDefaultId = 99;

// The longest name of one path component the mount creates, as statfs advertises it.
inline constexpr size_t kFuseNameMax = 255;
// The longest object key the store accepts; a directory's key carries a trailing "/", so a path
// of the mount has a key of at most one byte less.
inline constexpr size_t kStoreKeyMaxBytes = 1024;

struct statvfs;
// The figures statfs answers for every directory of the mount: the store has no size limit the
// mount could know, so space is large and free; names are kFuseNameMax long.
void fillMountStatfs(struct statvfs* st);

// The time the mount started (seconds), shown as the time of the directories the mount makes up.
time_t fuseMountStartTime();

// A C string that holds at least one character.
inline bool nonEmpty(const char* s) { return s != nullptr && s[0] != '\0'; }

// Looks up a user or group name; false when the system has none of that name.
using FuseIdLookup = std::function<bool(const std::string& name, unsigned int* id)>;

// The id lookups used by fill_stat_structure; the system's user and group databases unless a
// mount client installs its cached lookups.
void setFuseIdLookups(FuseIdLookup user, FuseIdLookup group);

// Fills st from info; always 0. Both must be present.
int fill_stat_structure(const InodeInfoPtr& info, struct stat* st);

class FuseUtil {
  public:
    // The negative errno of a result code: 25000 and 25001 -EEXIST, 25002 -ENOENT, 25009
    // -ENOTEMPTY, 23008 (an invalid path) -EINVAL, 23006 and 25016 -EACCES, any other code
    // defaultErrno (which the caller gives negative).
    static int to_errno(int code, int defaultErrno);
    static void log_stat(const struct stat* st);
};

// Sets the read-ahead window of the kernel device behind a mounted directory (its
// /sys/class/bdi/<major>:<minor>/read_ahead_kb) to kb KiB. 0, or -1 with the reason in *error.
// The stat of the mount point is answered by the mount itself: call it only once the file
// system serves requests, and not from the thread of its only request loop.
int setMountReadahead(const std::string& mountPoint, int kb, std::string* error);

struct fuse_context;

// The context of the FUSE request that the calling thread serves, or nullptr. libfuse keeps it
// under a thread key that only a running session has created: outside one (before the session's
// init, after its destroy, in tests that call the handlers directly) the key is not valid and
// libfuse's fuse_get_context would read through an unrelated key, so it is not called then.
struct fuse_context* currentFuseContext();
// Called by the session's init and destroy.
void setFuseSessionRunning(bool running);

// snprintf of one value into a string; std::runtime_error when formatting fails.
std::string string_format(const char* format, const char* value);
std::string string_format(const char* format, int value);
std::string string_format(const char* format, unsigned int value);
std::string string_format(const char* format, unsigned long value);
std::string string_format(const char* format, long value);
std::string string_format(const char* format, long long value);
