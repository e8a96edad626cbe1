/*
 * Buckets are directories under the root, each holding data, meta, tmp and uploads subdirectories.
 * A per-bucket in-memory index is loaded the first time GetBucket sees the bucket. A write streams
 * into a temp file through ObjectWriter. CommitWrite renames that file into data under a random
 * name, and Publish saves the metadata file by rename and then updates the index. Reads resolve
 * key links and prefix links through Resolve. List pages through the sorted index by prefix,
 * delimiter and marker. Each bucket's shared mutex guards its index; buckets_mu_ guards the bucket
 * map.
 */
#include "testing/qor_store/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/qor_store/object_store_internal.h"

namespace kestrun::testing {

using namespace store_files;

// -1 marks an empty holder, so nothing is closed.
UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// The self-check keeps a self-move from closing the descriptor it is about to keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.Release();
    }
    return *this;
}

// After CommitWrite renames the temp file, committed_ stops this from unlinking the moved path.
ObjectWriter::~ObjectWriter() {
    if (!committed_) unlink(tmp_path_.c_str());
}

StoreError ObjectWriter::Write(const char* data, size_t n) {
    // MD5 is the slowest step of a large upload. A large piece is copied and hashed on a second
    // thread while this one computes the CRC, writes, and goes back for the next piece; at most
    // one piece is hashed at a time, so the digest sees the pieces in order.
    constexpr size_t kParallelPiece = 256 * 1024;
    if (n >= kParallelPiece) {
        if (md5_job_.valid()) md5_job_.get();
        // The copy is needed because the caller may reuse data once Write returns. It is refilled
        // only after the previous job has finished reading it. Example: a 262144-byte piece is
        // hashed on the worker, and a 262143-byte piece is hashed here.
        md5_piece_.assign(data, data + n);
        md5_job_ = std::async(std::launch::async, [this] {
            md5_.Update(md5_piece_.data(), md5_piece_.size());
        });
    } else {
        // Waiting here too keeps a small piece from being hashed ahead of a large one still in
        // flight.
        if (md5_job_.valid()) md5_job_.get();
        md5_.Update(data, n);
    }
    if (!WriteAll(fd_.get(), data, n)) return Internal("write failed");
    // The CRC is chained from the previous value, so it covers all pieces written so far.
    crc64_ = Crc64(crc64_, data, n);
    size_ += static_cast<int64_t>(n);
    return {};
}

// Waits for any pending hash, then finalizes once and caches the raw digest. Later calls return
// the same bytes, and CommitWrite hex-encodes them.
const std::string& ObjectWriter::Digest() {
    if (md5_job_.valid()) md5_job_.get();
    if (digest_.empty()) digest_ = md5_.Final();
    return digest_;
}

ObjectStore::ObjectStore(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = WallClockMs;
}

ObjectStore::~ObjectStore() = default;

StoreError ObjectStore::Init() {
    if (options_.root.empty()) return StoreError::Make(500, "InternalError", "no root directory");
    if (!MakeDir(options_.root)) return Internal("cannot create root " + options_.root);
    return {};
}

