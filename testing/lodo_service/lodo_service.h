// LodoServiceServer: a local table service for tests. HTTP on 127.0.0.1 (port 0 picks a free
// port), tables and rows in memory. Every request is checked as the real service checks it:
// the body digest, the date, the API version, the key id, the security token and the HMAC-SHA1
// signature over the "x-lodo-" headers. It serves CreateTable, DeleteTable, GetRow, PutRow,
// DeleteRow (with row-existence and single-column EQUAL conditions), BatchWriteRow and paged
// GetRange. Controls inject failures into the next requests; a journal records every request.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/lodo_service/fake_row_codec.h"
#include "testing/qor_store/http_listener.h"

namespace kestrun::testing {

class LodoServiceServer {
  public:
    struct JournalEntry {
        std::string action;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        int status = 0;        // 0 when the connection was dropped
        bool applied = false;  // a write changed the table
    };

    LodoServiceServer();
    ~LodoServiceServer();

    bool Start(std::string* error);
    void Stop();
    uint16_t port() const { return listener_.port(); }
    std::string endpoint() const;

    // Accepted keys; a non-empty token must then come with every request of that key.
    void AddCredential(const std::string& keyId, const std::string& secret,
                       const std::string& token = "");

    // The next `count` requests (of `action`, or any when empty) fail with this reply.
    void FailNext(int count, int status, const std::string& code, const std::string& message,
                  const std::string& action = "");
    // The next `count` requests are answered by closing the connection, before or after a
    // write is applied.
    void DropNext(int count, bool afterApply, const std::string& action = "");
    // Reply faults of the next `count` successful replies.
    void BadDigestNext(int count);
    void CaseChangedDigestNext(int count);
    void NoRequestIdNext(int count);
    // Every reply waits this long first.
    void SetDelayMs(int ms);
    // Rows (by index over the whole batch) of the next `count` BatchWriteRow requests fail
    // with LODOServerBusy and are not applied.
    void FailBatchRows(int count, const std::set<int>& rows);
    // Largest number of rows of one GetRange page.
    void SetPageSize(int rows);

    std::vector<JournalEntry> Journal() const;
    void ClearJournal();
    bool HasTable(const std::string& table) const;
    // The value bytes (payload) of a row's attribute column of a table with one binary key
    // column; false when absent.
    bool ReadValue(const std::string& table, const std::string& key, const std::string& column,
                   std::string* value) const;
    void WriteValue(const std::string& table, const std::string& keyColumn, const std::string& key,
                    const std::string& column, const std::string& value);
    size_t RowCount(const std::string& table) const;

  private:
    struct Reply {
        int status = 200;
        std::string body;
        bool drop = false;
    };
    struct Fault {
        int count;
        int status;
        std::string code;
        std::string message;
        std::string action;
        bool drop;
        bool afterApply;
    };
    struct Table {
        std::vector<FakeRow> rows;  // ordered by key
    };

    void Serve(boost::asio::ip::tcp::socket& socket);
    Reply Handle(const std::string& action, const std::map<std::string, std::string>& headers,
                 const std::string& body, JournalEntry* entry, bool* dropAfterApply);
    std::string CheckAuth(const std::string& action,
                          const std::map<std::string, std::string>& headers,
                          const std::string& body) const;
    Reply Error(int status, const std::string& code, const std::string& message) const;
    Reply Dispatch(const std::string& action, const std::string& body, JournalEntry* entry);
    bool ConditionHolds(const Table& table, const FakeRow& key, const std::string& condition,
                        std::string* code, std::string* message) const;
    FakeRow* Find(Table& table, const std::vector<FakeCell>& key);
    const FakeRow* Find(const Table& table, const std::vector<FakeCell>& key) const;
    void Put(Table& table, const FakeRow& row);
    void Erase(Table& table, const std::vector<FakeCell>& key);

    HttpListener listener_;
    mutable std::mutex mu_;
    std::map<std::string, std::pair<std::string, std::string>> credentials_;
    std::map<std::string, Table> tables_;
    std::deque<Fault> faults_;
    int bad_digest_ = 0;
    int case_digest_ = 0;
    int no_request_id_ = 0;
    int delay_ms_ = 0;
    int batch_fail_count_ = 0;
    std::set<int> batch_fail_rows_;
    int page_size_ = 100;
    uint64_t next_request_id_ = 1;
    std::vector<JournalEntry> journal_;
};

}  // namespace kestrun::testing
