// Multipart uploads of the object store: parts live in uploads/<id>/ until completion.
#include "testing/qor_store/object_store_internal.h"

namespace kestrun::testing {

using namespace store_files;

// Writes the record as upload.tmp and renames it to upload, so a half-written record is never seen
// under the final name; on failure the whole upload directory is removed.
StoreError ObjectStore::InitiateUpload(const std::string& bucket, const std::string& key,
                                       const WriteAttributes& attrs, std::string* upload_id) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    Upload u;
    u.id = RandomHex(16);
    u.key = key;
    u.initiated_ms = Now();
    u.attrs = attrs;
    std::string udir = b->UploadDir(u.id);
    if (!MakeDir(udir)) return Internal("cannot create upload directory");
    FieldWriter w;
    w.Add("key", key);
    w.Add("initiated", u.initiated_ms);
    SerializeAttrs(w, attrs);
    std::string tmp = udir + "/upload.tmp";
    UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (fd.get() < 0 || !WriteAll(fd.get(), w.text().data(), w.text().size()) ||
        rename(tmp.c_str(), (udir + "/upload").c_str()) != 0) {
        // The error is built before RemoveTree so its errno text describes the failed write or
        // rename, not the cleanup.
        StoreError err = Internal("cannot write upload record");
        RemoveTree(udir);
        return err;
    }
    // The lock is taken only to register the upload; the files were written unlocked because no
    // other call can know the fresh id yet.
    std::unique_lock lock(b->mu);
    *upload_id = u.id;
    b->uploads[u.id] = std::move(u);
    return {};
}

// The caller must hold the bucket lock. A mismatched key counts as a missing upload, just like an
// unknown id.
StoreError ObjectStore::FindUpload(Bucket& b, const std::string& upload_id, const std::string& key,
                                   Upload** out) {
    auto it = b.uploads.find(upload_id);
    if (it == b.uploads.end() || it->second.key != key || it->second.completing) {
        return NoSuchUpload();
    }
    *out = &it->second;
    return {};
}

StoreError ObjectStore::CommitPart(const std::string& bucket, const std::string& upload_id,
                                   const std::string& key, int part_number, ObjectWriter& w,
                                   std::string* etag) {
    if (part_number < 1 || part_number > 10000) {
        return StoreError::Make(400, "InvalidArgument", "Part number must be from 1 to 10000.");
    }
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    // Finishing and digesting happen before the lock is taken, so hashing a large part does not
    // block the bucket.
    if (auto err = FinishTemp(w); !err.ok()) return err;
    const std::string& raw = w.Digest();
    std::string hex = HexLower(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    std::unique_lock lock(b->mu);
    Upload* u = nullptr;
    if (auto err = FindUpload(*b, upload_id, key, &u); !err.ok()) return err;
    // The random suffix keeps the new name distinct from an earlier file for the same part and
    // digest, so unlinking the old file after the rename cannot delete the new one.
    std::string file = std::to_string(part_number) + "." + hex + "." + RandomHex(6);
    std::string udir = b->UploadDir(upload_id);
    if (rename(w.tmp_path_.c_str(), (udir + "/" + file).c_str()) != 0) {
        return Internal("cannot store part");
    }
    w.committed_ = true;
    auto old = u->parts.find(part_number);
    // A re-uploaded part number replaces the earlier part; its file goes only after the new one is
    // in place.
    if (old != u->parts.end()) unlink((udir + "/" + old->second.file).c_str());
    u->parts[part_number] = {hex, w.size_, file};
    *etag = hex;
    return {};
}

StoreError ObjectStore::CopyPart(const std::string& bucket, const std::string& upload_id,
                                 const std::string& key, int part_number,
                                 const std::string& src_bucket, const std::string& src_key,
                                 std::optional<std::pair<int64_t, int64_t>> range,
                                 std::string* etag, int64_t* mtime_ms) {
    ObjectMeta src;
    UniqueFd fd;
    if (auto err = Open(src_bucket, src_key, &src, &fd); !err.ok()) return err;
    int64_t first = 0;
    // An empty source gives last = -1, so without a range the loop copies nothing and the part is
    // empty; a range of (0, 9) on a 100-byte object copies 10 bytes.
    int64_t last = src.size - 1;
    if (range) {
        first = range->first;
        last = range->second;
        if (first < 0 || last < first || last >= src.size) {
            return StoreError::Make(416, "InvalidRange", "The copy range is not satisfiable.");
        }
    }
    std::unique_ptr<ObjectWriter> w;
    if (auto err = BeginWrite(bucket, &w); !err.ok()) return err;
    std::vector<char> buf(kCopyChunk);
    for (int64_t pos = first; pos <= last;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), last - pos + 1));
        ssize_t r = ::pread(fd.get(), buf.data(), want, pos);
        if (r < 0 && errno == EINTR) continue;
        // Zero bytes before last means the file is shorter than its metadata says, which is
        // reported as an error instead of looping forever.
        if (r <= 0) return Internal("cannot read source object");
        if (auto err = w->Write(buf.data(), static_cast<size_t>(r)); !err.ok()) return err;
        pos += r;
    }
    // CommitPart looks the upload up again under the lock, so an upload aborted during the copy is
    // reported as NoSuchUpload.
    if (auto err = CommitPart(bucket, upload_id, key, part_number, *w, etag); !err.ok()) {
        return err;
    }
    *mtime_ms = Now();
    return {};
}

