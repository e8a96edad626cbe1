#pragma once

// The filelet access table of one partition: an SQLite file "accessdb" in the partition's data
// directory, one row per cached filelet with its namespace, size, creation time and its five
// latest access times. Written in batches (one transaction each), read for a filelet's creation
// time and for eviction candidates in creation or least-recent-access order.
//
// Every value reaches SQL as a bound parameter; the order column is one of two fixed names.
// Batches report 0, or -1 when the table is not open or the whole batch failed; a failing entry
// is logged and skipped. Threads: calls may come from any thread, but batches must not overlap
// (one connection, one transaction at a time): the owner serialises them.

#include <cstdint>
#include <memory>

#include "cache-provider/local/local_access_info.h"
#include "common/string_ptr.h"

class LocalStorageSqliteDb {
  public:
    static constexpr const char* kFileName = "accessdb";
    // One page of eviction candidates per this many requested bytes (at least one row).
    static constexpr int64_t kBytesPerRow = 67108864;
    static constexpr int32_t kMaxPages = 20;

    explicit LocalStorageSqliteDb(StringPtr directory);
    virtual ~LocalStorageSqliteDb();

    // Creates the directory (0700) when missing, opens or creates the file (0600) and the
    // table. False when the table is not ready.
    bool init();
    bool isOpen() const;

    // Inserts a row per filelet; entries with the same id are merged (sizes added, in the first
    // entry); an existing row gets the entry's size added.
    int32_t createFilelets(LocalAccessInfoList& infos);
    // Shifts each row's access times one place and writes the entry's time first; entries
    // without a row change nothing.
    int32_t updateAccesses(LocalAccessInfoList& infos);
    // Inserts rows that are missing; existing rows stay as they are.
    int32_t fixFilelets(LocalAccessInfoList& infos);
    int32_t deleteFilelets(StringPtrList& fileletIds);
    // Whether the filelet has a row, and its creation time (-1 without a row). Throws on an SQL
    // error.
    void getAccessInfo(const StringPtr& fileletId, bool& found, int64_t& createTime);
    // Candidates in the policy's order until their sizes reach `requested` (the row that crosses
    // it included), in pages; total is set to their sizes' sum. Never null; a request of 0 or
    // less finds nothing.
    EvictionCandidatesPtr getEvictionBlocklets(int64_t requested, LocalEvictionPolicy policy,
                                               int64_t& total);
    // Closes the table and deletes its file; the file deletion's result.
    bool destroy();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
