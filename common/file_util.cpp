/*
 * Wraps POSIX and std::filesystem calls for file and directory work. Descriptor calls log a
 * warning on failure and pass the raw result back. Path queries, directory creation and removal,
 * size totals, listings and environment expansion sit on top of these. Helpers that use
 * requirePath throw std::logic_error on a null path; the others return false, -1 or 0 instead.
 * Directory walks read each entry's dirent type and fall back to fstatat when the filesystem
 * reports DT_UNKNOWN.
 */
#include "common/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string>

#include "common/kestrun_log_message.h"

namespace fs = std::filesystem;

namespace {

// Used by checkFile, checkDir, getFileSize and deleteFile, which throw on a null path instead of
// returning a failure value.
void requirePath(const char* path) {
    if (path == nullptr) {
        throw std::logic_error("null path");
    }
}

// Some filesystems leave d_type as DT_UNKNOWN. The fallback stats without following links, so a
// link to a directory counts as a non-directory.
bool entryIsDir(int dirFd, const struct dirent* e) {
    if (e->d_type == DT_DIR) {
        return true;
    }
    if (e->d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat st;
    return fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A known d_type is returned as is, including kinds such as DT_FIFO. After a stat, only regular
// files, directories and links map to a type; a failed stat or any other kind gives DT_UNKNOWN.
unsigned char entryType(int dirFd, const struct dirent* e) {
    if (e->d_type != DT_UNKNOWN) {
        return e->d_type;
    }
    struct stat st;
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return DT_UNKNOWN;
    }
    if (S_ISREG(st.st_mode)) {
        return DT_REG;
    }
    if (S_ISDIR(st.st_mode)) {
        return DT_DIR;
    }
    if (S_ISLNK(st.st_mode)) {
        return DT_LNK;
    }
    return DT_UNKNOWN;
}

bool isDotOrDotDot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Removes everything below the open directory dirFd (which it closes), never following links.
void removeTreeAt(int dirFd) {
    // On success fdopendir owns dirFd and closedir below releases it; on failure the descriptor
    // must be closed here.
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return;
    }
    while (struct dirent* e = readdir(dir)) {
        if (isDotOrDotDot(e->d_name)) {
            continue;
        }
        if (entryIsDir(dirfd(dir), e)) {
            // O_NOFOLLOW makes the open fail if the entry is a symlink by now, so the walk never
            // descends through a link.
            int sub =
                openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                removeTreeAt(sub);
            }
            // The directory is removed after its contents; a failure here is ignored, and the
            // directory stays.
            unlinkat(dirfd(dir), e->d_name, AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(dir), e->d_name, 0);
        }
    }
    closedir(dir);
}

}  // namespace

int FileUtil::openFile(const char* path, bool create, mode_t mode) {
    // mode & 0644 drops the execute bits and the group and other write bits, so 0777 becomes 0644.
    // Without create, the file opens read-only.
    int fd = create ? open(path, O_RDWR | O_CREAT, mode & 0644) : open(path, O_RDONLY);
    if (fd < 0) {
        // errno is saved before logging because the logging call may change it.
        int err = errno;
        KLOG(WARNING) << "Failed to open " << path << ", errno " << err;
    }
    return fd;
}

int FileUtil::closeFile(int fd) {
    int rc = close(fd);
    if (rc != 0) {
        int err = errno;
        KLOG(WARNING) << "Failed to close " << fd << ", errno " << err;
    }
    return rc;
}

int64_t FileUtil::readFile(int fd, void* buf, int64_t offset, uint64_t len) {
    // pread leaves the file offset alone. A short count is returned as is, so the caller must
    // check it against len.
    ssize_t n = pread(fd, buf, len, offset);
    if (n < 0) {
        int err = errno;
        KLOG(WARNING) << "Failed to pread from " << fd << ", errno " << err;
    }
    return n;
}

int64_t FileUtil::writeFile(int fd, const void* data, int64_t offset, uint64_t len) {
    ssize_t n = pwrite(fd, data, len, offset);
    if (n < 0) {
        int err = errno;
        KLOG(WARNING) << "Failed to pwrite to " << fd << ", errno " << err;
    }
    return n;
}

int FileUtil::syncFile(int fd) {
    int rc = fsync(fd);
    if (rc != 0) {
        int err = errno;
        KLOG(WARNING) << "Failed to sync " << fd << ", error " << err;
    }
    return rc;
}

int FileUtil::unlinkFile(const char* path) {
    int rc = unlink(path);
    if (rc != 0) {
        int err = errno;
        KLOG(WARNING) << "Failed to unlink " << path << ", errno " << err;
    }
    return rc;
}

int FileUtil::linkFile(const char* existingPath, const char* newPath) {
    int rc = link(existingPath, newPath);
    if (rc != 0) {
        int err = errno;
        KLOG(WARNING) << "Failed to link " << newPath << " to " << existingPath << ", errno "
                      << err;
    }
    return rc;
}

