/*
 * Implements FileSystem over a shared WebHdfs connection. Each operation sends a WebHDFS call (a
 * listing may send several), parses the JSON reply with rapidjson and converts it into a
 * FileStatus, a ContentSummary or a bool. connect resolves the user, token and authority and
 * probes the root before storing the connection. Later calls reach the connection through
 * webHdfs(), which raises when not connected. Required reply members raise HdfsIOException when
 * absent; optional numbers and strings default to 0 or empty.
 */
#include "hdfs/file_system.h"

#include <rapidjson/document.h>

#include "hdfs/web_hdfs.h"

namespace Hdfs {
namespace {

// Required-member lookup: a non-object and a missing member both raise, so lookups can be chained
// through nested replies.
const rapidjson::Value& Member(const rapidjson::Value& v, const char* name) {
    if (!v.IsObject()) throw HdfsIOException(std::string("malformed WebHDFS reply: no ") + name);
    auto it = v.FindMember(name);
    if (it == v.MemberEnd())
        throw HdfsIOException(std::string("malformed WebHDFS reply: no ") + name);
    return it->value;
}

// Optional numeric field: a non-object, a missing member or a value that is not an integer all
// give 0.
int64_t Int(const rapidjson::Value& v, const char* name) {
    if (!v.IsObject()) return 0;
    auto it = v.FindMember(name);
    return it != v.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

// A missing member, or one that is not a string, gives an empty string.
std::string Str(const rapidjson::Value& v, const char* name) {
    auto it = v.FindMember(name);
    return it != v.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

void Parse(rapidjson::Document& doc, const std::string& body) {
    doc.Parse(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) throw HdfsIOException("malformed WebHDFS reply");
}

FileStatus ToStatus(const rapidjson::Value& v, const std::string& path) {
    FileStatus st;
    st.setPath(path);
    st.setLength(Int(v, "length"));
    st.setModificationTime(Int(v, "modificationTime"));
    st.setAccessTime(Int(v, "accessTime"));
    st.setBlockSize(Int(v, "blockSize"));
    st.setReplication(static_cast<short>(Int(v, "replication")));
    st.setOwner(Str(v, "owner"));
    st.setGroup(Str(v, "group"));
    std::string perm = Str(v, "permission");
    int mode = 0;
    // Parses the octal permission text: "755" gives 7*64+5*8+5 = 493 (0755), and "1777" keeps the
    // sticky bit. Empty text gives mode 0, and any character outside 0-7 raises.
    for (char c : perm) {
        if (c < '0' || c > '7') throw HdfsIOException("malformed permission in WebHDFS reply");
        mode = mode * 8 + (c - '0');
    }
    st.setPermission(Permission(mode));
    std::string type = Str(v, "type");
    // Any type other than DIRECTORY or SYMLINK, including a missing one, is treated as a file.
    st.setType(type == "DIRECTORY" ? FileStatus::kDirectory
               : type == "SYMLINK" ? FileStatus::kSymlink
                                   : FileStatus::kFile);
    st.setSymlink(Str(v, "symlink"));
    return st;
}

bool Boolean(const std::string& body) {
    rapidjson::Document doc;
    Parse(doc, body);
    const auto& b = Member(doc, "boolean");
    if (!b.IsBool()) throw HdfsIOException("malformed WebHDFS reply: boolean");
    return b.GetBool();
}

// Joins a directory and a name without doubling the slash: ("/a","b") and ("/a/","b") both give
// "/a/b", and ("/","b") gives "/b". An empty name returns the directory itself.
std::string ChildPath(const std::string& dir, const std::string& name) {
    if (name.empty()) return dir;
    return (dir.size() > 1 && dir.back() == '/') || dir == "/" ? dir + name : dir + "/" + name;
}

}  // namespace

FileSystem::FileSystem(const Config& conf) : conf_(conf) {}
FileSystem::~FileSystem() = default;

void FileSystem::connect(const char* uri) { connect(uri, nullptr, nullptr); }

void FileSystem::connect(const char* uri, const char* username, const char* token) {
    std::string u = uri ? uri : "";
    constexpr std::string_view kScheme = "hdfs://";
    if (!u.starts_with(kScheme)) throw InvalidParameter("Invalid HDFS uri: " + u);
    std::string rest = u.substr(kScheme.size());
    std::string authority = rest.substr(0, rest.find('/'));
    std::string user;
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        user = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    if (authority.empty()) throw InvalidParameter("Invalid HDFS uri: " + u);
    // A non-empty username argument overrides the URI's user, which in turn overrides the
    // configured hadoop.user.name.
    if (username && *username) user = username;
    if (user.empty()) user = conf_.getString("hadoop.user.name");
    std::string tok = token && *token ? token : conf_.getString("dfs.webhdfs.delegation.token");
    auto impl = std::make_shared<WebHdfs>(conf_, authority, user, tok);
    // Probes the root's status. If the probe throws, impl_ keeps its previous value.
    impl->call("GET", "/", "GETFILESTATUS", {});
    impl_ = std::move(impl);
}

void FileSystem::disconnect() { impl_.reset(); }
bool FileSystem::isConnected() const { return impl_ != nullptr; }

// Returns a shared copy, so a stream keeps its connection alive across disconnect or a reconnect.
std::shared_ptr<WebHdfs> FileSystem::webHdfs() const {
    if (!impl_) throw HdfsIOException("FileSystem: not connected.");
    return impl_;
}

std::string FileSystem::getUser() const { return webHdfs()->user(); }

FileStatus FileSystem::getFileStatus(const char* path) const {
    auto reply = webHdfs()->call("GET", path, "GETFILESTATUS", {});
    rapidjson::Document doc;
    Parse(doc, reply.body);
    return ToStatus(Member(doc, "FileStatus"), path);
}

bool FileSystem::exist(const char* path) const {
    // Only FileNotFoundException means absent; any other failure, such as an access error,
    // propagates to the caller.
    try {
        getFileStatus(path);
        return true;
    } catch (const FileNotFoundException&) {
        return false;
    }
}

std::vector<FileStatus> FileSystem::listAllDirectoryItems(const char* path, bool) const {
    auto web = webHdfs();
    std::vector<FileStatus> out;
    std::string after;
    // Pages through the listing with startAfter set to the last pathSuffix seen, and stops once
    // the server reports no remaining entries.
    for (;;) {
        WebHdfs::Params params;
        if (!after.empty()) params.emplace_back("startAfter", after);
        auto reply = web->call("GET", path, "LISTSTATUS_BATCH", params);
        rapidjson::Document doc;
        Parse(doc, reply.body);
        const auto& listing = Member(doc, "DirectoryListing");
        const auto& entries =
            Member(Member(Member(listing, "partialListing"), "FileStatuses"), "FileStatus");
        if (!entries.IsArray()) throw HdfsIOException("malformed WebHDFS listing");
        for (const auto& e : entries.GetArray()) {
            std::string suffix = Str(e, "pathSuffix");
            out.push_back(ToStatus(e, ChildPath(path, suffix)));
            after = suffix;
        }
        if (Int(listing, "remainingEntries") <= 0) break;
        // If entries remain but the page was empty or ended on an empty suffix, startAfter would
        // not advance and the same request would repeat forever, so the loop raises instead.
        if (entries.Empty() || after.empty()) {
            throw HdfsIOException("WebHDFS listing of " + std::string(path) + " made no progress");
        }
    }
    return out;
}

bool FileSystem::mkdirs(const char* path, const Permission& permission) const {
    char mode[8];
    // The permission is sent as octal text, e.g. 0755 becomes "755". toShort needs at most four
    // octal digits, which fits the buffer.
    std::snprintf(mode, sizeof mode, "%o", permission.toShort());
    return Boolean(webHdfs()->call("PUT", path, "MKDIRS", {{"permission", mode}}).body);
}

bool FileSystem::deletePath(const char* path, bool recursive) const {
    return Boolean(
        webHdfs()
            ->call("DELETE", path, "DELETE", {{"recursive", recursive ? "true" : "false"}})
            .body);
}

bool FileSystem::rename(const char* src, const char* dst) const {
    std::string d = dst ? dst : "";
    WebHdfs::encodePath(d);  // the destination is refused like any path
    return Boolean(webHdfs()->call("PUT", src, "RENAME", {{"destination", d}}).body);
}

bool FileSystem::truncate(const char* path, int64_t length) const {
    return Boolean(
        webHdfs()->call("POST", path, "TRUNCATE", {{"newlength", std::to_string(length)}}).body);
}

ContentSummary FileSystem::getContentSummary(const char* path) const {
    auto web = webHdfs();
    // This check comes after webHdfs(), so a call on an unconnected file system reports "not
    // connected" first.
    if (!path || !*path) throw InvalidParameter("Invalid input: path should not be empty");
    auto reply = web->call("GET", path, "GETCONTENTSUMMARY", {});
    rapidjson::Document doc;
    Parse(doc, reply.body);
    // A reply without a ContentSummary object is reported as a missing path rather than as a
    // malformed reply.
    if (!doc.HasMember("ContentSummary") || !doc["ContentSummary"].IsObject()) {
        throw FileNotFoundException("Path " + std::string(path) + " does not exist.");
    }
    const auto& v = doc["ContentSummary"];
    ContentSummary s;
    s.length = Int(v, "length");
    s.fileCount = Int(v, "fileCount");
    s.directoryCount = Int(v, "directoryCount");
    s.quota = Int(v, "quota");
    s.spaceConsumed = Int(v, "spaceConsumed");
    s.spaceQuota = Int(v, "spaceQuota");
    return s;
}

}  // namespace Hdfs
