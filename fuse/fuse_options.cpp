/*
 * Parses the daemon's command line into a FuseDfsOptions block and the argument list handed to
 * libfuse. fuse_opt_parse walks the option table: value options land in the block's fields, while
 * flag keys and arguments the table does not match go to dfs_fuse_opt_parse, which sets flags and
 * appends back whatever libfuse itself must see. After parsing, addFixedFuseOptions appends the
 * cache mode, permission and timeout options, checkFuseOptions tests the block, and fuseMountPoint
 * reads the mount point from a copy of the list. readPasswdFile fills a bucket-keyed credential
 * map, and addCommandLineBucket must run after it so the file's keys can move to the command-line
 * bucket's key.
 */
#include "fuse/fuse_options.h"

#include "common/kestrun_log_message.h"
#include "fuse/fuse_util.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Each value entry gives libfuse the field's byte offset in FuseDfsOptions; with "%d" the parser
// stores the converted int there, and with "%s" it stores a newly allocated copy, which the
// destructor frees.
#define DFS_VAL(t, field) \
    { t, offsetof(FuseDfsOptions, field), 0 }

// Value options are written straight into the block; flags reach the callback by key.
const struct fuse_opt dfs_opts[] = {
    DFS_VAL("protected=%s", protected_),
    DFS_VAL("entry_timeout=%d", entry_timeout),
    DFS_VAL("attr_timeout=%d", attr_timeout),
    DFS_VAL("negative_timeout=%d", negative_timeout),
    DFS_VAL("client_dircache_size=%d", client_dircache_size),
    DFS_VAL("client_dircache_timeout=%d", client_dircache_timeout),
    DFS_VAL("client_inode_size=%d", client_inode_size),
    DFS_VAL("client_inode_timeout=%d", client_inode_timeout),
    DFS_VAL("max_idle_threads=%d", max_idle_threads),
    DFS_VAL("kernel_readahead_kb=%d", kernel_readahead_kb),
    DFS_VAL("credential_provider=%s", credential_provider),
    DFS_VAL("root_ns=%s", root_ns),
    DFS_VAL("root_path=%s", root_path),
    DFS_VAL("runAsUser=%s", runAsUser),
    DFS_VAL("bucket=%s", bucket),
    DFS_VAL("path=%s", path),
    DFS_VAL("endpoint=%s", endpoint),
    FUSE_OPT_KEY("default_permissions", 1),
    FUSE_OPT_KEY("usetrash", 0),
    FUSE_OPT_KEY("kernel_cache", 2),
    FUSE_OPT_KEY("auto_cache", 3),
    FUSE_OPT_KEY("direct_io", 4),
    FUSE_OPT_KEY("smart_kernel_cache", 5),
    FUSE_OPT_KEY("no_cache", 6),
    FUSE_OPT_KEY("ro", 7),
    FUSE_OPT_KEY("only_sdk", 8),
    FUSE_OPT_KEY("auto_unmount", 9),
    FUSE_OPT_END,
};

#undef DFS_VAL

// Strips spaces, tabs and carriage returns from both ends, so "  x \r" gives "x" and an all-blank
// text gives "".
std::string trimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Pieces between ":" with blanks trimmed; empty pieces are kept so that a line's shape counts.
std::vector<std::string> splitColon(const std::string& line) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t pos = line.find(':', start);
        // When no ':' remains, pos is npos and substr takes the rest of the line, so "a::b" gives
        // "a", "", "b" and "" gives one empty piece.
        pieces.push_back(trimBlanks(line.substr(start, pos - start)));
        if (pos == std::string::npos) {
            break;
        }
        start = pos + 1;
    }
    return pieces;
}

}  // namespace

// Frees the eight string fields; free of a null pointer does nothing, so options that were never
// given need no check.
FuseDfsOptions::~FuseDfsOptions() {
    for (char* s :
         {protected_, credential_provider, root_ns, root_path, runAsUser, bucket, path, endpoint}) {
        std::free(s);
    }
}

void fuseAddOpt(struct fuse_args* args, const char* arg) {
    KVLOG(1) << "Adding FUSE arg " << arg;
    fuse_opt_add_arg(args, arg);
}

