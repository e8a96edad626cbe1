// Internals shared by the object store's sources: file helpers, metadata text and the bucket
// and upload records. Not for use outside testing/qor_store.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/qor_store/object_store.h"

namespace kestrun::testing {
namespace store_files {

// Permissions for every directory and file the store creates, so only the server's own user can
// read bucket contents.
inline constexpr int kDirMode = 0700;
inline constexpr int kFileMode = 0600;
inline constexpr int kMaxLinkHops = 8;
inline constexpr size_t kMaxKeyBytes = 1024;
// Buffer size for the copy loops in CopyPart and CompleteUpload: 1 << 20 bytes, that is 1 MiB per
// read.
inline constexpr size_t kCopyChunk = 1 << 20;

// Appends strerror(errno), so it must be called before any other system call can overwrite errno.
inline StoreError Internal(const std::string& what) {
    return StoreError::Make(500, "InternalError", what + ": " + std::strerror(errno));
}
inline StoreError NoSuchKey() {
    return StoreError::Make(404, "NoSuchKey", "The specified key does not exist.");
}
inline StoreError NoSuchUpload() {
    return StoreError::Make(404, "NoSuchUpload", "The specified upload does not exist.");
}

// Succeeds when the directory is created or already exists as a real directory; lstat means a
// symlink or plain file at that path counts as failure.
inline bool MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), kDirMode) == 0) return true;
    struct stat st {};
    return errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool IsDir(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loops over partial writes and retries on EINTR, so false means a real write error and some bytes
// may already be on disk.
inline bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// An unopenable directory gives the same empty result as an empty one, and "." and ".." are left
// out so callers can recurse without looping.
inline std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
}

// Best effort: failures are ignored. Because IsDir uses lstat, a symlink inside the tree is
// unlinked rather than followed.
inline void RemoveTree(const std::string& path) {
    for (const auto& name : ListDir(path)) {
        std::string child = path + "/" + name;
        if (IsDir(child)) {
            RemoveTree(child);
        } else {
            unlink(child.c_str());
        }
    }
    rmdir(path.c_str());
}

inline UniqueFd OpenRead(const std::string& path) {
    // O_NOFOLLOW refuses a symlink as the last path component, so a planted link cannot redirect a
    // read out of the store.
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

// Reads to end of file, retrying on EINTR; nullopt on any open or read failure, so a partial read
// never passes for a whole file.
inline std::optional<std::string> ReadSmallFile(const std::string& path) {
    UniqueFd fd = OpenRead(path);
    if (fd.get() < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Only lower-case digits count, and the empty string is rejected.
inline bool IsHex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Writes "name value" lines, values percent-encoded so that any byte survives.
class FieldWriter {
  public:
    // Percent-encoding the value keeps spaces and newlines out of the line format, so ReadFields
    // can split each line at its first space.
    void Add(const std::string& name, std::string_view value) {
        out_ += name + " " + PercentEncode(value) + "\n";
    }
    void Add(const std::string& name, int64_t value) { Add(name, std::to_string(value)); }
    const std::string& text() const { return out_; }

  private:
    std::string out_;
};

// Splits each line at its first space; lines without a space and values that fail to decode are
// dropped. Repeated names, such as several "meta" lines, are all kept in order.
inline std::vector<std::pair<std::string, std::string>> ReadFields(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        auto v = PercentDecode(std::string_view(line).substr(sp + 1), false);
        if (v) out.emplace_back(line.substr(0, sp), std::move(*v));
    }
    return out;
}

// Unparseable text reads as 0, so a damaged number field loads as zero instead of failing.
inline int64_t ToInt(const std::string& s) {
    auto v = ParseDecimal(s);
    return v ? *v : 0;
}

inline std::string SerializeAttrs(FieldWriter& w, const WriteAttributes& a) {
    w.Add("ctype", a.content_type);
    w.Add("class", a.storage_class);
    // Name and value are encoded separately, then the joined pair is encoded again by Add; once
    // ReadFields removes the outer layer, ReadMetaPair can split at the first space because the
    // name's own spaces are still encoded.
    for (const auto& [n, v] : a.user_meta) w.Add("meta", PercentEncode(n) + " " + PercentEncode(v));
    return w.text();
}

inline void ReadMetaPair(const std::string& v,
                         std::vector<std::pair<std::string, std::string>>* out) {
    size_t sp = v.find(' ');
    if (sp == std::string::npos) return;
    auto n = PercentDecode(std::string_view(v).substr(0, sp), false);
    auto val = PercentDecode(std::string_view(v).substr(sp + 1), false);
    if (n && val) out->emplace_back(*n, *val);
}

// substr clamps at the end of s, so a text shorter than p compares unequal instead of throwing.
inline bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// The smallest text greater than every text starting with p; empty when there is none.
inline std::string PrefixSuccessor(std::string p) {
    while (!p.empty() && static_cast<unsigned char>(p.back()) == 0xff) p.pop_back();
    // Trailing 0xff bytes are dropped before the last byte is increased: "ab\xff" becomes "ac",
    // and "\xff\xff" becomes empty, meaning no upper bound.
    if (!p.empty()) p.back() = static_cast<char>(static_cast<unsigned char>(p.back()) + 1);
    return p;
}

// Exact, case-sensitive match.
inline bool IsArchiveClass(const std::string& c) { return c == "Archive" || c == "ColdArchive"; }

// Hashes the concatenated raw part digests, then appends the part count: three parts give 32 hex
// digits followed by "-3".
inline std::string EtagOfParts(const std::vector<std::string>& raw_md5s) {
    Md5 md5;
    for (const auto& m : raw_md5s) md5.Update(m.data(), m.size());
    std::string d = md5.Final();
    return HexLower(reinterpret_cast<const unsigned char*>(d.data()), d.size()) + "-" +
           std::to_string(raw_md5s.size());
}

// Turns each pair of hex digits into one byte; an odd trailing digit is ignored.
inline std::string RawFromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace store_files

struct ObjectStore::Upload {
    struct Part {
        std::string etag;
        int64_t size = 0;
        std::string file;
    };
    std::string id;
    std::string key;
    int64_t initiated_ms = 0;
    WriteAttributes attrs;
    // Ordered by part number, which gives CompleteUpload its ascending lookup; file is a name
    // inside the upload's directory.
    std::map<int, Part> parts;
    // Set while CompleteUpload works outside the bucket lock; FindUpload and ListUploads then
    // treat the upload as gone.
    bool completing = false;
};

struct ObjectStore::Bucket {
    std::string name;
    std::string dir;
    // Guards index and uploads; the file operations in the multipart code that touch shared upload
    // state run under it.
    std::shared_mutex mu;
    std::map<std::string, ObjectMeta> index;
    std::map<std::string, Upload> uploads;

    std::string DataPath(const std::string& f) const { return dir + "/data/" + f; }
    // The key is hashed, so any key maps to one fixed-length name inside meta/.
    std::string MetaPath(const std::string& key) const { return dir + "/meta/" + Sha256Hex(key); }
    std::string UploadDir(const std::string& id) const { return dir + "/uploads/" + id; }
};

}  // namespace kestrun::testing
