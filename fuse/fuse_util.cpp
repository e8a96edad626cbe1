/*
 * Turns the client library's file records and result codes into what the kernel interface expects,
 * and holds a few process-wide settings. fill_stat_structure resolves owner and group names
 * through a replaceable pair of lookups guarded by gLookupMutex, which default to the system
 * databases. gFuseSessionRunning gates fuse_get_context so that it is called only while a session
 * runs. The string_format overloads all forward to one measuring snprintf helper.
 */
#include "fuse/fuse_util.h"

#include <fcntl.h>
#include <fuse.h>
#include <grp.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/kestrun_log_message.h"

namespace {

template <typename Rec, typename Fn>
bool lookupId(const std::string& name, unsigned int* id, Fn fn, unsigned int Rec::*field) {
    // The passwd size hint sizes group buffers too; when it is unknown (-1), 16 KiB is used.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? hint : 16384);
    Rec rec;
    Rec* result = nullptr;
    while (true) {
        int rc = fn(name.c_str(), &rec, buf.data(), buf.size(), &result);
        // ERANGE means the record did not fit: the buffer doubles (16 KiB, 32 KiB, ...) up to 1
        // MiB, after which ERANGE counts as not found.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A zero return with a null result means the name does not exist.
        if (rc != 0 || result == nullptr) {
            return false;
        }
        *id = rec.*field;
        return true;
    }
}

bool systemUser(const std::string& name, unsigned int* id) {
    return lookupId<passwd>(name, id, getpwnam_r, &passwd::pw_uid);
}

bool systemGroup(const std::string& name, unsigned int* id) {
    return lookupId<group>(name, id, getgrnam_r, &group::gr_gid);
}

std::mutex gLookupMutex;
FuseIdLookup gUserLookup = systemUser;
FuseIdLookup gGroupLookup = systemGroup;

unsigned int idOf(const StringPtr& name, bool user) {
    if (!name || name->empty()) {
        return kFuseDefaultId;
    }
    FuseIdLookup lookup;
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        // The lookup is copied under the lock and called outside it, so a slow query never blocks
        // setFuseIdLookups, and a replacement made during the call does not affect it.
        lookup = user ? gUserLookup : gGroupLookup;
    }
    unsigned int id = kFuseDefaultId;
    if (!lookup(*name, &id)) {
        // Returning the default explicitly ignores anything the failed lookup may have written to
        // id.
        return kFuseDefaultId;
    }
    return id;
}

template <typename T>
std::string formatOne(const char* format, T value) {
    // The null-buffer call only measures: for "%d" and 42 it returns 2, the string gets 3 bytes
    // for snprintf's terminator, and is then cut back to 2.
    int n = std::snprintf(nullptr, 0, format, value);
    if (n < 0) {
        throw std::runtime_error("Error during formatting.");
    }
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, value);
    out.resize(n);
    return out;
}

}  // namespace

void setFuseIdLookups(FuseIdLookup user, FuseIdLookup group) {
    std::lock_guard<std::mutex> lock(gLookupMutex);
    // An empty function restores the system lookup, so passing nullptr resets that side.
    gUserLookup = user ? std::move(user) : FuseIdLookup(systemUser);
    gGroupLookup = group ? std::move(group) : FuseIdLookup(systemGroup);
}

int fill_stat_structure(const InodeInfoPtr& info, struct stat* st) {
    assert(st && "st");
    assert(info && "info");
    std::memset(st, 0, sizeof(*st));
    // Type 0 is treated as a directory, any other type as a regular file.
    bool isDir = info->type == 0;
    st->st_nlink = isDir ? 2 : 1;
    st->st_uid = idOf(info->owner, true);
    st->st_gid = idOf(info->ownerGroup, false);
    // Only permission and special bits are kept, so 0100644 becomes 0644; a permission of 0 or
    // less falls back to 0666 for files and 0777 for directories.
    mode_t bits = static_cast<mode_t>(info->permission) & 07777;
    if (!isDir) {
        st->st_size = info->size;
        // Whole 512-byte blocks, rounded down: a 1000-byte file reports 1.
        st->st_blocks = info->size / 512;
        st->st_mode = S_IFREG | (info->permission > 0 ? bits : 0666);
    } else {
        st->st_size = 4096;
        st->st_blocks = 8;
        st->st_mode = S_IFDIR | (info->permission > 0 ? bits : 0777);
    }
    st->st_blksize = 512;
    // mtime divided by 1000 gives seconds and serves as the change time too; access time stays 0
    // from the memset.
    st->st_mtim.tv_sec = info->mtime / 1000;
    st->st_ctim.tv_sec = info->mtime / 1000;
    if (FLAGS_v >= 99) {
        std::ostringstream os;
        info->print(os);
        KLOG(INFO) << "fill_stat_structure, info=" << os.str();
    }
    return 0;
}

