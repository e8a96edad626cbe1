// Test controls of the local object-store server: injected faults and the request journal.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/qor_store/store_util.h"

namespace kestrun::testing {

// A fault applied to the next `times` requests that match every non-empty filter.
struct FaultRule {
    std::string method{};       // "GET", "PUT", ...; empty matches any
    std::string bucket{};       // empty matches any
    std::string key_prefix{};   // empty matches any key, bucket-level requests included
    std::string query_param{};  // a query parameter that must be present, such as "uploadId"
    // When non-zero the request is answered with this status and not executed.
    int status = 0;
    // Error code of the XML error body sent with `status`, unless `body` is set.
    std::string error_code{};
    std::string body{};
    // Waited before the request is handled (or answered with the injected status).
    int delay_ms = 0;
    int times = 1;
};

struct JournalEntry {
    std::string method;
    std::string target;
    std::string bucket;
    std::string key;
    std::vector<QueryParam> query;
    std::vector<std::pair<std::string, std::string>> headers;
    // Request bodies of the XML operations (multi-delete, batch copy, completion).
    std::string xml_body;
    int64_t body_bytes = 0;
    int status = 0;
    std::string error_code;
    bool injected = false;
    // The x-qor-request-id the store answered with.
    std::string request_id;

    // First header of that name, compared without case; empty when absent.
    std::string Header(std::string_view name) const;
    bool HasQuery(std::string_view name) const;
    std::string Query(std::string_view name) const;
};

class QorStoreControls {
  public:
    void Inject(FaultRule rule);
    void ClearFaults();
    // The first matching rule, with one use consumed; nullopt when none matches.
    std::optional<FaultRule> Take(const std::string& method, const std::string& bucket,
                                  const std::string& key, const std::vector<QueryParam>& query);

    // Uses of the injected rules not yet taken by a request.
    int FaultsLeft() const;

    void Record(JournalEntry entry);
    std::vector<JournalEntry> Journal() const;
    void ClearJournal();
    // Oldest entries are dropped beyond this many (10000 by default; 0 keeps none).
    void SetJournalLimit(size_t limit);

  private:
    mutable std::mutex mu_;
    std::vector<FaultRule> faults_;
    std::deque<JournalEntry> journal_;
    size_t journal_limit_ = 10000;
};

}  // namespace kestrun::testing
