// Records returned by the file system: permission, file status and content summary.
#pragma once

#include <cstdint>
#include <string>

namespace Hdfs {

// Bits follow rwx order: read 4, write 2, execute 1. The combined members are their sums, so any
// 0..7 digit taken from a mode casts to a named member.
enum class Action {
    NONE = 0,
    EXECUTE = 1,
    WRITE = 2,
    WRITE_EXECUTE = 3,
    READ = 4,
    READ_EXECUTE = 5,
    READ_WRITE = 6,
    ALL = 7
};

// Splits a mode into one Action per class plus the sticky bit, and toShort reassembles them.
// Example: 01755 gives user ALL, group READ_EXECUTE, other READ_EXECUTE and sticky true, and
// toShort returns 01755. Higher bits such as setuid and setgid are dropped.
class Permission {
  public:
    Permission() = default;
    // `mode` is the usual octal mode; octal 1000 is the sticky bit.
    explicit Permission(int mode)
        : user_(static_cast<Action>((mode >> 6) & 7)),
          group_(static_cast<Action>((mode >> 3) & 7)),
          other_(static_cast<Action>(mode & 7)),
          sticky_((mode & 01000) != 0) {}
    Action getUserAction() const { return user_; }
    Action getGroupAction() const { return group_; }
    Action getOtherAction() const { return other_; }
    bool getStickyBit() const { return sticky_; }
    int toShort() const {
        return (sticky_ ? 01000 : 0) | static_cast<int>(user_) << 6 |
               static_cast<int>(group_) << 3 | static_cast<int>(other_);
    }

  private:
    Action user_ = Action::NONE;
    Action group_ = Action::NONE;
    Action other_ = Action::NONE;
    bool sticky_ = false;
};

// Filled through the setters by the WebHDFS reply parser. The const char* getters point into
// member strings, so they are valid only while the object lives and that field is not set again.
class FileStatus {
  public:
    const char* getPath() const { return path_.c_str(); }
    int64_t getLength() const { return length_; }
    int64_t getModificationTime() const { return mtime_; }
    int64_t getAccessTime() const { return atime_; }
    int64_t getBlockSize() const { return blockSize_; }
    short getReplication() const { return replication_; }
    const char* getOwner() const { return owner_.c_str(); }
    const char* getGroup() const { return group_.c_str(); }
    const Permission& getPermission() const { return permission_; }
    bool isDirectory() const { return type_ == kDirectory; }
    bool isFile() const { return type_ == kFile; }
    bool isSymlink() const { return type_ == kSymlink; }
    const char* getSymlink() const { return symlink_.c_str(); }

    enum Type { kFile, kDirectory, kSymlink };
    void setPath(std::string v) { path_ = std::move(v); }
    void setLength(int64_t v) { length_ = v; }
    void setModificationTime(int64_t v) { mtime_ = v; }
    void setAccessTime(int64_t v) { atime_ = v; }
    void setBlockSize(int64_t v) { blockSize_ = v; }
    void setReplication(short v) { replication_ = v; }
    void setOwner(std::string v) { owner_ = std::move(v); }
    void setGroup(std::string v) { group_ = std::move(v); }
    void setPermission(Permission v) { permission_ = v; }
    void setType(Type v) { type_ = v; }
    void setSymlink(std::string v) { symlink_ = std::move(v); }

  private:
    std::string path_;
    int64_t length_ = 0;
    int64_t mtime_ = 0;
    int64_t atime_ = 0;
    int64_t blockSize_ = 0;
    // The reply's 64-bit replication value is narrowed to short when it is set.
    short replication_ = 0;
    std::string owner_;
    std::string group_;
    Permission permission_;
    // Defaults to kFile, so a status whose type is never set reads as a regular file.
    Type type_ = kFile;
    std::string symlink_;
};

// A plain record: getContentSummary writes the public fields directly, and the getters return the
// same fields. Every count starts at zero, which is also what a missing reply field yields.
class ContentSummary {
  public:
    int64_t getLength() const { return length; }
    int64_t getFileCount() const { return fileCount; }
    int64_t getDirectoryCount() const { return directoryCount; }
    int64_t getQuota() const { return quota; }
    int64_t getSpaceConsumed() const { return spaceConsumed; }
    int64_t getSpaceQuota() const { return spaceQuota; }

    int64_t length = 0;
    int64_t fileCount = 0;
    int64_t directoryCount = 0;
    int64_t quota = 0;
    int64_t spaceConsumed = 0;
    int64_t spaceQuota = 0;
};

}  // namespace Hdfs
