/*
 * Serves a fake of a table-storage API over plain HTTP on 127.0.0.1. Serve reads POST requests
 * whose last path segment names the action, Handle applies any queued fault, CheckAuth validates
 * the signed x-lodo- headers, and Dispatch parses the protobuf request and acts on in-memory
 * tables whose rows are kept sorted by key. Replies are protobuf bodies with an MD5 digest header
 * and a request id, which test controls can corrupt, omit, delay or replace with a torn reply. All
 * state is guarded by mu_, and Handle holds it through dispatch, so requests apply one at a time.
 */
#include "testing/lodo_service/lodo_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "lodo/protocol/cellvane.pb.h"
#include "lodo/protocol/cellvane_filter.pb.h"

namespace kestrun::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace pb = com::torrimo::cellvane::protocol;

namespace {

// EVP_EncodeBlock writes 4 chars per 3 input bytes plus a NUL. A 20-byte SHA-1 digest needs 4*7+1
// = 29 bytes of room, and resize keeps the 28 encoded characters.
std::string Base64(const std::string& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
    out.resize(n);
    return out;
}

// Base64 of the 16-byte MD5 digest, 24 characters; used both to check request bodies and to stamp
// replies.
std::string Md5Base64(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    return Base64(std::string(reinterpret_cast<char*>(md), len));
}

// Base64 of an HMAC-SHA1 over text with key, compared with x-lodo-signature.
std::string HmacSha1Base64(const std::string& key, const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
    return Base64(std::string(reinterpret_cast<char*>(md), len));
}

// Looks up an already lowercased name; nullptr when absent, so callers can tell a missing header
// from an empty one.
const std::string* Header(const std::map<std::string, std::string>& h, const std::string& name) {
    auto it = h.find(name);
    return it == h.end() ? nullptr : &it->second;
}

// "2026-12-16T23:50:01.123456Z", within a quarter of an hour of now.
bool DateIsCurrent(const std::string& date) {
    // strptime stops at the '.', so the six fraction digits are checked by hand. The fraction does
    // not enter the time comparison.
    if (date.size() != 27 || date[19] != '.' || date[26] != 'Z') return false;
    std::tm tm{};
    if (strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return false;
    for (size_t i = 20; i < 26; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(date[i]))) return false;
    }
    const time_t t = timegm(&tm);
    const time_t now = std::time(nullptr);
    return std::llabs(static_cast<long long>(now - t)) <= 15 * 60;
}

// Every successful read or write reports one read unit and one write unit.
pb::ConsumedCapacity Consumed() {
    pb::ConsumedCapacity c;
    c.mutable_capacity_unit()->set_read(1);
    c.mutable_capacity_unit()->set_write(1);
    return c;
}

// A key or row must decode to exactly one row; zero or several rows count as malformed.
bool ParseKey(const std::string& bytes, FakeRow* row) {
    std::vector<FakeRow> rows;
    if (!ParseFakeRows(bytes, &rows) || rows.size() != 1) return false;
    *row = rows[0];
    return true;
}

}  // namespace

LodoServiceServer::LodoServiceServer() = default;

LodoServiceServer::~LodoServiceServer() { Stop(); }

bool LodoServiceServer::Start(std::string* error) {
    // Port 0 lets the listener pick the port; the callback passes the socket it gets to Serve.
    return listener_.Start(
        "127.0.0.1", 0, [this](boost::asio::ip::tcp::socket& s) { Serve(s); }, error);
}

void LodoServiceServer::Stop() { listener_.Stop(); }

std::string LodoServiceServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

void LodoServiceServer::AddCredential(const std::string& keyId, const std::string& secret,
                                      const std::string& token) {
    std::lock_guard<std::mutex> lock(mu_);
    credentials_[keyId] = {secret, token};
}

// Faults queue in order. Each matches requests for its action, or any action when action is empty,
// until count requests have used it.
void LodoServiceServer::FailNext(int count, int status, const std::string& code,
                                 const std::string& message, const std::string& action) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back({count, status, code, message, action, false, false});
}

// afterApply chooses whether the request is carried out before its reply is torn.
void LodoServiceServer::DropNext(int count, bool afterApply, const std::string& action) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back({count, 0, "", "", action, true, afterApply});
}