int FileUtil::rename(const char* from, const char* to) {
    // The :: prefix calls the C library rename, not this member; any failure becomes -1.
    if (::rename(from, to) != 0) {
        int err = errno;
        KLOG(WARNING) << "Failed to rename " << from << " to " << to << ", errno " << err;
        return -1;
    }
    return 0;
}

bool FileUtil::exist(const char* path) {
    struct stat st;
    // An empty path is rejected before stat. stat follows links, so a dangling link gives false.
    return path != nullptr && *path != '\0' && stat(path, &st) == 0;
}

bool FileUtil::checkFile(const char* path) {
    requirePath(path);
    // fs::status throws filesystem_error on OS errors other than not-found; a missing path just
    // gives false.
    return fs::is_regular_file(fs::status(path));
}

bool FileUtil::checkDir(const char* path) {
    requirePath(path);
    return fs::is_directory(fs::status(path));
}

bool FileUtil::isFolderWritable(const char* path) {
    // access checks against the real user, not the effective one.
    return path != nullptr && access(path, W_OK) == 0;
}

bool FileUtil::checkExecutePermission(const char* path) {
    struct stat st;
    if (path == nullptr || *path == '\0' || stat(path, &st) != 0) {
        return false;
    }
    // Only the owner's execute bit is checked.
    return (st.st_mode & S_IXUSR) != 0;
}

bool FileUtil::setExecutePermission(const char* path) {
    struct stat st;
    if (path == nullptr || *path == '\0' || stat(path, &st) != 0) {
        return false;
    }
    // Adds execute for owner, group and other and keeps the other mode bits: 0640 becomes 0751.
    return chmod(path, (st.st_mode & 07777) | 0111) == 0;
}

bool FileUtil::makeDir(const char* path) {
    // The parent must already exist, and an existing path gives false.
    return path != nullptr && *path != '\0' && mkdir(path, 0755) == 0;
}

int64_t FileUtil::getFileSizeInByte(const char* path) {
    struct stat st;
    if (path == nullptr || *path == '\0' || stat(path, &st) != 0) {
        return -1;
    }
    return st.st_size;
}

bool FileUtil::getFileSize(const char* path, uint64_t& size) {
    requirePath(path);
    if (!fs::is_regular_file(fs::status(path))) {
        return false;
    }
    // fs::file_size is the throwing form, so an error between the check and this call throws.
    size = fs::file_size(path);
    return true;
}

bool FileUtil::deleteFile(const char* path) {
    requirePath(path);
    std::error_code ec;
    // Gives false for a missing path, and with ec set for a non-empty directory.
    return fs::remove(path, ec) && !ec;
}

bool FileUtil::mkdirIfNotExists(const char* path, unsigned int bits) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    // An existing path returns true at once; it is not checked to be a directory and bits are not
    // applied.
    if (fs::exists(path)) {
        return true;
    }
    std::error_code ec;
    fs::path target(path);
    fs::path partial;
    // Builds the path one component at a time: "/a/b/c" tries "/a", then "/a/b", then "/a/b/c".
    // The root and an empty trailing component are skipped, and EEXIST counts as success.
    for (const auto& part : target) {
        partial /= part;
        if (part.empty() || part == "/") {
            continue;
        }
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            ec.assign(errno, std::system_category());
            break;
        }
    }
    // The mode is applied to the last directory only. bits & 07775 clears other-write, so 0777
    // becomes 0775.
    if (!ec && chmod(path, bits & 07775) != 0) {
        ec.assign(errno, std::system_category());
    }
    // Catches a last component that already existed as a file, where mkdir failed with the EEXIST
    // that was tolerated above.
    if (!ec && !fs::is_directory(path)) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        KLOG(WARNING) << "Failed to mkdir for " << path << ", err=" << ec.category().name() << ":"
                      << ec.value() << ", errMsg " << ec.message();
        return false;
    }
    return fs::exists(path);
}

int FileUtil::removeDir(const char* path) {
    // O_NOFOLLOW makes a symlink path fail here with -1, so its target is never emptied.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    removeTreeAt(fd);
    // The rmdir result is ignored; 0 is returned even if entries remain.
    rmdir(path);
    return 0;
}

uint64_t FileUtil::getFolderSize(const char* path) {
    struct stat st;
    // lstat makes a symlink to a directory count as no directory, giving 0.
    if (path == nullptr || *path == '\0' || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return 0;
    }
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return 0;
    }
    uint64_t total = 0;
    try {
        while (struct dirent* e = readdir(dir)) {
            if (isDotOrDotDot(e->d_name)) {
                continue;
            }
            std::string child = std::string(path) + "/" + e->d_name;
            unsigned char type = entryType(dirfd(dir), e);
            if (type == DT_REG) {
                uint64_t size = 0;
                // getFileSize may throw from std::filesystem; the catch below closes dir before
                // the exception leaves.
                if (getFileSize(child.c_str(), size)) {
                    total += size;
                }
            } else if (type == DT_DIR) {
                // Subdirectories add recursively; a link to a directory has type DT_LNK and is not
                // followed.
                total += getFolderSize(child.c_str());
            }
        }
    } catch (...) {
        closedir(dir);
        throw;
    }
    closedir(dir);
    return total;
}

