/*
 * Looks up per-table entries in the batch request and result maps and folds row outcomes into
 * batch-wide success flags. Every by-name lookup goes through FindTable, so an unknown table name
 * throws LODOClientException instead of inserting an empty entry as map operator[] would.
 */
#include "lodo/coreimpl/lodo_row_request.h"

#include "lodo/coreimpl/lodo_exception.h"

namespace torrimo::cellvane {

namespace {

// Returns a reference into the map itself, so a non-const map lets the caller edit the stored
// value in place.
template <typename Map>
auto& FindTable(Map& map, const std::string& tableName) {
    auto it = map.find(tableName);
    if (it == map.end()) {
        throw LODOClientException("The table is not found.");
    }
    return it->second;
}

}  // namespace

MultiRowQueryCriteria& BatchGetRowRequest::GetCriteria(const std::string& tableName) {
    return FindTable(mCriterias, tableName);
}

const std::list<BatchGetRowResult::RowResult>& BatchGetRowResult::GetRowResults(
    const std::string& tableName) const {
    return FindTable(mResults, tableName);
}

// Stops at the first failed row; with no tables or rows added it returns true.
bool BatchGetRowResult::IsAllSuccessful() const {
    for (const auto& [table, rows] : mResults) {
        for (const auto& row : rows) {
            if (!row.IsSuccessful()) {
                return false;
            }
        }
    }
    return true;
}

const std::list<BatchWriteRowResult::RowResult>& BatchWriteRowResult::GetPutRowResults(
    const std::string& tableName) const {
    return FindTable(mPuts, tableName);
}

const std::list<BatchWriteRowResult::RowResult>& BatchWriteRowResult::GetUpdateRowResults(
    const std::string& tableName) const {
    return FindTable(mUpdates, tableName);
}

const std::list<BatchWriteRowResult::RowResult>& BatchWriteRowResult::GetDeleteRowResults(
    const std::string& tableName) const {
    return FindTable(mDeletes, tableName);
}

bool BatchWriteRowResult::HasRowFailed(const ResultMap& results) {
    for (const auto& [table, rows] : results) {
        for (const auto& row : rows) {
            if (!row.IsSuccessful()) {
                return true;
            }
        }
    }
    return false;
}

// Checks puts, then updates, then deletes and stops at the first map with a failure; three empty
// maps count as all successful.
bool BatchWriteRowResult::IsAllSuccessful() const {
    return !HasRowFailed(mPuts) && !HasRowFailed(mUpdates) && !HasRowFailed(mDeletes);
}

}  // namespace torrimo::cellvane
