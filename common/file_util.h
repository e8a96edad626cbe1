#pragma once

// Local-file helpers: descriptor operations with a logged warning on failure, path tests,
// directory creation and removal, sizes, listings and environment-variable expansion.

#include <sys/types.h>

#include <cstdint>

#include "common/string_ptr.h"

class FileUtil {
  public:
    FileUtil() = delete;

    // open(2): O_RDWR|O_CREAT when create, else O_RDONLY. A created file gets mode & 0644: never
    // more than 0644, less when the caller asks for less. -1 and a warning on failure.
    static int openFile(const char* path, bool create, mode_t mode = 0644);
    static int closeFile(int fd);
    // pread/pwrite as they are: a short count is returned as it is; -1 on failure.
    static int64_t readFile(int fd, void* buf, int64_t offset, uint64_t len);
    static int64_t writeFile(int fd, const void* data, int64_t offset, uint64_t len);
    static int syncFile(int fd);
    static int unlinkFile(const char* path);
    static int linkFile(const char* existingPath, const char* newPath);
    static int rename(const char* from, const char* to);

    static bool exist(const char* path);
    // Type tests following links; false when missing. Throw std::filesystem::filesystem_error
    // when the status cannot be read, std::logic_error for a null path.
    static bool checkFile(const char* path);
    static bool checkDir(const char* path);
    static bool isFolderWritable(const char* path);
    static bool checkExecutePermission(const char* path);
    static bool setExecutePermission(const char* path);
    // One level, mode 0755; false when it exists already.
    static bool makeDir(const char* path);
    static int64_t getFileSizeInByte(const char* path);
    static bool getFileSize(const char* path, uint64_t& size);
    // Removes a file, a symbolic link (not its target) or an empty directory.
    static bool deleteFile(const char* path);

    // Creates the missing directories of path (parents 0755 reduced by the umask) and gives the
    // last one exactly bits, less the world-write bit. True when something exists at path after.
    static bool mkdirIfNotExists(const char* path, unsigned int bits);
    // Removes the tree below path and path itself, never following a symbolic link. 0 when the
    // directory could be opened, -1 otherwise.
    static int removeDir(const char* path);
    // Total size of the regular files below path (symbolic links not followed).
    static uint64_t getFolderSize(const char* path);
    // Names of the regular files and symbolic links directly in path.
    static StringPtrListPtr listFiles(const char* path);
    // Path of the first non-directory entry called name, depth first; null when none. A match
    // directly in dir extends dir's own string.
    static StringPtr findFileWithComponent(const StringPtr& dir, const StringPtr& name);
    static uint64_t directorySize(const char* path);
    static bool directorySize(const char* path, uint64_t& size, int& count);
    // Replaces every ${NAME} by the variable's value (empty when unset). Values are expanded in
    // turn, up to kMaxExpansions replacements, so a self-referring variable cannot loop forever.
    static StringPtr expandEnvironmentVariables(const StringPtr& text);
    static constexpr int kMaxExpansions = 1000;
};