StoreError ObjectStore::CompleteUpload(const std::string& bucket, const std::string& upload_id,
                                       const std::string& key,
                                       const std::vector<std::pair<int, std::string>>& parts,
                                       ObjectMeta* out) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    if (parts.empty()) {
        return StoreError::Make(400, "MalformedXML", "The part list is empty.");
    }
    std::vector<std::string> files;
    std::vector<std::string> md5s;
    WriteAttributes attrs;
    {
        std::unique_lock lock(b->mu);
        Upload* u = nullptr;
        if (auto err = FindUpload(*b, upload_id, key, &u); !err.ok()) return err;
        int previous = 0;
        // Numbers must strictly increase, so duplicates are rejected too: the list 1, 3, 2 fails
        // at 2.
        for (const auto& [number, tag] : parts) {
            if (number <= previous) {
                return StoreError::Make(400, "InvalidPartOrder",
                                        "The parts must be listed in ascending order.");
            }
            previous = number;
            auto it = u->parts.find(number);
            std::string want = tag;
            // Clients may send the ETag with or without surrounding quotes; an empty tag skips the
            // comparison.
            if (want.size() >= 2 && want.front() == '"' && want.back() == '"') {
                want = want.substr(1, want.size() - 2);
            }
            if (it == u->parts.end() || (!want.empty() && want != it->second.etag)) {
                return StoreError::Make(400, "InvalidPart",
                                        "Part " + std::to_string(number) + " was not found.");
            }
            files.push_back(b->UploadDir(upload_id) + "/" + it->second.file);
            md5s.push_back(RawFromHex(it->second.etag));
        }
        attrs = u->attrs;
        // Marked under the lock so that, while the parts are read unlocked below, CommitPart and
        // AbortUpload cannot replace or delete them.
        u->completing = true;
    }
    // Clears the mark on failure so the upload can be completed or aborted again; it looks the
    // upload up by id afresh.
    auto release = [&] {
        std::unique_lock lock(b->mu);
        auto it = b->uploads.find(upload_id);
        if (it != b->uploads.end()) it->second.completing = false;
    };
    std::unique_ptr<ObjectWriter> w;
    if (auto err = NewTemp(*b, &w); !err.ok()) {
        release();
        return err;
    }
    std::vector<char> buf(kCopyChunk);
    for (const auto& f : files) {
        UniqueFd in = OpenRead(f);
        if (in.get() < 0) {
            release();
            return Internal("cannot read part");
        }
        for (;;) {
            ssize_t r = ::read(in.get(), buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                release();
                return Internal("cannot read part");
            }
            if (r == 0) break;
            if (auto err = w->Write(buf.data(), static_cast<size_t>(r)); !err.ok()) {
                release();
                return err;
            }
        }
    }
    ObjectMeta m;
    // The object's ETag is derived from the part digests rather than from the MD5 of the joined
    // bytes.
    w->etag_override_ = EtagOfParts(md5s);
    if (auto err = CommitWrite(bucket, key, *w, attrs, false, &m); !err.ok()) {
        release();
        return err;
    }
    {
        std::unique_lock lock(b->mu);
        // The parts are removed only after CommitWrite has published the object, so a failure
        // before this point leaves them intact.
        RemoveTree(b->UploadDir(upload_id));
        b->uploads.erase(upload_id);
    }
    if (out) *out = std::move(m);
    return {};
}