int dfs_fuse_opt_parse(void* data, const char* arg, int key, struct fuse_args* outargs) {
    auto* opts = static_cast<FuseDfsOptions*>(data);
    // The cases match the table's FUSE_OPT_KEY numbers; only default_permissions, ro and
    // auto_unmount are also passed on to libfuse, and the other flags are read by the daemon
    // alone.
    switch (key) {
        case 0:
            opts->usetrash = 1;
            return 0;
        case 1:
            opts->default_permissions = 1;
            fuseAddOpt(outargs, "-odefault_permissions");
            return 0;
        case 2:
            opts->kernel_cache = 1;
            return 0;
        case 3:
            opts->auto_cache = 1;
            return 0;
        case 4:
            opts->direct_io = 1;
            return 0;
        case 5:
            opts->smart_kernel_cache = 1;
            return 0;
        case 6:
            opts->no_cache = 1;
            return 0;
        case 7:
            opts->ro = 1;
            fuseAddOpt(outargs, "-oro");
            return 0;
        case 8:
            opts->only_sdk = 1;
            return 0;
        case 9:
            opts->auto_unmount = 1;
            fuseAddOpt(outargs, "-oauto_unmount");
            return 0;
        default:
            break;
    }
    // Arguments that no table entry matched arrive here with key FUSE_OPT_KEY_OPT or
    // FUSE_OPT_KEY_NONOPT.
    std::string text(arg);
    // An option word from "-o" that the table does not know reaches libfuse as an option again;
    // command-line switches ("-f") and the mount point pass unchanged.
    bool optionWord = key == FUSE_OPT_KEY_OPT && !text.empty() && text[0] != '-';
    // Any argument containing "=" or "sync_read" is also given the "-o" prefix, so a non-option
    // "foo=bar" becomes "-ofoo=bar", while a mount point "/mnt/x" passes unchanged.
    if (optionWord || text.find('=') != std::string::npos ||
        text.find("sync_read") != std::string::npos) {
        fuseAddOpt(outargs, ("-o" + text).c_str());
    } else {
        fuseAddOpt(outargs, text.c_str());
    }
    return 0;
}

int parseFuseOptions(struct fuse_args* args, FuseDfsOptions* opts) {
    return fuse_opt_parse(args, opts, dfs_opts, dfs_fuse_opt_parse);
}

std::string fuseMountPoint(const struct fuse_args& args) {
    // libfuse's own reading of the command line, on a copy: it rewrites what it is given.
    struct fuse_args copy = FUSE_ARGS_INIT(0, nullptr);
    // The copy owns its own strings, so the rewrite by fuse_parse_cmdline leaves args untouched.
    for (int i = 0; i < args.argc; ++i) fuse_opt_add_arg(&copy, args.argv[i]);
    struct fuse_cmdline_opts cmdline;
    // Zeroed so that mountpoint is null when parsing fails early, and the free below then does
    // nothing.
    std::memset(&cmdline, 0, sizeof(cmdline));
    std::string point;
    if (fuse_parse_cmdline(&copy, &cmdline) == 0 && cmdline.mountpoint) {
        point = cmdline.mountpoint;
    }
    // fuse_parse_cmdline allocates the mount point string; it is freed on every path, after being
    // copied into point.
    std::free(cmdline.mountpoint);
    fuse_opt_free_args(&copy);
    return point;
}

bool addFixedFuseOptions(struct fuse_args* args, const FuseDfsOptions& opts) {
    bool smart = false;
    // The first set flag wins, in this order: kernel_cache, auto_cache, direct_io, no_cache,
    // smart_kernel_cache. With kernel_cache and direct_io both set, only "-okernel_cache" is
    // added; with none set, "-oauto_cache" is added.
    if (opts.kernel_cache) {
        fuseAddOpt(args, "-okernel_cache");
    } else if (opts.auto_cache) {
        fuseAddOpt(args, "-oauto_cache");
    } else if (opts.direct_io) {
        fuseAddOpt(args, "-odirect_io");
    } else if (opts.no_cache) {
        // the kernel's default page-cache behaviour
    } else if (opts.smart_kernel_cache) {
        // Smart mode adds no option here and is reported to the caller only through the return
        // value.
        smart = true;
    } else {
        fuseAddOpt(args, "-oauto_cache");
    }
    // Other local users may reach the mount, so the kernel checks mode bits for every access.
    fuseAddOpt(args, "-oallow_other");
    // The callback already appended "-odefault_permissions" when the user gave it, so it is added
    // here only otherwise and appears once either way.
    if (!opts.default_permissions) {
        fuseAddOpt(args, "-odefault_permissions");
    }
    // 80 bytes hold the longest prefix plus the at most 11 characters of any int.
    char buf[80];
    std::snprintf(buf, sizeof(buf), "-oattr_timeout=%d", opts.attr_timeout);
    fuseAddOpt(args, buf);
    std::snprintf(buf, sizeof(buf), "-oentry_timeout=%d", opts.entry_timeout);
    fuseAddOpt(args, buf);
    std::snprintf(buf, sizeof(buf), "-onegative_timeout=%d", opts.negative_timeout);
    fuseAddOpt(args, buf);
    return smart;
}

