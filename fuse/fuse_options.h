#pragma once

// The daemon's -o options: the option block that libfuse's parser fills, the rewrite of the
// command line into the argument list handed to libfuse, the consistency checks, and the object
// store password file.

#include <fuse_opt.h>

#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

inline constexpr int kDefaultKernelReadaheadKb = 4096;

// The option block, in the order the option table addresses it. Strings belong to libfuse's
// parser and stay null when the option is absent; flags are 0 or 1.
struct FuseDfsOptions {
    char* protected_ = nullptr;
    int usetrash = 0;
    int entry_timeout = 60;
    int attr_timeout = 60;
    int negative_timeout = 30;
    int default_permissions = 0;
    int kernel_cache = 0;
    int auto_cache = 0;
    int direct_io = 0;
    int no_cache = 0;
    int smart_kernel_cache = 0;
    int max_idle_threads = 10;
    int client_dircache_size = 5000;
    int client_dircache_timeout = 60;
    int client_inode_size = 50000;
    int client_inode_timeout = 60;
    int ro = 0;
    int only_sdk = 0;
    int auto_unmount = 0;
    // Read-ahead of the mount's own kernel device, in KiB (0 leaves the kernel's 128 KiB): the
    // kernel hands a sequential reader's data over in requests of at most this window, and each
    // request is a round trip through the daemon.
    int kernel_readahead_kb = kDefaultKernelReadaheadKb;
    char* credential_provider = nullptr;
    char* root_ns = nullptr;
    char* root_path = nullptr;
    char* runAsUser = nullptr;
    char* bucket = nullptr;
    char* path = nullptr;
    char* endpoint = nullptr;

    FuseDfsOptions() = default;
    FuseDfsOptions(const FuseDfsOptions&) = delete;
    FuseDfsOptions& operator=(const FuseDfsOptions&) = delete;
    // Frees the strings the parser allocated.
    ~FuseDfsOptions();
};

// One entry of the password file: a bucket with its key id and secret (both empty when the line
// names the bucket alone).
struct QorPasswd {
    std::string bucket;
    std::string keyId;
    std::string secret;
};
using QorPasswdPtr = std::shared_ptr<QorPasswd>;
using QorPasswdMap = std::unordered_map<std::string, QorPasswdPtr>;

inline constexpr const char* kDefaultPasswdFile = "/etc/passwd-qorfs";

// Appends arg, with a verbose log line "Adding FUSE arg <arg>".
void fuseAddOpt(struct fuse_args* args, const char* arg);

// The option callback of the parser; always 0 (the parser drops the argument, so whatever must
// reach libfuse is added here again).
int dfs_fuse_opt_parse(void* data, const char* arg, int key, struct fuse_args* outargs);

// Parses args in place with the option table: args becomes the rewritten list. -1 when libfuse
// refuses the command line.
int parseFuseOptions(struct fuse_args* args, FuseDfsOptions* opts);

// Appends the kernel-cache option of the chosen mode, allow_other with default_permissions, and
// the three kernel timeouts. Returns true when the smart kernel-cache mode is chosen.
bool addFixedFuseOptions(struct fuse_args* args, const FuseDfsOptions& opts);

// The mount point of a command line (its one non-option argument, as libfuse reads it); "" when
// there is none.
std::string fuseMountPoint(const struct fuse_args& args);

// 0, or -1 with the message in *error when a prefix path is given without its bucket or root
// namespace.
int checkFuseOptions(const FuseDfsOptions& opts, std::string* error);

// Reads the password file into map (the first line of a bucket wins). A missing file or one that
// is not a regular file gives no entries and 0. A file readable by group or others is refused:
// -1 with a message naming the file and its mode. Messages go to err.
int readPasswdFile(const std::string& file, QorPasswdMap& map, std::ostream& err);

// The password-map key of the command-line bucket: "<bucket>.<endpoint>" or "<bucket>" ("" when
// no bucket is given).
std::string commandLineBucketKey(const FuseDfsOptions& opts);

// The bucket of the command line: its password-file entry (with the keys the file gives for it)
// is keyed "bucket.endpoint" when an endpoint is given. Nothing when no bucket option was given.
void addCommandLineBucket(const FuseDfsOptions& opts, QorPasswdMap& map, std::ostream& err);

// The protected paths of the protected option: its pieces between ":", trimmed.
std::shared_ptr<std::vector<std::string>> parseProtectedPaths(const char* value);
