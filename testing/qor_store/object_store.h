// Objects of the local object-store server, kept in a directory tree.
//
// Layout under the root: one directory per bucket, holding
//   data/     immutable object data files (0600), named at random, shared by copies via hard links
//   meta/     one small metadata file per key, named by the SHA-256 of the key
//   tmp/      files being written; cleaned at start-up
//   uploads/  one directory per unfinished multipart upload
// Keys never become paths, so no key can reach outside the bucket. A write streams into tmp/,
// moves the data into data/ and then publishes its metadata file with one rename, so readers see
// either the old or the new object, never a mix, and the last completed write wins.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/qor_store/store_util.h"

namespace kestrun::testing {

struct StoreError {
    int status = 0;
    std::string code;
    std::string message;
    bool ok() const { return status == 0; }
    static StoreError Make(int status, std::string code, std::string message) {
        return StoreError{status, std::move(code), std::move(message)};
    }
};

struct ObjectMeta {
    std::string key;
    int64_t size = 0;
    std::string etag;  // without quotes
    int64_t mtime_ms = 0;
    std::string storage_class = "Standard";
    uint64_t crc64 = 0;
    std::string content_type;
    // x-qor-meta-* headers of the upload, names in lower case.
    std::vector<std::pair<std::string, std::string>> user_meta;
    bool restore_requested = false;
    int64_t restore_ready_ms = 0;
    std::string symlink_target;
    std::string data_file;
};

// Attributes taken from the headers of an upload.
struct WriteAttributes {
    std::string content_type;
    std::string storage_class;
    std::vector<std::pair<std::string, std::string>> user_meta;
};

// An open file descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    int get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// Streams the bytes of one upload into a temporary file, digesting them on the way.
class ObjectWriter {
  public:
    ObjectWriter(std::string tmp_path, UniqueFd fd)
        : tmp_path_(std::move(tmp_path)), fd_(std::move(fd)) {}
    ~ObjectWriter();
    StoreError Write(const char* data, size_t n);
    int64_t size() const { return size_; }
    // Raw MD5 of everything written; no writes may follow.
    const std::string& Digest();

  private:
    friend class ObjectStore;
    std::string tmp_path_;
    UniqueFd fd_;
    Md5 md5_;
    std::vector<char> md5_piece_;
    // Hashes md5_piece_; waited for before md5_ is used again, and (declared after both) ended
    // before they are.
    std::future<void> md5_job_;
    std::string digest_;
    uint64_t crc64_ = 0;
    int64_t size_ = 0;
    bool committed_ = false;
    // Set by multipart completion, whose ETag is derived from the parts' digests.
    std::string etag_override_;
};

struct ListRequest {
    std::string prefix;
    std::string delimiter;
    std::string marker;
    int max_keys = 1000;
};

struct ListResult {
    std::vector<ObjectMeta> objects;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string next_marker;
};

struct UploadInfo {
    std::string key;
    std::string upload_id;
    int64_t initiated_ms = 0;
    std::string storage_class;
};

struct UploadListRequest {
    std::string prefix;
    std::string delimiter;
    std::string key_marker;
    std::string upload_id_marker;
    int max_uploads = 1000;
};

struct UploadListResult {
    std::vector<UploadInfo> uploads;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string next_key_marker;
    std::string next_upload_id_marker;
};

class ObjectStore {
  public:
    struct Options {
        std::string root;
        bool auto_create_buckets = true;
        bool fsync = false;
        // Time from a restore request until the restored copy is readable.
        int64_t restore_delay_ms = 0;
        // Reads of Archive and ColdArchive objects need a completed restore.
        bool archive_reads_need_restore = true;
        std::function<int64_t()> clock = WallClockMs;
    };

    explicit ObjectStore(Options options);
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    // Creates the root (0700) when missing and loads nothing yet; buckets load on first use.
    StoreError Init();
    const Options& options() const { return options_; }
    int64_t Now() const { return options_.clock(); }

    static bool ValidBucketName(std::string_view name);
    static bool ValidKey(std::string_view key);