void LodoServiceServer::BadDigestNext(int count) {
    std::lock_guard<std::mutex> lock(mu_);
    // Sets rather than adds to the remaining count, as do the case-digest and request-id setters.
    bad_digest_ = count;
}

void LodoServiceServer::CaseChangedDigestNext(int count) {
    std::lock_guard<std::mutex> lock(mu_);
    case_digest_ = count;
}

void LodoServiceServer::NoRequestIdNext(int count) {
    std::lock_guard<std::mutex> lock(mu_);
    no_request_id_ = count;
}

void LodoServiceServer::SetDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    // Applies to every reply until changed, not to a counted number of them.
    delay_ms_ = ms;
}

void LodoServiceServer::FailBatchRows(int count, const std::set<int>& rows) {
    std::lock_guard<std::mutex> lock(mu_);
    // count batch requests are affected. The set holds zero-based row positions counted across all
    // tables of one request.
    batch_fail_count_ = count;
    batch_fail_rows_ = rows;
}

void LodoServiceServer::SetPageSize(int rows) {
    std::lock_guard<std::mutex> lock(mu_);
    page_size_ = rows;
}

std::vector<LodoServiceServer::JournalEntry> LodoServiceServer::Journal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return journal_;
}

void LodoServiceServer::ClearJournal() {
    std::lock_guard<std::mutex> lock(mu_);
    journal_.clear();
}

bool LodoServiceServer::HasTable(const std::string& table) const {
    std::lock_guard<std::mutex> lock(mu_);
    return tables_.count(table) != 0;
}

size_t LodoServiceServer::RowCount(const std::string& table) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tables_.find(table);
    return it == tables_.end() ? 0 : it->second.rows.size();
}

bool LodoServiceServer::ReadValue(const std::string& table, const std::string& key,
                                  const std::string& column, std::string* value) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tables_.find(table);
    if (it == tables_.end()) return false;
    for (const FakeRow& row : it->second.rows) {
        // Only single-column keys whose string or blob payload equals key match, so integer keys
        // never do. The first matching row and cell win.
        if (row.key.size() != 1 || FakeValuePayload(row.key[0].second) != key) continue;
        for (const auto& cell : row.cells) {
            if (cell.first == column) {
                *value = FakeValuePayload(cell.second);
                return true;
            }
        }
    }
    return false;
}

void LodoServiceServer::WriteValue(const std::string& table, const std::string& keyColumn,
                                   const std::string& key, const std::string& column,
                                   const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    FakeRow row;
    // Seeds a row directly, creating the table if needed; the key and value are stored as blobs.
    row.key = {{keyColumn, FakeBlobValue(key)}};
    row.cells = {{column, FakeBlobValue(value)}};
    Put(tables_[table], row);
}

// Linear scan using CompareFakeKeys; nullptr when no row has an equal key.
FakeRow* LodoServiceServer::Find(Table& table, const std::vector<FakeCell>& key) {
    for (FakeRow& row : table.rows) {
        if (CompareFakeKeys(row.key, key) == 0) return &row;
    }
    return nullptr;
}

const FakeRow* LodoServiceServer::Find(const Table& table, const std::vector<FakeCell>& key) const {
    for (const FakeRow& row : table.rows) {
        if (CompareFakeKeys(row.key, key) == 0) return &row;
    }
    return nullptr;
}

// Stores rows with deleteMarker cleared and keeps rows in ascending key order. An existing key is
// overwritten in place; otherwise the row goes before the first greater key.
void LodoServiceServer::Put(Table& table, const FakeRow& row) {
    FakeRow stored = row;
    stored.deleteMarker = false;
    if (FakeRow* existing = Find(table, row.key)) {
        *existing = stored;
        return;
    }
    auto pos = std::find_if(table.rows.begin(), table.rows.end(),
                            [&](const FakeRow& r) { return CompareFakeKeys(r.key, row.key) > 0; });
    table.rows.insert(pos, stored);
}

// Removes every row whose key compares equal; no rows matching is not an error.
void LodoServiceServer::Erase(Table& table, const std::vector<FakeCell>& key) {
    table.rows.erase(
        std::remove_if(table.rows.begin(), table.rows.end(),
                       [&](const FakeRow& r) { return CompareFakeKeys(r.key, key) == 0; }),
        table.rows.end());
}