// Allows 1 to 63 characters from lowercase letters, digits, '-', '.' and '_', not starting with
// '.' or '-'. So "logs-2" passes, while "Logs", ".x" and "-x" fail, and "." and ".." never become
// directory names.
bool ObjectStore::ValidBucketName(std::string_view name) {
    if (name.size() < 1 || name.size() > 63 || name[0] == '.' || name[0] == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

// Rejects any path segment that is exactly "..". For "a/../b" the second segment fails. "a/..b"
// and "a//b" pass, since an empty or longer segment is allowed.
bool ObjectStore::ValidKey(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyBytes) return false;
    if (key.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = key.find('/', start);
        std::string_view part = key.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// A bucket that already exists also returns success.
StoreError ObjectStore::CreateBucket(const std::string& bucket) {
    Bucket* b = nullptr;
    return GetBucket(bucket, true, &b);
}

StoreError ObjectStore::CheckBucket(const std::string& bucket) {
    Bucket* b = nullptr;
    return GetBucket(bucket, false, &b);
}

// Reads the root directory rather than the loaded map, so buckets not yet loaded are listed too.
std::vector<std::string> ObjectStore::ListBuckets() const {
    std::vector<std::string> out;
    for (const auto& name : ListDir(options_.root)) {
        if (ValidBucketName(name) && IsDir(options_.root + "/" + name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

StoreError ObjectStore::GetBucket(const std::string& name, bool create, Bucket** out) {
    if (!ValidBucketName(name)) {
        return StoreError::Make(400, "InvalidBucketName", "The specified bucket is not valid.");
    }
    // The lock is held through LoadBucket, so a first access to any bucket waits while another
    // bucket loads.
    std::lock_guard lock(buckets_mu_);
    auto it = buckets_.find(name);
    if (it != buckets_.end()) {
        *out = it->second.get();
        return {};
    }
    std::string dir = options_.root + "/" + name;
    if (!IsDir(dir)) {
        // A missing directory is an error unless the caller asked to create it or
        // auto_create_buckets is set.
        if (!create && !options_.auto_create_buckets) {
            return StoreError::Make(404, "NoSuchBucket", "The specified bucket does not exist.");
        }
        if (!MakeDir(dir)) return Internal("cannot create bucket directory");
    }
    for (const char* sub : {"/data", "/meta", "/tmp", "/uploads"}) {
        if (!MakeDir(dir + sub)) return Internal("cannot create bucket directory");
    }
    auto b = std::make_unique<Bucket>();
    b->name = name;
    b->dir = dir;
    // A bucket that fails to load is not cached, so the next access tries again.
    if (auto err = LoadBucket(*b); !err.ok()) return err;
    *out = b.get();
    buckets_.emplace(name, std::move(b));
    return {};
}

StoreError ObjectStore::LoadBucket(Bucket& b) {
    // Files in tmp belong to writes that never committed, so they are removed.
    for (const auto& name : ListDir(b.dir + "/tmp")) unlink((b.dir + "/tmp/" + name).c_str());
    std::set<std::string> referenced;
    for (const auto& name : ListDir(b.dir + "/meta")) {
        auto text = ReadSmallFile(b.dir + "/meta/" + name);
        if (!text) continue;
        ObjectMeta m;
        for (const auto& [f, v] : ReadFields(*text)) {
            if (f == "key")
                m.key = v;
            else if (f == "size")
                m.size = ToInt(v);
            else if (f == "etag")
                m.etag = v;
            else if (f == "mtime")
                m.mtime_ms = ToInt(v);
            else if (f == "class")
                m.storage_class = v;
            else if (f == "crc64")
                m.crc64 = std::strtoull(v.c_str(), nullptr, 10);
            else if (f == "ctype")
                m.content_type = v;
            else if (f == "meta")
                ReadMetaPair(v, &m.user_meta);
            else if (f == "restore")
                m.restore_requested = v == "1";
            else if (f == "restore_ready")
                m.restore_ready_ms = ToInt(v);
            else if (f == "symlink")
                m.symlink_target = v;
            else if (f == "data")
                m.data_file = v;
        }
        // A metadata file counts only if its name is the SHA-256 hex of the key it holds, which
        // drops stray or renamed files.
        if (!ValidKey(m.key) || Sha256Hex(m.key) != name) continue;
        if (!m.data_file.empty()) referenced.insert(m.data_file);
        b.index[m.key] = std::move(m);
    }
    for (const auto& name : ListDir(b.dir + "/data")) {
        // Data files that no metadata names are removed, such as one renamed into data before a
        // Publish that never completed.
        if (!referenced.count(name)) unlink(b.DataPath(name).c_str());
    }
    for (const auto& id : ListDir(b.dir + "/uploads")) {
        std::string udir = b.UploadDir(id);
        auto text = ReadSmallFile(udir + "/upload");
        if (!IsHex(id) || !text) {
            RemoveTree(udir);
            continue;
        }
        Upload u;
        u.id = id;
        for (const auto& [f, v] : ReadFields(*text)) {
            if (f == "key")
                u.key = v;
            else if (f == "initiated")
                u.initiated_ms = ToInt(v);
            else if (f == "ctype")
                u.attrs.content_type = v;
            else if (f == "class")
                u.attrs.storage_class = v;
            else if (f == "meta")
                ReadMetaPair(v, &u.attrs.user_meta);
        }
        for (const auto& file : ListDir(udir)) {
            // Part files are named "<number>.<etag>.<random>".
            size_t d1 = file.find('.');
            // "3.abc123.f00d" gives d1 = 1 and d2 = 8, so part 3 gets etag "abc123". A name with
            // fewer than two dots leaves d2 at npos and is skipped.
            size_t d2 = d1 == std::string::npos ? d1 : file.find('.', d1 + 1);
            if (d2 == std::string::npos) continue;
            auto n = ParseDecimal(file.substr(0, d1));
            struct stat st {};
            // lstat takes the size of the entry itself without following a link.
            if (!n || lstat((udir + "/" + file).c_str(), &st) != 0) continue;
            u.parts[static_cast<int>(*n)] = {file.substr(d1 + 1, d2 - d1 - 1), st.st_size, file};
        }
        b.uploads[id] = std::move(u);
    }
    return {};
}

StoreError ObjectStore::NewTemp(Bucket& b, std::unique_ptr<ObjectWriter>* writer) {
    std::string path = b.dir + "/tmp/" + RandomHex(12);
    // O_EXCL and O_NOFOLLOW make the open fail if anything, a symlink included, already sits at
    // the path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return Internal("cannot create temporary file");
    *writer = std::make_unique<ObjectWriter>(path, UniqueFd(fd));
    return {};
}

StoreError ObjectStore::BeginWrite(const std::string& bucket,
                                   std::unique_ptr<ObjectWriter>* writer) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    return NewTemp(*b, writer);
}

StoreError ObjectStore::FinishTemp(ObjectWriter& w) {
    if (options_.fsync && ::fsync(w.fd_.get()) != 0) return Internal("fsync failed");
    // The descriptor is closed before CommitWrite renames the file.
    w.fd_ = UniqueFd();
    return {};
}

StoreError ObjectStore::WriteMetaFile(Bucket& b, const ObjectMeta& m) {
    FieldWriter w;
    w.Add("key", m.key);
    w.Add("size", m.size);
    w.Add("etag", m.etag);
    w.Add("mtime", m.mtime_ms);
    w.Add("class", m.storage_class);
    w.Add("crc64", std::to_string(m.crc64));
    w.Add("ctype", m.content_type);
    // Name and value are percent-encoded and joined by one space, one "meta" field per pair.
    for (const auto& [n, v] : m.user_meta) w.Add("meta", PercentEncode(n) + " " + PercentEncode(v));
    w.Add("restore", m.restore_requested ? "1" : "0");
    w.Add("restore_ready", m.restore_ready_ms);
    w.Add("symlink", m.symlink_target);
    w.Add("data", m.data_file);
    std::string tmp = b.dir + "/tmp/" + RandomHex(12) + ".meta";
    UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (fd.get() < 0) return Internal("cannot create metadata file");
    bool ok = WriteAll(fd.get(), w.text().data(), w.text().size()) &&
              (!options_.fsync || ::fsync(fd.get()) == 0);
    // The file is written in tmp and renamed over the final path, so the metadata path holds
    // either the old file or the whole new one.
    if (!ok || rename(tmp.c_str(), b.MetaPath(m.key).c_str()) != 0) {
        StoreError err = Internal("cannot write metadata file");
        unlink(tmp.c_str());
        return err;
    }
    return {};
}

// Callers must not hold b.mu, since this takes it exclusively.
StoreError ObjectStore::Publish(Bucket& b, ObjectMeta meta, bool forbid_overwrite) {
    std::unique_lock lock(b.mu);
    auto it = b.index.find(meta.key);
    if (forbid_overwrite && it != b.index.end()) {
        return StoreError::Make(409, "FileAlreadyExists", "The object already exists.");
    }
    // The metadata file is saved before the index changes, so the index never names an object that
    // was not saved.
    if (auto err = WriteMetaFile(b, meta); !err.ok()) return err;
    std::string old_data;
    if (it != b.index.end()) old_data = it->second.data_file;
    b.index[meta.key] = meta;
    // A replaced object's data file is removed only if it differs. For example, overwriting "a"
    // that used "Y" with data "X" unlinks Y.
    if (!old_data.empty() && old_data != meta.data_file) unlink(b.DataPath(old_data).c_str());
    return {};
}

StoreError ObjectStore::CommitWrite(const std::string& bucket, const std::string& key,
                                    ObjectWriter& w, const WriteAttributes& attrs,
                                    bool forbid_overwrite, ObjectMeta* out) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    if (auto err = FinishTemp(w); !err.ok()) return err;
    ObjectMeta m;
    m.key = key;
    m.size = w.size_;
    const std::string& raw = w.Digest();
    m.etag = w.etag_override_.empty()
                 ? HexLower(reinterpret_cast<const unsigned char*>(raw.data()), raw.size())
                 : w.etag_override_;
    m.crc64 = w.crc64_;
    m.mtime_ms = Now();
    m.content_type = attrs.content_type;
    // Without a given class, the ObjectMeta default is kept.
    if (!attrs.storage_class.empty()) m.storage_class = attrs.storage_class;
    m.user_meta = attrs.user_meta;
    m.data_file = RandomHex(16);
    if (rename(w.tmp_path_.c_str(), b->DataPath(m.data_file).c_str()) != 0) {
        return Internal("cannot move object data");
    }
    w.committed_ = true;
    // The data file is already in data, so a failed Publish, such as a 409, removes it here.
    if (auto err = Publish(*b, m, forbid_overwrite); !err.ok()) {
        unlink(b->DataPath(m.data_file).c_str());
        return err;
    }
    if (out) *out = std::move(m);
    return {};
}

// Callers hold b.mu. Follows key links and prefix links for at most kMaxLinkHops steps, returning
// nullptr on a miss or when the hops run out, as in a cycle. Example: with "docs/" linked to
// "v2/docs/", "docs/a.txt" misses, the slash at 4 finds "docs/", and cur becomes "v2/docs/a.txt".
// The shortest linked prefix wins.
const ObjectMeta* ObjectStore::Resolve(Bucket& b, const std::string& key) const {
    std::string cur = key;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        auto it = b.index.find(cur);
        if (it != b.index.end()) {
            if (it->second.symlink_target.empty()) return &it->second;
            cur = it->second.symlink_target;
            continue;
        }
        bool linked = false;
        for (size_t pos = cur.find('/'); pos != std::string::npos; pos = cur.find('/', pos + 1)) {
            auto lt = b.index.find(cur.substr(0, pos + 1));
            if (lt != b.index.end() && !lt->second.symlink_target.empty()) {
                cur = lt->second.symlink_target + cur.substr(pos + 1);
                linked = true;
                break;
            }
        }
        if (!linked) return nullptr;
    }
    return nullptr;
}

// 0 means not requested, 1 in progress, 2 ready. With ready_ms 1000, Now 999 gives 1 and Now 1000
// gives 2.
int ObjectStore::RestoreState(const ObjectMeta& meta) const {
    if (!meta.restore_requested) return 0;
    return Now() < meta.restore_ready_ms ? 1 : 2;
}

StoreError ObjectStore::Head(const std::string& bucket, const std::string& key, ObjectMeta* out) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    std::shared_lock lock(b->mu);
    const ObjectMeta* m = Resolve(*b, key);
    if (!m) return NoSuchKey();
    *out = *m;
    return {};
}

StoreError ObjectStore::Open(const std::string& bucket, const std::string& key, ObjectMeta* out,
                             UniqueFd* fd) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    std::shared_lock lock(b->mu);
    const ObjectMeta* m = Resolve(*b, key);
    if (!m) return NoSuchKey();
    if (options_.archive_reads_need_restore && IsArchiveClass(m->storage_class) &&
        RestoreState(*m) != 2) {
        return StoreError::Make(403, "InvalidObjectState",
                                "The operation is not valid for the object's storage class.");
    }
    *fd = OpenRead(b->DataPath(m->data_file));
    if (fd->get() < 0) return Internal("cannot open object data");
    *out = *m;
    return {};
}

// The key is not resolved, so deleting a link removes the link itself. A missing key returns
// success.
StoreError ObjectStore::Delete(const std::string& bucket, const std::string& key) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    std::unique_lock lock(b->mu);
    auto it = b->index.find(key);
    if (it == b->index.end()) return {};
    if (unlink(b->MetaPath(key).c_str()) != 0 && errno != ENOENT) {
        return Internal("cannot remove metadata");
    }
    if (!it->second.data_file.empty()) unlink(b->DataPath(it->second.data_file).c_str());
    b->index.erase(it);
    return {};
}

StoreError ObjectStore::Copy(const std::string& src_bucket, const std::string& src_key,
                             const std::string& dst_bucket, const std::string& dst_key,
                             const std::string& storage_class, bool forbid_overwrite,
                             ObjectMeta* out) {
    Bucket* sb = nullptr;
    Bucket* db = nullptr;
    if (auto err = GetBucket(src_bucket, false, &sb); !err.ok()) return err;
    if (auto err = GetBucket(dst_bucket, false, &db); !err.ok()) return err;
    // A self-copy skips the archive check, so it can change the class of an unrestored archived
    // object.
    bool self = src_bucket == dst_bucket && src_key == dst_key;
    ObjectMeta m;
    std::string new_file;
    {
        // Only the source lock is held while copying. It is released before Publish takes the
        // destination lock exclusively, which would deadlock when both buckets are the same.
        std::shared_lock lock(sb->mu);
        const ObjectMeta* src = Resolve(*sb, src_key);
        if (!src) return NoSuchKey();
        if (!self && options_.archive_reads_need_restore && IsArchiveClass(src->storage_class) &&
            RestoreState(*src) != 2) {
            return StoreError::Make(403, "InvalidObjectState",
                                    "The source object must be restored first.");
        }
        m = *src;
        // When the source is exactly the destination key, the data file is reused, and Publish
        // keeps it because the names match.
        if (!self || src->key != dst_key) {
            new_file = RandomHex(16);
            std::string from = sb->DataPath(src->data_file);
            std::string to = db->DataPath(new_file);
            // A hard link gives the copy its own name, so a later delete of the source leaves the
            // copy's data in place.
            if (link(from.c_str(), to.c_str()) != 0) {
                // Hard links fail across file systems or at the link limit: copy the bytes.
                UniqueFd in = OpenRead(from);
                UniqueFd outfd(::open(
                    to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
                if (in.get() < 0 || outfd.get() < 0) return Internal("cannot copy object data");
                std::vector<char> buf(kCopyChunk);
                for (;;) {
                    ssize_t r = ::read(in.get(), buf.data(), buf.size());
                    if (r < 0 && errno == EINTR) continue;
                    // A failed read or write removes the partial file. A read of 0 bytes marks the
                    // end of the source.
                    if (r < 0 ||
                        (r > 0 && !WriteAll(outfd.get(), buf.data(), static_cast<size_t>(r)))) {
                        StoreError err = Internal("cannot copy object data");
                        unlink(to.c_str());
                        return err;
                    }
                    if (r == 0) break;
                }
            }
            m.data_file = new_file;
        }
    }
    m.key = dst_key;
    m.mtime_ms = Now();
    // The destination is always a plain object, even when the source key was a link.
    m.symlink_target.clear();
    // A class change starts a fresh restore cycle.
    if (!storage_class.empty() && storage_class != m.storage_class) {
        m.storage_class = storage_class;
        m.restore_requested = false;
        m.restore_ready_ms = 0;
    }
    // A copy to another key does not inherit the source's restore, so an archived copy must be
    // restored on its own.
    if (!self) {
        m.restore_requested = false;
        m.restore_ready_ms = 0;
    }
    if (auto err = Publish(*db, m, forbid_overwrite); !err.ok()) {
        if (!new_file.empty()) unlink(db->DataPath(new_file).c_str());
        return err;
    }
    if (out) *out = std::move(m);
    return {};
}

StoreError ObjectStore::Restore(const std::string& bucket, const std::string& key, bool* started) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    std::unique_lock lock(b->mu);
    const ObjectMeta* r = Resolve(*b, key);
    if (!r) return NoSuchKey();
    if (!IsArchiveClass(r->storage_class)) {
        return StoreError::Make(400, "OperationNotSupported",
                                "Only Archive and ColdArchive objects can be restored.");
    }
    // A ready object returns success with *started false. Only state 0 writes anything.
    int state = RestoreState(*r);
    if (state == 1) {
        return StoreError::Make(409, "RestoreAlreadyInProgress",
                                "The restore of this object is already in progress.");
    }
    *started = state == 0;
    if (state == 2) return {};
    ObjectMeta m = *r;
    m.restore_requested = true;
    // With restore_delay_ms 5000 and Now 10000, reads are allowed from 15000.
    m.restore_ready_ms = Now() + options_.restore_delay_ms;
    if (auto err = WriteMetaFile(*b, m); !err.ok()) return err;
    // The metadata is updated directly rather than through Publish, so the data file is untouched.
    // The resolved key is used, so a link restores its target.
    b->index[m.key] = m;
    return {};
}

StoreError ObjectStore::Symlink(const std::string& bucket, const std::string& key,
                                const std::string& target, ObjectMeta* out) {
    if (!ValidKey(target)) {
        return StoreError::Make(400, "InvalidArgument", "The link target is not a valid key.");
    }
    // A key ending in '/' is a prefix link, and its target must end in '/' too.
    bool key_dir = key.back() == '/';
    bool target_dir = target.back() == '/';
    if (key_dir != target_dir) {
        return StoreError::Make(400, "ObjectDoesNotMatchPrefixLink",
                                "A prefix link and its target must both end with a slash.");
    }
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    ObjectMeta m;
    m.key = key;
    m.mtime_ms = Now();
    m.symlink_target = target;
    m.etag = HexLower(reinterpret_cast<const unsigned char*>(Md5Raw("").data()), 16);
    // Publish replaces any object already at the key and unlinks that object's data file, since a
    // link has no data file.
    if (auto err = Publish(*b, m, false); !err.ok()) return err;
    if (out) *out = std::move(m);
    return {};
}

StoreError ObjectStore::List(const std::string& bucket, const ListRequest& req, ListResult* out) {
    Bucket* b = nullptr;
    if (auto err = GetBucket(bucket, false, &b); !err.ok()) return err;
    // An empty page is never truncated: a truncated page without a next marker would make a
    // pager ask for the same page forever.
    if (req.max_keys <= 0) return {};
    std::shared_lock lock(b->mu);
    // A prefix under a prefix link lists the link's target; keys are shown under the link.
    std::string link;
    std::string target;
    for (size_t pos = req.prefix.find('/'); pos != std::string::npos;
         pos = req.prefix.find('/', pos + 1)) {
        auto lt = b->index.find(req.prefix.substr(0, pos + 1));
        if (lt != b->index.end() && !lt->second.symlink_target.empty()) {
            link = lt->first;
            target = lt->second.symlink_target;
            break;
        }
    }
    if (!link.empty()) {
        ListRequest mapped = req;
        // With "docs/" linked to "v2/docs/", prefix "docs/a" maps to "v2/docs/a" and marker
        // "docs/a1" maps to "v2/docs/a1".
        mapped.prefix = target + req.prefix.substr(link.size());
        if (StartsWith(req.marker, link)) {
            mapped.marker = target + req.marker.substr(link.size());
        } else if (!req.marker.empty()) {
            // A marker above the link sorts after every key under it, so the page is empty. A
            // marker below the link is dropped, since it sorts before them all.
            if (req.marker > link) return {};
            mapped.marker.clear();
        }
        // ListLinked takes its own shared lock, and one thread must not hold a shared_mutex twice.
        lock.unlock();
        return ListLinked(*b, mapped, link, target, out);
    }
    return ListLocked(*b, req, out);
}

StoreError ObjectStore::ListLinked(Bucket& b, const ListRequest& req, const std::string& link,
                                   const std::string& target, ListResult* out) {
    auto shown = [&](std::string& key) { key = link + key.substr(target.size()); };
    {
        std::shared_lock lock(b.mu);
        if (auto err = ListLocked(b, req, out); !err.ok()) return err;
    }
    // Each key is moved back from the target's space to the link's, so "v2/docs/a.txt" shows as
    // "docs/a.txt". The next marker maps back in the same way on the next call.
    for (auto& m : out->objects) shown(m.key);
    for (auto& p : out->prefixes) shown(p);
    if (!out->next_marker.empty()) shown(out->next_marker);
    return {};
}

StoreError ObjectStore::ListLocked(Bucket& bucket, const ListRequest& req, ListResult* out) {
    Bucket* b = &bucket;
    auto it = b->index.lower_bound(req.prefix);
    // A marker below the prefix cannot skip anything, so it is ignored.
    if (!req.marker.empty() && req.marker >= req.prefix) it = b->index.upper_bound(req.marker);
    int count = 0;
    while (it != b->index.end() && StartsWith(it->first, req.prefix)) {
        const std::string& key = it->first;
        if (!req.delimiter.empty()) {
            size_t pos = key.find(req.delimiter, req.prefix.size());
            if (pos != std::string::npos) {
                std::string cp = key.substr(0, pos + req.delimiter.size());
                std::string next = PrefixSuccessor(cp);
                // A group equal to the marker was returned on the previous page. Example: keys
                // "a/1", "a/2" and "b" with delimiter "/" and max 1 give "a/" plus truncation.
                // Marker "a/" then skips that group and returns "b".
                if (req.marker.empty() || cp > req.marker) {
                    if (count == req.max_keys) {
                        out->truncated = true;
                        break;
                    }
                    out->prefixes.push_back(cp);
                    out->next_marker = cp;
                    ++count;
                }
                // Jumps past every key in the group. An empty successor means no key sorts after
                // the group.
                it = next.empty() ? b->index.end() : b->index.lower_bound(next);
                continue;
            }
        }
        if (count == req.max_keys) {
            out->truncated = true;
            break;
        }
        out->objects.push_back(it->second);
        out->next_marker = key;
        ++count;
        ++it;
    }
    // Only a truncated page keeps a next marker.
    if (!out->truncated) out->next_marker.clear();
    return {};
}

}  // namespace kestrun::testing