    StoreError CreateBucket(const std::string& bucket);
    // Succeeds for an existing bucket (or one that auto-creation makes); NoSuchBucket otherwise.
    StoreError CheckBucket(const std::string& bucket);
    std::vector<std::string> ListBuckets() const;

    StoreError BeginWrite(const std::string& bucket, std::unique_ptr<ObjectWriter>* writer);
    StoreError CommitWrite(const std::string& bucket, const std::string& key, ObjectWriter& writer,
                           const WriteAttributes& attrs, bool forbid_overwrite, ObjectMeta* out);

    // Both follow links; Open refuses archived objects without a completed restore.
    StoreError Head(const std::string& bucket, const std::string& key, ObjectMeta* out);
    StoreError Open(const std::string& bucket, const std::string& key, ObjectMeta* out,
                    UniqueFd* fd);
    // Deleting a missing key succeeds.
    StoreError Delete(const std::string& bucket, const std::string& key);
    StoreError Copy(const std::string& src_bucket, const std::string& src_key,
                    const std::string& dst_bucket, const std::string& dst_key,
                    const std::string& storage_class, bool forbid_overwrite, ObjectMeta* out);
    // *started is true when this request started a restore (202), false when it was done already.
    StoreError Restore(const std::string& bucket, const std::string& key, bool* started);
    StoreError Symlink(const std::string& bucket, const std::string& key, const std::string& target,
                       ObjectMeta* out);
    // 0 none, 1 in progress, 2 completed.
    int RestoreState(const ObjectMeta& meta) const;

    StoreError List(const std::string& bucket, const ListRequest& req, ListResult* out);

    StoreError InitiateUpload(const std::string& bucket, const std::string& key,
                              const WriteAttributes& attrs, std::string* upload_id);
    StoreError CommitPart(const std::string& bucket, const std::string& upload_id,
                          const std::string& key, int part_number, ObjectWriter& writer,
                          std::string* etag);
    // Copies bytes [first, last] (whole object when range is empty) of the source into a part.
    StoreError CopyPart(const std::string& bucket, const std::string& upload_id,
                        const std::string& key, int part_number, const std::string& src_bucket,
                        const std::string& src_key,
                        std::optional<std::pair<int64_t, int64_t>> range, std::string* etag,
                        int64_t* mtime_ms);
    // parts: (part number, ETag or empty) in the order of the request.
    StoreError CompleteUpload(const std::string& bucket, const std::string& upload_id,
                              const std::string& key,
                              const std::vector<std::pair<int, std::string>>& parts,
                              ObjectMeta* out);
    StoreError AbortUpload(const std::string& bucket, const std::string& upload_id,
                           const std::string& key);
    StoreError ListUploads(const std::string& bucket, const UploadListRequest& req,
                           UploadListResult* out);

  private:
    struct Bucket;
    struct Upload;

    StoreError GetBucket(const std::string& name, bool create, Bucket** out);
    StoreError LoadBucket(Bucket& b);
    // Lists with the bucket lock held.
    StoreError ListLocked(Bucket& b, const ListRequest& req, ListResult* out);
    // Lists a link's target and shows the entries under the link.
    StoreError ListLinked(Bucket& b, const ListRequest& req, const std::string& link,
                          const std::string& target, ListResult* out);
    StoreError NewTemp(Bucket& b, std::unique_ptr<ObjectWriter>* writer);
    StoreError FinishTemp(ObjectWriter& w);
    StoreError WriteMetaFile(Bucket& b, const ObjectMeta& meta);
    StoreError Publish(Bucket& b, ObjectMeta meta, bool forbid_overwrite);
    // Resolves links under the bucket lock; nullptr when the key is missing.
    const ObjectMeta* Resolve(Bucket& b, const std::string& key) const;
    StoreError FindUpload(Bucket& b, const std::string& upload_id, const std::string& key,
                          Upload** out);

    Options options_;
    mutable std::mutex buckets_mu_;
    std::map<std::string, std::unique_ptr<Bucket>> buckets_;
};

}  // namespace kestrun::testing