StoreError ObjectStore::AbortUpload(const std::string& bucket, const std::string& upload_id,
                                    const std::string& key) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    std::unique_lock lock(b->mu);
    Upload* u = nullptr;
    // Uploads being completed look missing here, so they cannot be aborted mid-completion.
    if (auto err = FindUpload(*b, upload_id, key, &u); !err.ok()) return err;
    RemoveTree(b->UploadDir(upload_id));
    b->uploads.erase(upload_id);
    return {};
}

StoreError ObjectStore::ListUploads(const std::string& bucket, const UploadListRequest& req,
                                    UploadListResult* out) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    // A limit of zero or less returns an empty, untruncated result.
    if (req.max_uploads <= 0) return {};
    std::vector<UploadInfo> all;
    {
        std::shared_lock lock(b->mu);
        // Only a snapshot is taken under the shared lock; sorting and paging run without it.
        for (const auto& [id, u] : b->uploads) {
            if (!u.completing && StartsWith(u.key, req.prefix)) {
                all.push_back({u.key, id, u.initiated_ms,
                               u.attrs.storage_class.empty() ? "Standard" : u.attrs.storage_class});
            }
        }
    }
    std::sort(all.begin(), all.end(), [](const UploadInfo& a, const UploadInfo& c) {
        return a.key != c.key ? a.key < c.key : a.upload_id < c.upload_id;
    });
    int count = 0;
    std::string last_cp;
    for (const auto& u : all) {
        // With a key marker but no upload-id marker, every upload of exactly that key is skipped.
        if (!req.key_marker.empty()) {
            bool after = u.key > req.key_marker ||
                         (u.key == req.key_marker && !req.upload_id_marker.empty() &&
                          u.upload_id > req.upload_id_marker);
            if (!after) continue;
        }
        if (!req.delimiter.empty()) {
            // The search starts after the prefix: with prefix "a/" and delimiter "/", key "a/b/c"
            // rolls up into "a/b/".
            size_t pos = u.key.find(req.delimiter, req.prefix.size());
            if (pos != std::string::npos) {
                std::string cp = u.key.substr(0, pos + req.delimiter.size());
                // Sorting places keys with the same common prefix next to each other, so comparing
                // with the last one removes repeats; a prefix at or before the key marker was
                // returned on an earlier page.
                if (cp == last_cp || (!req.key_marker.empty() && cp <= req.key_marker)) continue;
                // The limit is checked before adding, so truncated is set only when another entry
                // really exists.
                if (count == req.max_uploads) {
                    out->truncated = true;
                    break;
                }
                last_cp = cp;
                out->prefixes.push_back(cp);
                out->next_key_marker = cp;
                out->next_upload_id_marker.clear();
                ++count;
                continue;
            }
        }
        if (count == req.max_uploads) {
            out->truncated = true;
            break;
        }
        out->uploads.push_back(u);
        out->next_key_marker = u.key;
        out->next_upload_id_marker = u.upload_id;
        ++count;
    }
    // Markers are returned only with a truncated page.
    if (!out->truncated) {
        out->next_key_marker.clear();
        out->next_upload_id_marker.clear();
    }
    return {};
}

}  // namespace kestrun::testing