int checkFuseOptions(const FuseDfsOptions& opts, std::string* error) {
    // The checks run in order and the first failure fills *error; error is written only on
    // failure.
    if (nonEmpty(opts.path) && !nonEmpty(opts.bucket)) {
        *error = "Bucket is empty but prefix path is not empty";
        return -1;
    }
    if (nonEmpty(opts.root_path) && !nonEmpty(opts.root_ns)) {
        *error = "Root namespace is empty but prefix path is not empty";
        return -1;
    }
    if (opts.kernel_readahead_kb < 0) {
        *error = "kernel_readahead_kb must be 0 or more";
        return -1;
    }
    return 0;
}

int readPasswdFile(const std::string& file, QorPasswdMap& map, std::ostream& err) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open of a FIFO
    // from waiting for a writer before fstat turns it away as not regular.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file, or a path through a non-directory, is no error: the map is left as it
        // is.
        if (errno == ENOENT || errno == ENOTDIR) {
            return 0;
        }
        if (errno == ELOOP) {
            err << "password file " << file << " is a symbolic link; refused\n";
            return -1;
        }
        err << "cannot open password file " << file << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    // Any group or other permission bit refuses the file; mode 0640 is reported as "0640".
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[16];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        err << "password file " << file << " has mode " << mode
            << "; it holds secrets and must not be accessible by group or others (chmod 600)\n";
        ::close(fd);
        return -1;
    }
    std::string content;
    char buf[4096];
    ssize_t n;
    // The loop stops at end of file or at a failed read; the whole content is read and the
    // descriptor closed before any line is parsed.
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    std::istringstream in(content);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (trimBlanks(line).empty()) {
            continue;
        }
        std::vector<std::string> pieces = splitColon(line);
        auto entry = std::make_shared<QorPasswd>();
        // One piece names a bucket with empty keys, and three give bucket, key id and secret;
        // "b:k", with two pieces, or a line with three or more ':' is skipped with a message.
        if (pieces.size() == 1) {
            entry->bucket = pieces[0];
        } else if (pieces.size() == 3) {
            entry->bucket = pieces[0];
            entry->keyId = pieces[1];
            entry->secret = pieces[2];
        } else {
            // The line may hold a secret: name it by number only.
            err << "invalid line in " << file << ", line " << lineNo << ": " << pieces.size()
                << " fields, expected bucket or bucket:keyId:secret\n";
            continue;
        }
        err << "add QorPasswd entry, bucket=" << entry->bucket << "\n";
        // emplace leaves an existing entry in place, so a later line for the same bucket is logged
        // but dropped.
        map.emplace(entry->bucket, entry);
    }
    return 0;
}

// With bucket "b" and endpoint "e" the key is "b.e"; with no endpoint it is "b".
std::string commandLineBucketKey(const FuseDfsOptions& opts) {
    if (opts.bucket == nullptr) {
        return "";
    }
    std::string key = opts.bucket;
    if (nonEmpty(opts.endpoint)) {
        key += ".";
        key += opts.endpoint;
    }
    return key;
}

void addCommandLineBucket(const FuseDfsOptions& opts, QorPasswdMap& map, std::ostream& err) {
    if (opts.bucket == nullptr) {
        return;
    }
    std::string key = opts.bucket;
    auto entry = std::make_shared<QorPasswd>();
    // The keys the password file gives for this bucket stay with it.
    if (auto it = map.find(key); it != map.end()) {
        entry->keyId = it->second->keyId;
        entry->secret = it->second->secret;
        map.erase(it);
    }
    key = commandLineBucketKey(opts);
    entry->bucket = key;
    err << "add QorPasswd entry, bucket=" << key << "\n";
    // Assignment replaces any entry already stored under this key, such as one from a file line
    // naming "b.e" itself.
    map[key] = entry;
}

std::shared_ptr<std::vector<std::string>> parseProtectedPaths(const char* value) {
    auto list = std::make_shared<std::vector<std::string>>();
    if (!nonEmpty(value)) {
        return list;
    }
    // Empty pieces are dropped, so "/a::/b:" gives "/a" and "/b".
    for (auto& piece : splitColon(value)) {
        if (!piece.empty()) {
            list->push_back(piece);
        }
    }
    return list;
}