void LodoServiceServer::Serve(boost::asio::ip::tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(16 * 1024 * 1024);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        const auto& req = parser.get();
        std::string target(req.target());
        const size_t slash = target.rfind('/');
        // The action is the text after the last '/', so /PutRow gives PutRow; a query string would
        // stay attached.
        const std::string action = slash == std::string::npos ? target : target.substr(slash + 1);
        std::map<std::string, std::string> headers;
        for (const auto& field : req) {
            std::string name(field.name_string());
            // Names are lowercased so CheckAuth can look headers up by lowercase name; a repeated
            // header keeps its last value.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            headers[name] = std::string(field.value());
        }
        JournalEntry entry;
        entry.action = action;
        entry.headers = headers;
        entry.body = req.body();
        bool dropAfter = false;
        // Only POST is handled. Other methods get 405 without auth checks but are still journaled.
        Reply reply = req.method() == http::verb::post
                          ? Handle(action, headers, req.body(), &entry, &dropAfter)
                          : Error(405, "LODOMethodNotAllowed", "Only POST is served.");
        int delay = 0;
        bool badDigest = false;
        bool caseDigest = false;
        bool noRequestId = false;
        std::string requestId;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Status 0 marks a dropped reply. The journal entry is written before the delay and
            // the reply.
            entry.status = reply.drop ? 0 : reply.status;
            journal_.push_back(entry);
            delay = delay_ms_;
            if (!reply.drop) {
                // Digest faults and missing request ids apply only to replies actually sent.
                // bad_digest_ is spent before case_digest_, so one reply gets at most one digest
                // fault.
                if (bad_digest_ > 0)
                    badDigest = bad_digest_-- > 0;
                else if (case_digest_ > 0)
                    caseDigest = case_digest_-- > 0;
                if (no_request_id_ > 0) noRequestId = no_request_id_-- > 0;
            }
            // The counter advances even when the id header is suppressed.
            requestId = "req-" + std::to_string(next_request_id_++);
        }
        // The delay also comes before a torn reply.
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (reply.drop) {
            // A torn reply: the client must not take it for a connection that went stale
            // before the request, which a transport may quietly send again.
            boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 2")), ec);
            return;
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                              req.version()};
        std::string digest = Md5Base64(reply.body);
        // The MD5 of the body plus one extra byte: a well-formed digest that does not match.
        if (badDigest) digest = Md5Base64(reply.body + "x");
        // Flips the case of the first letter only, so the digest differs from the correct one in
        // case alone.
        if (caseDigest) {
            for (char& c : digest) {
                if (std::isalpha(static_cast<unsigned char>(c))) {
                    c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                    : std::toupper(c);
                    break;
                }
            }
        }
        res.set("x-lodo-contentmd5", digest);
        if (!noRequestId) res.set("x-lodo-requestid", requestId);
        res.set(http::field::content_type, "application/x.pb2");
        // The reply keeps the request's HTTP version and keep-alive choice.
        res.keep_alive(req.keep_alive());
        res.body() = std::move(reply.body);
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !req.keep_alive()) return;
    }
}

// Error bodies are a serialized protobuf Error carrying code and message, sent with the given
// status.
LodoServiceServer::Reply LodoServiceServer::Error(int status, const std::string& code,
                                                  const std::string& message) const {
    pb::Error error;
    error.set_code(code);
    error.set_message(message);
    Reply reply;
    reply.status = status;
    error.SerializeToString(&reply.body);
    return reply;
}