void fillMountStatfs(struct statvfs* st) {
    std::memset(st, 0, sizeof(*st));
    // 2^51 - 1 blocks of 4 KiB: large enough for any store, small enough that blocks times block
    // size stays within a signed 64-bit byte count.
    constexpr fsblkcnt_t kBlocks = (1ULL << 51) - 1;
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = kBlocks;
    st->f_bfree = kBlocks;
    st->f_bavail = kBlocks;
    st->f_files = 1000;
    st->f_ffree = 500;
    st->f_favail = 500;
    st->f_fsid = 1023;
    st->f_flag = 3;
    st->f_namemax = kFuseNameMax;
}

time_t fuseMountStartTime() {
    // The local static is set once, thread-safely, on the first call, so it is the time of that
    // call rather than of process start.
    static const time_t started = time(nullptr);
    return started;
}

int FuseUtil::to_errno(int code, int defaultErrno) {
    switch (code) {
        case 25000:
        case 25001:
            return -EEXIST;
        case 25002:
            return -ENOENT;
        case 25009:
            return -ENOTEMPTY;
        case 23008:
            return -EINVAL;
        case 23006:
        case 25016:
            return -EACCES;
        default:
            return defaultErrno;
    }
}

void FuseUtil::log_stat(const struct stat* st) {
    std::string text = "    si:\n";
    auto line = [&text](std::string s) {
        text += s;
        text += "\n";
    };
    line(string_format("    st_dev = %lld", static_cast<long long>(st->st_dev)));
    line(string_format("    st_ino = %lld", static_cast<long long>(st->st_ino)));
    line(string_format("    st_mode = 0%o", static_cast<unsigned int>(st->st_mode)));
    line(string_format("    st_nlink = %d", static_cast<int>(st->st_nlink)));
    line(string_format("    st_uid = %d", static_cast<int>(st->st_uid)));
    line(string_format("    st_gid = %d", static_cast<int>(st->st_gid)));
    line(string_format("    st_rdev = %ld", static_cast<long>(st->st_rdev)));
    line(string_format("    st_size = %lld", static_cast<long long>(st->st_size)));
    line(string_format("    st_blksize = %ld", static_cast<long>(st->st_blksize)));
    line(string_format("    st_blocks = %lld", static_cast<long long>(st->st_blocks)));
    line(string_format("    st_atime = 0x%08lx", static_cast<unsigned long>(st->st_atim.tv_sec)));
    line(string_format("    st_mtime = 0x%08lx", static_cast<unsigned long>(st->st_mtim.tv_sec)));
    line(string_format("    st_ctime = 0x%08lx", static_cast<unsigned long>(st->st_ctim.tv_sec)));
    KLOG(INFO) << text;
}

std::string string_format(const char* format, const char* value) {
    return formatOne(format, value);
}
std::string string_format(const char* format, int value) { return formatOne(format, value); }
std::string string_format(const char* format, unsigned int value) {
    return formatOne(format, value);
}
std::string string_format(const char* format, unsigned long value) {
    return formatOne(format, value);
}
std::string string_format(const char* format, long value) { return formatOne(format, value); }
std::string string_format(const char* format, long long value) { return formatOne(format, value); }

int setMountReadahead(const std::string& mountPoint, int kb, std::string* error) {
    struct stat st;
    if (::stat(mountPoint.c_str(), &st) != 0) {
        *error = "cannot stat " + mountPoint + ": " + std::strerror(errno);
        return -1;
    }
    // The mount point's st_dev names the backing device whose sysfs directory holds the knob:
    // device 0:52 gives /sys/class/bdi/0:52/read_ahead_kb.
    const std::string knob = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = "cannot open " + knob + ": " + std::strerror(errno);
        return -1;
    }
    const std::string value = std::to_string(kb) + "\n";
    const ssize_t n = ::write(fd, value.data(), value.size());
    // errno is saved because close may overwrite it; a short write without an error is reported as
    // EIO.
    const int saved = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(value.size())) {
        *error = "cannot write " + knob + ": " + std::strerror(n < 0 ? saved : EIO);
        return -1;
    }
    return 0;
}

namespace {
std::atomic<bool> gFuseSessionRunning{false};
}  // namespace

struct fuse_context* currentFuseContext() {
    // The acquire load pairs with the release store in setFuseSessionRunning.
    return gFuseSessionRunning.load(std::memory_order_acquire) ? fuse_get_context() : nullptr;
}

void setFuseSessionRunning(bool running) {
    gFuseSessionRunning.store(running, std::memory_order_release);
}