StringPtrListPtr FileUtil::listFiles(const char* path) {
    auto list = std::make_shared<StringPtrList>();
    struct stat st;
    if (path == nullptr || *path == '\0' || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return list;
    }
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return list;
    }
    while (struct dirent* e = readdir(dir)) {
        // Regular files and links of any target are listed; directories, including "." and "..",
        // are not. Entries come in readdir order.
        unsigned char type = entryType(dirfd(dir), e);
        if (type == DT_REG || type == DT_LNK) {
            list->push_back(std::make_shared<std::string>(e->d_name));
        }
    }
    closedir(dir);
    return list;
}

// Searches depth-first for an entry named name. On a match in dir itself, "/name" is appended to
// the string dir points to, and that same object is returned, so the caller's string changes too.
StringPtr FileUtil::findFileWithComponent(const StringPtr& dir, const StringPtr& name) {
    if (!dir || !name) {
        return nullptr;
    }
    DIR* d = opendir(dir->c_str());
    if (d == nullptr) {
        return nullptr;
    }
    StringPtr found;
    while (struct dirent* e = readdir(d)) {
        // Directories are checked before the name, so a directory with the wanted name is
        // searched, never returned.
        if (entryType(dirfd(d), e) == DT_DIR) {
            if (isDotOrDotDot(e->d_name)) {
                continue;
            }
            auto sub = std::make_shared<std::string>(*dir + "/" + e->d_name);
            // A match in a subdirectory returns the new string built for it; the caller's dir
            // stays unchanged.
            found = findFileWithComponent(sub, name);
            if (found) {
                break;
            }
        } else if (*name == e->d_name) {
            dir->append("/").append(e->d_name);
            found = dir;
            break;
        }
    }
    closedir(d);
    return found;
}

uint64_t FileUtil::directorySize(const char* path) {
    uint64_t total = 0;
    std::error_code ec;
    // The error_code form means a missing or unreadable path gives 0 instead of throwing.
    if (path == nullptr || !fs::is_directory(path, ec)) {
        return 0;
    }
    fs::recursive_directory_iterator it(path, ec);
    if (ec) {
        return 0;
    }
    while (it != fs::recursive_directory_iterator()) {
        std::error_code sec;
        // is_regular_file follows links and symlink_status does not, so a link to a file is not
        // counted.
        if (fs::is_regular_file(it->status(sec)) && !fs::is_symlink(it->symlink_status(sec))) {
            uint64_t size = fs::file_size(it->path(), sec);
            if (!sec) {
                total += size;
            }
        }
        // The walk stops at the first iteration error; the partial total is still returned after
        // the message goes to stderr.
        it.increment(ec);
        if (ec) {
            break;
        }
    }
    if (ec) {
        std::cerr << ec.message() << "\n";
    }
    return total;
}

// A missing path gives true with zeros, but an iteration error gives false and leaves size and
// count unchanged.
bool FileUtil::directorySize(const char* path, uint64_t& size, int& count) {
    uint64_t total = 0;
    int files = 0;
    std::error_code ec;
    if (path == nullptr || !fs::is_directory(path, ec)) {
        size = 0;
        count = 0;
        return true;
    }
    fs::recursive_directory_iterator it(path, ec);
    if (ec) {
        size = 0;
        count = 0;
        return true;
    }
    while (it != fs::recursive_directory_iterator()) {
        std::error_code sec;
        if (fs::is_regular_file(it->status(sec)) && !fs::is_symlink(it->symlink_status(sec))) {
            uint64_t s = fs::file_size(it->path(), sec);
            if (!sec) {
                total += s;
                ++files;
            }
        }
        it.increment(ec);
        if (ec) {
            break;
        }
    }
    if (ec) {
        return false;
    }
    size = total;
    count = files;
    return true;
}

// Replaces each ${NAME} with the variable's value, or with nothing when it is unset: "${HOME}/x"
// with HOME=/h gives "/h/x". A null text gives an empty string.
StringPtr FileUtil::expandEnvironmentVariables(const StringPtr& text) {
    static const std::regex env("\\$\\{([^}]+)\\}", std::regex::ECMAScript);
    std::string s = text ? *text : std::string();
    std::smatch m;
    // Each search starts again from the beginning, so a value that itself contains ${...} is
    // expanded too, up to kMaxExpansions replacements in all.
    for (int n = 0; n < kMaxExpansions && std::regex_search(s, m, env); ++n) {
        const char* value = getenv(m[1].str().c_str());
        s.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)),
                  value != nullptr ? value : "");
    }
    return std::make_shared<std::string>(s);
}