// Returns an empty string when every check passes, else the first failing reason. Checks run in
// this order: body MD5, date, API version, instance name, key id, token, signature. credentials_
// is read without locking, so callers hold mu_.
std::string LodoServiceServer::CheckAuth(const std::string& action,
                                         const std::map<std::string, std::string>& headers,
                                         const std::string& body) const {
    const std::string* md5 = Header(headers, "x-lodo-contentmd5");
    if (md5 == nullptr || *md5 != Md5Base64(body)) return "Content MD5 mismatch.";
    const std::string* date = Header(headers, "x-lodo-date");
    if (date == nullptr || !DateIsCurrent(*date)) return "Date is not current.";
    const std::string* version = Header(headers, "x-lodo-apiversion");
    if (version == nullptr || *version != "2015-12-31") return "Unknown API version.";
    if (Header(headers, "x-lodo-instancename") == nullptr) return "No instance name.";
    const std::string* keyId = Header(headers, "x-lodo-accesskeyid");
    if (keyId == nullptr) return "No access key id.";
    auto cred = credentials_.find(*keyId);
    if (cred == credentials_.end()) return "Unknown access key id.";
    const std::string* token = Header(headers, "x-lodo-ststoken");
    // A credential without a token must not be sent one; a credential with a token requires that
    // exact token.
    if (cred->second.second.empty() ? token != nullptr
                                    : (token == nullptr || *token != cred->second.second)) {
        return "Security token mismatch.";
    }
    // The signed text: "/" action, the method, an empty line, then the "x-lodo-" headers but
    // the signature in ascending name order, each "name:value" on a line of its own.
    std::string text = "/" + action + "\nPOST\n\n";
    // headers is a std::map of lowercased names, so iteration yields the ascending order the
    // signature needs; x-lodo-accesskeyid comes before x-lodo-date.
    for (const auto& [name, value] : headers) {
        if (name.rfind("x-lodo-", 0) != 0 || name == "x-lodo-signature") continue;
        text += name + ":" + value + "\n";
    }
    const std::string* signature = Header(headers, "x-lodo-signature");
    if (signature == nullptr || *signature != HmacSha1Base64(cred->second.first, text)) {
        return "Signature mismatch.";
    }
    return "";
}

LodoServiceServer::Reply LodoServiceServer::Handle(
    const std::string& action, const std::map<std::string, std::string>& headers,
    const std::string& body, JournalEntry* entry, bool* dropAfterApply) {
    // mu_ stays held through auth and dispatch, so requests are applied strictly one after
    // another.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->action.empty() && it->action != action) continue;
        Fault fault = *it;
        // The fault is copied before its count drops, since erasing invalidates it. Every path
        // after this returns or breaks, so the erased iterator is never advanced.
        if (--it->count <= 0) faults_.erase(it);
        // A drop before apply returns a torn reply at once. An after-apply drop sets the flag and
        // still runs auth and the action. If auth fails, its 403 is returned intact, because the
        // flag is only applied after Dispatch.
        if (fault.drop) {
            if (!fault.afterApply) {
                Reply reply;
                reply.drop = true;
                return reply;
            }
            *dropAfterApply = true;
            break;
        }
        // A plain fault answers with its status, code and message, skipping auth and the action.
        return Error(fault.status, fault.code, fault.message);
    }
    const std::string authError = CheckAuth(action, headers, body);
    if (!authError.empty()) return Error(403, "LODOAuthFailed", authError);
    Reply reply = Dispatch(action, body, entry);
    if (*dropAfterApply) {
        reply.drop = true;
    }
    return reply;
}

// Evaluates a serialized Condition against the current row with this key. On false, code and
// message tell a malformed or unsupported condition (LODOParameterInvalid) from a failed check.
bool LodoServiceServer::ConditionHolds(const Table& table, const FakeRow& key,
                                       const std::string& condition, std::string* code,
                                       std::string* message) const {
    pb::Condition cond;
    if (!cond.ParseFromString(condition)) {
        *code = "LODOParameterInvalid";
        *message = "Bad condition.";
        return false;
    }
    // The failure code is preset so each later false return reports a failed check; on true,
    // callers must ignore code.
    const FakeRow* row = Find(table, key.key);
    *code = "LODOConditionCheckFail";
    *message = "Condition check failed.";
    if (cond.row_existence() == pb::EXPECT_EXIST && row == nullptr) return false;
    if (cond.row_existence() == pb::EXPECT_NOT_EXIST && row != nullptr) return false;
    if (cond.has_column_condition()) {
        pb::Filter filter;
        pb::SingleColumnValueFilter single;
        if (!filter.ParseFromString(cond.column_condition()) ||
            filter.type() != pb::FT_SINGLE_COLUMN_VALUE ||
            !single.ParseFromString(filter.filter()) || single.comparator() != pb::CT_EQUAL) {
            *code = "LODOParameterInvalid";
            *message = "Only single-column EQUAL conditions are served.";
            return false;
        }
        // The last cell with the column name is used and compared byte for byte with the encoded
        // value.
        const std::string* value = nullptr;
        if (row != nullptr) {
            for (const auto& cell : row->cells) {
                if (cell.first == single.column_name()) value = &cell.second;
            }
        }
        // A missing column passes unless filter_if_missing is set.
        if (value == nullptr) return !single.filter_if_missing();
        if (*value != single.column_value()) return false;
    }
    return true;
}

