// Bucket-level and multipart operations of the object-store handler.
#include <rapidxml/rapidxml.hpp>

#include <algorithm>

#include "testing/qor_store/qor_store_handler.h"

namespace kestrun::testing {
namespace {

// Default and cap for max-keys and max-uploads in ParseCount: an absent value gives 1000 and a
// larger one, such as 5000, is clamped to 1000 rather than refused.
constexpr int kMaxKeysPerPage = 1000;
// Limit on <Object> entries in multi-delete and batch-copy bodies: 1000 entries pass and 1001 are
// refused with the caller's message.
constexpr size_t kMaxEntriesPerRequest = 1000;
// Fixed owner element, sent once in the bucket list and once inside every listed object or
// version.
constexpr const char* kOwner =
    "<Owner><ID>qor-store</ID><DisplayName>qor-store</DisplayName></Owner>";

// Only the text goes through XmlEscape; the element name is inserted as is, so callers pass fixed
// names only.
std::string Element(const std::string& name, const std::string& text) {
    return "<" + name + ">" + XmlEscape(text) + "</" + name + ">";
}

// A missing node, a missing child and an empty child all give "", so callers cannot tell
// <VersionId/> from no VersionId at all.
std::string ChildText(rapidxml::xml_node<>* node, const char* name) {
    if (!node) return std::string();
    rapidxml::xml_node<>* child = node->first_node(name);
    return child ? std::string(child->value(), child->value_size()) : std::string();
}

// Parses a request body in place; the root element or nullptr with an error.
rapidxml::xml_node<>* ParseXml(std::vector<char>& buf, rapidxml::xml_document<>& doc,
                               const char* root_name, StoreError* err) {
    // rapidxml parses destructively inside buf, which must end in a NUL, and every node points
    // into buf, so buf must outlive any use of the returned root.
    try {
        doc.parse<0>(buf.data());
    } catch (const rapidxml::parse_error&) {
        *err = StoreError::Make(400, "MalformedXML", "The XML you provided was not well-formed.");
        return nullptr;
    }
    // The root name is compared exactly, with its length, so a well-formed document with any other
    // first element is still MalformedXML.
    rapidxml::xml_node<>* root = doc.first_node();
    if (!root || std::string_view(root->name(), root->name_size()) != root_name) {
        *err = StoreError::Make(400, "MalformedXML",
                                std::string("The XML root must be ") + root_name + ".");
        return nullptr;
    }
    return root;
}

// A request body that lists <Object> entries under one root element.
struct ObjectList {
    // buf and doc are held together because root and every pointer in objects point into them and
    // are valid only while this struct lives.
    std::vector<char> buf;
    rapidxml::xml_document<> doc;
    rapidxml::xml_node<>* root = nullptr;
    std::vector<rapidxml::xml_node<>*> objects;
};

// Parses `text` into `out`; refuses more than kMaxEntriesPerRequest entries with `too_many`.
StoreError ParseObjectList(const std::string& text, const char* root_name, const char* too_many,
                           ObjectList* out) {
    // Copy plus a trailing NUL, which the in-place rapidxml parse needs.
    out->buf.assign(text.begin(), text.end());
    out->buf.push_back('\0');
    StoreError err;
    out->root = ParseXml(out->buf, out->doc, root_name, &err);
    if (!out->root) return err;
    // Only direct children named Object are collected; siblings such as <Quiet> are skipped here
    // and read by the caller.
    for (auto* o = out->root->first_node("Object"); o; o = o->next_sibling("Object"))
        out->objects.push_back(o);
    // The count is checked after every entry is collected, so 1001 entries are all walked before
    // the refusal.
    if (out->objects.size() > kMaxEntriesPerRequest) {
        return StoreError::Make(400, "MalformedXML", too_many);
    }
    return {};
}

// Writes *out on every path: 1000 when the parameter is absent or before an error is returned,
// otherwise the parsed value clamped to 1000.
StoreError ParseCount(const StoreRequest& req, const char* name, int* out) {
    *out = kMaxKeysPerPage;
    if (!req.HasQuery(name)) return {};
    auto v = ParseDecimal(req.Query(name));
    if (!v) {
        return StoreError::Make(400, "InvalidArgument",
                                std::string(name) + " must be a non-negative integer.");
    }
    *out = static_cast<int>(std::min<int64_t>(*v, kMaxKeysPerPage));
    return {};
}

}  // namespace

// Checks run in order: declared length against max_xml_body_bytes, presence of Content-MD5 when
// need_md5, a streamed read with a running cap, then the digest; bytes are appended to *out, so
// callers pass an empty string.
StoreError QorStoreHandler::ReadXmlBody(const StoreRequest& req, StoreRequestBody& body,
                                        bool need_md5, std::string* out) {
    if (req.content_length > static_cast<int64_t>(options_.max_xml_body_bytes)) {
        return StoreError::Make(400, "EntityTooLarge", "The request body is too large.");
    }
    const std::string* md5 = req.FindHeader("Content-MD5");
    if (need_md5 && !md5) {
        return StoreError::Make(400, "InvalidRequest",
                                "Missing required header for this request: Content-MD5.");
    }
    if (req.has_body) {
        // The cap is checked per chunk on the accumulated size, so a body longer than its declared
        // Content-Length is still stopped at max_xml_body_bytes.
        StoreError err = body.Read([&](const char* data, size_t n) {
            if (out->size() + n > options_.max_xml_body_bytes) {
                return StoreError::Make(400, "EntityTooLarge", "The request body is too large.");
            }
            out->append(data, n);
            return StoreError();
        });
        if (!err.ok()) return err;
    }
    // The digest is checked whenever the header is present, even when need_md5 is false; Base64 of
    // the raw digest must equal the header text byte for byte.
    if (md5) {
        std::string raw = Md5Raw(*out);
        if (Base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) != *md5) {
            return StoreError::Make(
                400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
        }
    }
    return {};
}

// Each bucket is listed by name only, with the same fixed owner for all.
StoreReply QorStoreHandler::ListBuckets() {
    std::string xml = "<ListAllMyBucketsResult>" + std::string(kOwner) + "<Buckets>";
    for (const auto& b : store_.ListBuckets()) {
        xml += "<Bucket>" + Element("Name", b) + "</Bucket>";
    }
    xml += "</Buckets></ListAllMyBucketsResult>";
    return Xml(200, xml);
}

// Serves both the plain and the versions listing; for versions, key-marker wins over marker, and
// every object appears as one version with VersionId "null" and IsLatest "true".
StoreReply QorStoreHandler::ListObjects(const StoreRequest& req, bool versions) {
    ListRequest lr;
    lr.prefix = req.Query("prefix");
    lr.delimiter = req.Query("delimiter");
    lr.marker =
        versions && req.HasQuery("key-marker") ? req.Query("key-marker") : req.Query("marker");
    // An unparseable max-keys fails the request before the store is queried.
    if (auto err = ParseCount(req, "max-keys", &lr.max_keys); !err.ok()) return Error(err, &req);
    ListResult res;
    if (auto err = store_.List(req.bucket, lr, &res); !err.ok()) return Error(err, &req);
    const char* root = versions ? "ListVersionsResult" : "ListBucketResult";
    std::string xml =
        std::string("<") + root + ">" + Element("Name", req.bucket) + Element("Prefix", lr.prefix);
    if (versions) {
        xml += Element("KeyMarker", lr.marker) +
               Element("VersionIdMarker", req.Query("version-id-marker"));
    }
    // The chosen marker is echoed as Marker in both listings, and also as KeyMarker in the
    // versions listing.
    xml += Element("Marker", lr.marker) + Element("MaxKeys", std::to_string(lr.max_keys));
    if (!lr.delimiter.empty()) xml += Element("Delimiter", lr.delimiter);
    xml += Element("IsTruncated", res.truncated ? "true" : "false");
    // Next markers appear only on a truncated page; the versions listing repeats next_marker as
    // NextKeyMarker.
    if (res.truncated) {
        xml += Element("NextMarker", res.next_marker);
        if (versions) {
            xml +=
                Element("NextKeyMarker", res.next_marker) + Element("NextVersionIdMarker", "null");
        }
    }
    for (const auto& m : res.objects) {
        // A symlink target takes precedence; otherwise an ETag with a '-', such as "abc-3", marks
        // a multipart object; anything else is Normal.
        std::string type = !m.symlink_target.empty()               ? "Symlink"
                           : m.etag.find('-') != std::string::npos ? "Multipart"
                                                                   : "Normal";
        xml += versions ? "<Version>" : "<Contents>";
        xml += Element("Key", m.key);
        if (versions) xml += Element("VersionId", "null") + Element("IsLatest", "true");
        xml += Element("LastModified", IsoDate(m.mtime_ms)) + Element("ETag", Quoted(m.etag));
        if (!versions) xml += Element("Type", type);
        xml += Element("Size", std::to_string(m.size)) + Element("StorageClass", m.storage_class) +
               kOwner;
        // RestoreInfo is sent only in the plain listing: state 1 shows an ongoing restore, state 2
        // a finished one expiring 86400000 ms, one day, after restore_ready_ms.
        int restore = store_.RestoreState(m);
        if (!versions && restore == 1) xml += Element("RestoreInfo", "ongoing-request=\"true\"");
        if (!versions && restore == 2) {
            xml += Element("RestoreInfo", "ongoing-request=\"false\", expiry-date=\"" +
                                              HttpDate(m.restore_ready_ms + 86400000) + "\"");
        }
        xml += versions ? "</Version>" : "</Contents>";
    }
    for (const auto& p : res.prefixes)
        xml += "<CommonPrefixes>" + Element("Prefix", p) + "</CommonPrefixes>";
    xml += std::string("</") + root + ">";
    return Xml(200, xml);
}

// Content-MD5 is required; each key is handled on its own and failures are listed per key as
// <Error>, while the reply itself stays 200.
StoreReply QorStoreHandler::DeleteMultiple(const StoreRequest& req, StoreRequestBody& body,
                                           JournalEntry& entry) {
    std::string text;
    if (auto err = ReadXmlBody(req, body, true, &text); !err.ok()) return Error(err, &req);
    // The body is journaled before parsing, so malformed or oversized-list bodies are still
    // recorded.
    entry.xml_body = text;
    ObjectList list;
    if (auto err = ParseObjectList(text, "Delete", "At most 1000 keys per request.", &list);
        !err.ok()) {
        return Error(err, &req);
    }
    // Only the exact text "true" turns quiet mode on; it hides <Deleted> entries but never <Error>
    // entries.
    bool quiet = ChildText(list.root, "Quiet") == "true";
    const auto& objects = list.objects;
    std::string xml = "<DeleteResult>";
    for (auto* o : objects) {
        std::string key = ChildText(o, "Key");
        std::string version = ChildText(o, "VersionId");
        StoreError e;
        if (!ObjectStore::ValidKey(key)) {
            e = StoreError::Make(400, "InvalidObjectName", "The key is not valid.");
        } else if (!version.empty() && version != "null") {
            e = StoreError::Make(404, "NoSuchVersion", "The specified version does not exist.");
        } else {
            e = store_.Delete(req.bucket, key);
        }
        if (!e.ok()) {
            xml += "<Error>" + Element("Key", key) + Element("Code", e.code) +
                   Element("Message", e.message) + "</Error>";
        } else if (!quiet) {
            xml += "<Deleted>" + Element("Key", key);
            // VersionId is echoed only when the request named one.
            if (!version.empty()) xml += Element("VersionId", version);
            xml += "</Deleted>";
        }
    }
    xml += "</DeleteResult>";
    return Xml(200, xml);
}

// Copies pairs within the request's bucket only; each result goes to Success with the new ETag or
// to Failed with the error code, and the reply is 200 either way.
StoreReply QorStoreHandler::BatchCopy(const StoreRequest& req, StoreRequestBody& body,
                                      JournalEntry& entry) {
    std::string text;
    if (auto err = ReadXmlBody(req, body, true, &text); !err.ok()) return Error(err, &req);
    // Journaled before parsing, as in DeleteMultiple.
    entry.xml_body = text;
    ObjectList list;
    if (auto err = ParseObjectList(text, "Copy", "At most 1000 pairs per request.", &list);
        !err.ok()) {
        return Error(err, &req);
    }
    const auto& objects = list.objects;
    std::string ok;
    std::string failed;
    for (auto* o : objects) {
        std::string src = ChildText(o, "SourceKey");
        std::string dst = ChildText(o, "TargetKey");
        StoreError e;
        ObjectMeta meta;
        if (!ObjectStore::ValidKey(src) || !ObjectStore::ValidKey(dst)) {
            e = StoreError::Make(400, "InvalidObjectName", "The key is not valid.");
        } else {
            e = store_.Copy(req.bucket, src, req.bucket, dst, std::string(), false, &meta);
        }
        std::string pair = Element("SourceKey", src) + Element("TargetKey", dst);
        if (e.ok()) {
            ok += "<Object>" + pair + Element("ETag", Quoted(meta.etag)) + "</Object>";
        } else {
            failed += "<Object>" + pair + Element("ErrorStatus", e.code) + "</Object>";
        }
    }
    return Xml(200, "<CopyResult><Success>" + ok + "</Success><Failed>" + failed +
                        "</Failed></CopyResult>");
}

StoreReply QorStoreHandler::InitiateUpload(const StoreRequest& req) {
    // An empty storage class is accepted and passed on; otherwise the name must match one of the
    // four exactly, case included.
    WriteAttributes attrs = AttributesOf(req);
    if (!attrs.storage_class.empty() && attrs.storage_class != "Standard" &&
        attrs.storage_class != "IA" && attrs.storage_class != "Archive" &&
        attrs.storage_class != "ColdArchive") {
        return Error(StoreError::Make(400, "InvalidStorageClass", "Unknown storage class."), &req);
    }
    std::string id;
    if (auto err = store_.InitiateUpload(req.bucket, req.key, attrs, &id); !err.ok()) {
        return Error(err, &req);
    }
    return Xml(200, "<InitiateMultipartUploadResult>" + Element("Bucket", req.bucket) +
                        Element("Key", req.key) + Element("UploadId", id) +
                        "</InitiateMultipartUploadResult>");
}

// Part number must be within 1..10000; the declared length is checked before a writer is opened,
// the body is streamed into it, and the uploadId is only checked by CommitPart.
StoreReply QorStoreHandler::UploadPart(const StoreRequest& req, StoreRequestBody& body) {
    auto part = ParseDecimal(req.Query("partNumber"));
    if (!part || *part < 1 || *part > 10000) {
        return Error(
            StoreError::Make(400, "InvalidArgument", "Part number must be from 1 to 10000."), &req);
    }
    if (req.content_length > options_.max_object_bytes) {
        return Error(StoreError::Make(400, "EntityTooLarge", "The body exceeds the size limit."),
                     &req);
    }
    std::unique_ptr<ObjectWriter> writer;
    if (auto err = store_.BeginWrite(req.bucket, &writer); !err.ok()) return Error(err, &req);
    if (auto err = StreamBody(req, body, *writer); !err.ok()) return Error(err, &req);
    std::string etag;
    if (auto err = store_.CommitPart(req.bucket, req.Query("uploadId"), req.key,
                                     static_cast<int>(*part), *writer, &etag);
        !err.ok()) {
        return Error(err, &req);
    }
    // The reply carries only the quoted ETag header.
    StoreReply r;
    r.Set("ETag", Quoted(etag));
    return r;
}

// Steps run in order: part number, copy source, optional range, source lookup, copy-source
// conditions, then the store copy; any failing step ends the request.
StoreReply QorStoreHandler::CopyPart(const StoreRequest& req) {
    auto part = ParseDecimal(req.Query("partNumber"));
    if (!part || *part < 1 || *part > 10000) {
        return Error(
            StoreError::Make(400, "InvalidArgument", "Part number must be from 1 to 10000."), &req);
    }
    std::string src_bucket;
    std::string src_key;
    if (auto err = ParseCopySource(req, &src_bucket, &src_key); !err.ok()) return Error(err, &req);
    std::optional<std::pair<int64_t, int64_t>> range;
    // "bytes=0-99" gives the pair (0, 99); without the "bytes=" prefix or the dash the header is
    // malformed; bounds are not checked against the source size here.
    if (const std::string* text = req.FindHeader("x-qor-copy-source-range")) {
        std::string byte_range =
            text->compare(0, 6, "bytes=") == 0 ? text->substr(6) : std::string();
        size_t dash = byte_range.find('-');
        auto first =
            dash == std::string::npos ? std::nullopt : ParseDecimal(byte_range.substr(0, dash));
        auto last =
            dash == std::string::npos ? std::nullopt : ParseDecimal(byte_range.substr(dash + 1));
        if (!first || !last) {
            return Error(StoreError::Make(400, "InvalidArgument", "The copy range is malformed."),
                         &req);
        }
        range = std::make_pair(*first, *last);
    }
    ObjectMeta src;
    if (auto err = store_.Head(src_bucket, src_key, &src); !err.ok()) return Error(err, &req);
    StoreError failed =
        StoreError::Make(412, "PreconditionFailed", "A copy-source condition does not hold.");
    // Strips one pair of surrounding quotes, so "\"abc\"" and "abc" both match an ETag of abc.
    auto unquote = [](std::string v) {
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    };
    if (const std::string* v = req.FindHeader("x-qor-copy-source-if-match")) {
        if (unquote(*v) != src.etag) return Error(failed, &req);
    }
    if (const std::string* v = req.FindHeader("x-qor-copy-source-if-none-match")) {
        if (unquote(*v) == src.etag) return Error(failed, &req);
    }
    // The source mtime is truncated to whole seconds before comparing, since HTTP dates carry
    // seconds: 1500 ms compares as 1000; a date that does not parse skips its condition.
    if (const std::string* v = req.FindHeader("x-qor-copy-source-if-unmodified-since")) {
        auto t = ParseHttpDate(*v);
        if (t && src.mtime_ms / 1000 * 1000 > *t) return Error(failed, &req);
    }
    if (const std::string* v = req.FindHeader("x-qor-copy-source-if-modified-since")) {
        auto t = ParseHttpDate(*v);
        if (t && src.mtime_ms / 1000 * 1000 <= *t) return Error(failed, &req);
    }
    std::string etag;
    int64_t mtime = 0;
    if (auto err =
            store_.CopyPart(req.bucket, req.Query("uploadId"), req.key, static_cast<int>(*part),
                            src_bucket, src_key, range, &etag, &mtime);
        !err.ok()) {
        return Error(err, &req);
    }
    return Xml(200, "<CopyPartResult>" + Element("LastModified", IsoDate(mtime)) +
                        Element("ETag", Quoted(etag)) + "</CopyPartResult>");
}

StoreReply QorStoreHandler::CompleteUpload(const StoreRequest& req, StoreRequestBody& body,
                                           JournalEntry& entry) {
    std::string text;
    // Content-MD5 is optional here but still verified when sent.
    if (auto err = ReadXmlBody(req, body, false, &text); !err.ok()) return Error(err, &req);
    entry.xml_body = text;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    rapidxml::xml_document<> doc;
    StoreError err;
    rapidxml::xml_node<>* root = ParseXml(buf, doc, "CompleteMultipartUpload", &err);
    if (!root) return Error(err, &req);
    std::vector<std::pair<int, std::string>> parts;
    // Parts are kept in body order, without sorting or duplicate checks; the store judges the
    // list.
    for (auto* p = root->first_node("Part"); p; p = p->next_sibling("Part")) {
        auto number = ParseDecimal(ChildText(p, "PartNumber"));
        if (!number || *number < 1 || *number > 10000) {
            return Error(StoreError::Make(400, "MalformedXML", "A part number is not valid."),
                         &req);
        }
        parts.emplace_back(static_cast<int>(*number), ChildText(p, "ETag"));
    }
    ObjectMeta meta;
    if (auto e = store_.CompleteUpload(req.bucket, req.Query("uploadId"), req.key, parts, &meta);
        !e.ok()) {
        return Error(e, &req);
    }
    // Location is built from the Host header with an http scheme and the percent-encoded key,
    // while the Key element carries the key as stored.
    StoreReply r =
        Xml(200, "<CompleteMultipartUploadResult>" +
                     Element("Location", "http://" + req.Header("Host") + "/" + req.bucket + "/" +
                                             PercentEncode(req.key)) +
                     Element("Bucket", req.bucket) + Element("Key", req.key) +
                     Element("ETag", Quoted(meta.etag)) + "</CompleteMultipartUploadResult>");
    // The CRC-64 is sent in decimal text in a header, not in the XML body.
    r.Set("x-qor-hash-crc64ecma", std::to_string(meta.crc64));
    return r;
}

StoreReply QorStoreHandler::AbortUpload(const StoreRequest& req) {
    if (auto err = store_.AbortUpload(req.bucket, req.Query("uploadId"), req.key); !err.ok()) {
        return Error(err, &req);
    }
    StoreReply r;
    // Abort answers 204 with no body.
    r.status = 204;
    return r;
}

// Every marker, the delimiter and the prefix are echoed even when empty, and NextKeyMarker and
// NextUploadIdMarker are always sent, unlike ListObjects.
StoreReply QorStoreHandler::ListUploads(const StoreRequest& req) {
    UploadListRequest lr;
    lr.prefix = req.Query("prefix");
    lr.delimiter = req.Query("delimiter");
    lr.key_marker = req.Query("key-marker");
    lr.upload_id_marker = req.Query("upload-id-marker");
    if (auto err = ParseCount(req, "max-uploads", &lr.max_uploads); !err.ok()) {
        return Error(err, &req);
    }
    UploadListResult res;
    if (auto err = store_.ListUploads(req.bucket, lr, &res); !err.ok()) return Error(err, &req);
    std::string xml = "<ListMultipartUploadsResult>" + Element("Bucket", req.bucket) +
                      Element("KeyMarker", lr.key_marker) +
                      Element("UploadIdMarker", lr.upload_id_marker) +
                      Element("NextKeyMarker", res.next_key_marker) +
                      Element("NextUploadIdMarker", res.next_upload_id_marker) +
                      Element("Delimiter", lr.delimiter) + Element("Prefix", lr.prefix) +
                      Element("MaxUploads", std::to_string(lr.max_uploads)) +
                      Element("IsTruncated", res.truncated ? "true" : "false");
    for (const auto& u : res.uploads) {
        xml += "<Upload>" + Element("Key", u.key) + Element("UploadId", u.upload_id) +
               Element("StorageClass", u.storage_class) +
               Element("Initiated", IsoDate(u.initiated_ms)) + "</Upload>";
    }
    for (const auto& p : res.prefixes)
        xml += "<CommonPrefixes>" + Element("Prefix", p) + "</CommonPrefixes>";
    xml += "</ListMultipartUploadsResult>";
    return Xml(200, xml);
}

}  // namespace kestrun::testing
