/*
 * Implements the fault queue and the request journal, each method holding mu_ so request threads
 * can inject, take and record at once. Take scans rules in insertion order and consumes one use of
 * the first match, removing it at zero; Record appends to a deque that drops its oldest entries
 * beyond the limit.
 */
#include "testing/qor_store/qor_store_controls.h"

#include <strings.h>

namespace kestrun::testing {

std::string JournalEntry::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // Lengths are compared first, so strncasecmp sees equal-sized names; the first match wins.
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return std::string();
}

bool JournalEntry::HasQuery(std::string_view name) const {
    for (const auto& p : query) {
        if (p.name == name) return true;
    }
    return false;
}

// Case-sensitive and first match; a missing parameter and an empty value both give "", which only
// HasQuery tells apart.
std::string JournalEntry::Query(std::string_view name) const {
    for (const auto& p : query) {
        if (p.name == name) return p.value;
    }
    return std::string();
}

void QorStoreControls::Inject(FaultRule rule) {
    std::lock_guard lock(mu_);
    // Rules with times of zero or less are never stored.
    if (rule.times > 0) faults_.push_back(std::move(rule));
}

void QorStoreControls::ClearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

std::optional<FaultRule> QorStoreControls::Take(const std::string& method,
                                                const std::string& bucket, const std::string& key,
                                                const std::vector<QueryParam>& query) {
    std::lock_guard lock(mu_);
    // The earliest matching rule wins, so it shadows any later overlapping rule until its uses run
    // out.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const FaultRule& r = *it;
        if (!r.method.empty() && r.method != method) continue;
        if (!r.bucket.empty() && r.bucket != bucket) continue;
        // A key shorter than the prefix never matches, so bucket-level requests with an empty key
        // match only rules without a prefix.
        if (!r.key_prefix.empty() && key.compare(0, r.key_prefix.size(), r.key_prefix) != 0) {
            continue;
        }
        if (!r.query_param.empty()) {
            bool found = false;
            for (const auto& p : query) found = found || p.name == r.query_param;
            if (!found) continue;
        }
        // Copied before the decrement and erase, since erase invalidates r; the copy keeps the
        // count from before this use.
        FaultRule taken = r;
        if (--it->times <= 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

int QorStoreControls::FaultsLeft() const {
    std::lock_guard lock(mu_);
    int left = 0;
    for (const FaultRule& r : faults_) left += r.times;
    return left;
}

void QorStoreControls::Record(JournalEntry entry) {
    std::lock_guard lock(mu_);
    // A limit of zero records nothing.
    if (journal_limit_ == 0) return;
    journal_.push_back(std::move(entry));
    while (journal_.size() > journal_limit_) journal_.pop_front();
}

std::vector<JournalEntry> QorStoreControls::Journal() const {
    std::lock_guard lock(mu_);
    return std::vector<JournalEntry>(journal_.begin(), journal_.end());
}

void QorStoreControls::ClearJournal() {
    std::lock_guard lock(mu_);
    journal_.clear();
}

void QorStoreControls::SetJournalLimit(size_t limit) {
    std::lock_guard lock(mu_);
    // Lowering the limit trims the oldest entries at once.
    journal_limit_ = limit;
    while (journal_.size() > journal_limit_) journal_.pop_front();
}

}  // namespace kestrun::testing