LodoServiceServer::Reply LodoServiceServer::Dispatch(const std::string& action,
                                                     const std::string& body, JournalEntry* entry) {
    Reply ok;
    auto noTable = [this] {
        return Error(404, "LODOObjectNotExist", "Requested table does not exist.");
    };
    auto bad = [this] { return Error(400, "LODOParameterInvalid", "Malformed request."); };
    if (action == "CreateTable") {
        pb::CreateTableRequest req;
        if (!req.ParseFromString(body)) return bad();
        const std::string& name = req.table_meta().table_name();
        if (tables_.count(name) != 0) {
            return Error(409, "LODOObjectAlreadyExist", "Requested table already exists.");
        }
        // operator[] creates an empty table; no schema is kept.
        tables_[name];
        // applied marks in the journal that this request changed state.
        entry->applied = true;
        pb::CreateTableResponse res;
        res.SerializeToString(&ok.body);
        return ok;
    }
    if (action == "DeleteTable") {
        pb::DeleteTableRequest req;
        if (!req.ParseFromString(body)) return bad();
        if (tables_.erase(req.table_name()) == 0) return noTable();
        entry->applied = true;
        pb::DeleteTableResponse res;
        res.SerializeToString(&ok.body);
        return ok;
    }
    if (action == "GetRow") {
        pb::GetRowRequest req;
        FakeRow key;
        if (!req.ParseFromString(body) || !ParseKey(req.primary_key(), &key)) return bad();
        auto t = tables_.find(req.table_name());
        if (t == tables_.end()) return noTable();
        pb::GetRowResponse res;
        *res.mutable_consumed() = Consumed();
        const FakeRow* row = Find(t->second, key.key);
        // An absent row yields an empty row field, not an error.
        res.set_row(row == nullptr ? std::string() : WriteFakeRows({*row}));
        res.SerializeToString(&ok.body);
        return ok;
    }
    if (action == "PutRow" || action == "DeleteRow") {
        std::string table;
        std::string rowBytes;
        std::string condition;
        if (action == "PutRow") {
            pb::PutRowRequest req;
            if (!req.ParseFromString(body)) return bad();
            table = req.table_name();
            rowBytes = req.row();
            // An unset condition serializes to an empty string, which ConditionHolds parses as a
            // default Condition.
            req.condition().SerializeToString(&condition);
        } else {
            pb::DeleteRowRequest req;
            if (!req.ParseFromString(body)) return bad();
            table = req.table_name();
            rowBytes = req.primary_key();
            req.condition().SerializeToString(&condition);
        }
        FakeRow row;
        // For PutRow the bytes carry both key and cells; for DeleteRow only the key.
        if (!ParseKey(rowBytes, &row)) return bad();
        auto t = tables_.find(table);
        if (t == tables_.end()) return noTable();
        std::string code;
        std::string message;
        if (!ConditionHolds(t->second, row, condition, &code, &message)) {
            // A failed check maps to 403, and a malformed or unsupported condition to 400.
            return Error(code == "LODOConditionCheckFail" ? 403 : 400, code, message);
        }
        if (action == "PutRow") {
            // Put replaces the whole row; cells not sent are not kept from the old row.
            Put(t->second, row);
            pb::PutRowResponse res;
            *res.mutable_consumed() = Consumed();
            res.SerializeToString(&ok.body);
        } else {
            // Deleting an absent row is not an error.
            Erase(t->second, row.key);
            pb::DeleteRowResponse res;
            *res.mutable_consumed() = Consumed();
            res.SerializeToString(&ok.body);
        }
        entry->applied = true;
        return ok;
    }
    if (action == "BatchWriteRow") {
        pb::BatchWriteRowRequest req;
        if (!req.ParseFromString(body)) return bad();
        // Each batch request consumes one unit of batch_fail_count_, whichever rows it holds.
        const bool failRows = batch_fail_count_ > 0;
        if (failRows) --batch_fail_count_;
        pb::BatchWriteRowResponse res;
        int index = 0;
        for (const auto& table : req.tables()) {
            auto* out = res.add_tables();
            out->set_table_name(table.table_name());
            auto t = tables_.find(table.table_name());
            for (const auto& r : table.rows()) {
                auto* rowOut = out->add_rows();
                // at counts rows across all tables: with two tables of 2 and 3 rows, the indices
                // run 0 to 4.
                const int at = index++;
                FakeRow row;
                std::string condition;
                r.condition().SerializeToString(&condition);
                std::string code;
                std::string message;
                // Rows are checked in order: configured failure, table, row parsing, then
                // condition. An unknown table fails only its own rows, not the whole batch.
                if (failRows && batch_fail_rows_.count(at) != 0) {
                    code = "LODOServerBusy";
                    message = "Server is busy.";
                } else if (t == tables_.end()) {
                    code = "LODOObjectNotExist";
                    message = "Requested table does not exist.";
                } else if (!ParseKey(r.row_change(), &row)) {
                    code = "LODOParameterInvalid";
                    message = "Malformed row.";
                } else if (ConditionHolds(t->second, row, condition, &code, &message)) {
                    if (r.type() == pb::DELETE) {
                        Erase(t->second, row.key);
                    } else {
                        Put(t->second, row);
                    }
                    // applied becomes true when any row is written.
                    entry->applied = true;
                    // ConditionHolds presets a failure code even when it returns true, so the code
                    // is cleared here to mark success.
                    code.clear();
                }
                rowOut->set_is_ok(code.empty());
                if (!code.empty()) {
                    rowOut->mutable_error()->set_code(code);
                    rowOut->mutable_error()->set_message(message);
                } else {
                    *rowOut->mutable_consumed() = Consumed();
                }
            }
        }
        res.SerializeToString(&ok.body);
        return ok;
    }
    if (action == "GetRange") {
        pb::GetRangeRequest req;
        FakeRow start;
        FakeRow end;
        if (!req.ParseFromString(body) || !ParseKey(req.inclusive_start_primary_key(), &start) ||
            !ParseKey(req.exclusive_end_primary_key(), &end)) {
            return bad();
        }
        auto t = tables_.find(req.table_name());
        if (t == tables_.end()) return noTable();
        // A page holds page_size_ rows unless the request asks for a smaller positive limit.
        int limit = page_size_;
        if (req.has_limit() && req.limit() > 0 && req.limit() < limit) limit = req.limit();
        std::vector<FakeRow> page;
        pb::GetRangeResponse res;
        *res.mutable_consumed() = Consumed();
        const bool forward = req.direction() == pb::FORWARD;
        std::vector<const FakeRow*> order;
        for (const FakeRow& row : t->second.rows) order.push_back(&row);
        // Put keeps rows in ascending key order, so reversing the pointers gives the backward
        // scan.
        if (!forward) std::reverse(order.begin(), order.end());
        for (const FakeRow* row : order) {
            const int fromStart = CompareFakeKeys(row->key, start.key);
            const int fromEnd = CompareFakeKeys(row->key, end.key);
            // Forward takes start <= key < end; backward takes end < key <= start. With rows 1 to
            // 5, backward from 4 to 1 yields 4, 3, 2.
            const bool inside =
                forward ? (fromStart >= 0 && fromEnd < 0) : (fromStart <= 0 && fromEnd > 0);
            if (!inside) continue;
            // When a further row in range is found after the page is full, its key becomes
            // next_start_primary_key. If no such key is set, the range is done.
            if (static_cast<int>(page.size()) == limit) {
                res.set_next_start_primary_key(WriteFakeRows({FakeRow{row->key, {}, false}}));
                break;
            }
            page.push_back(*row);
        }
        res.set_rows(page.empty() ? std::string() : WriteFakeRows(page));
        res.SerializeToString(&ok.body);
        return ok;
    }
    return Error(400, "LODOUnsupportedOperation", "Unsupported operation.");
}

}  // namespace kestrun::testing
