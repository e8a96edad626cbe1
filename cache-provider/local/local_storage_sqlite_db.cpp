/*
 * Keeps one access record per filelet in a SQLite table in a file under the configured directory:
 * namespace, accumulated size, creation time and the last five access times. init must create the
 * directory, the file and the table before any other call works. Each batch call (create, update,
 * fix, delete) then runs its entries in one transaction through runBatch, and the entries handle
 * most of their own errors, so one bad entry does not undo the batch. getEvictionBlocklets pages
 * through the table by creation or latest access time, collecting filelets until their sizes cover
 * the requested bytes. destroy drops the connection and deletes the file.
 */
#include "cache-provider/local/local_storage_sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <unordered_map>

#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/startup_report.h"

namespace {

// filelet_id is the primary key, so inserting an existing filelet raises a UNIQUE constraint
// error; createFilelets and fixFilelets handle that error differently.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS filelet_access (filelet_id TEXT PRIMARY KEY, ns_name TEXT, size "
    "BIGINT, create_time BIGINT, access_time1 BIGINT, access_time2 BIGINT, access_time3 BIGINT, "
    "access_time4 BIGINT, access_time5 BIGINT)";
// A new row's create_time and access_time1 both take the entry's accessTime; the four older access
// slots start at 0.
const char* const kInsert =
    "INSERT INTO filelet_access (filelet_id, ns_name, size, create_time, access_time1, "
    "access_time2, access_time3, access_time4, access_time5) VALUES (?, ?, ?, ?, ?, 0, 0, 0, 0)";
const char* const kSelectSize = "SELECT size FROM filelet_access WHERE filelet_id = ?";
const char* const kUpdateSize = "UPDATE filelet_access SET size = ? WHERE filelet_id = ?";
// Reads slots 1 to 4 only, because slot 5 is about to be overwritten.
const char* const kSelectTimes =
    "SELECT access_time1, access_time2, access_time3, access_time4 FROM filelet_access WHERE "
    "filelet_id = ?";
// Shifts the history by one: slots (t1,t2,t3,t4,t5) with new time T become (T,t1,t2,t3,t4), so t5
// is dropped.
const char* const kShiftTimes =
    "UPDATE filelet_access SET access_time1 = ?, access_time2 = ?, access_time3 = ?, "
    "access_time4 = ?, access_time5 = ? WHERE filelet_id = ?";
const char* const kDelete = "DELETE FROM filelet_access WHERE filelet_id = ?";
// Lets getAccessInfo tell whether a filelet has a row and when it was created.
const char* const kCreateTime = "SELECT create_time FROM filelet_access where filelet_id = ? ";

// The order column comes from this fixed pair; nothing else is ever placed into a statement.
// Pages are ordered by (column, filelet_id) and continue after the previous page's last pair, so
// rows that share a time are neither skipped nor returned twice.
const char* const kFirstPage[2] = {
    "SELECT filelet_id, ns_name, size, create_time FROM filelet_access ORDER BY create_time, "
    "filelet_id LIMIT ?",
    "SELECT filelet_id, ns_name, size, access_time1 FROM filelet_access ORDER BY access_time1, "
    "filelet_id LIMIT ?"};
// Bound with the previous page's last value twice, then its last id, then the row limit. E.g.
// after (500, "b") the next page starts at (500, "c") or at any time above 500.
const char* const kNextPage[2] = {
    "SELECT filelet_id, ns_name, size, create_time FROM filelet_access WHERE create_time > ? OR "
    "(create_time = ? AND filelet_id > ?) ORDER BY create_time, filelet_id LIMIT ?",
    "SELECT filelet_id, ns_name, size, access_time1 FROM filelet_access WHERE access_time1 > ? "
    "OR (access_time1 = ? AND filelet_id > ?) ORDER BY access_time1, filelet_id LIMIT ?"};

// Null becomes a reference to one static empty string, which stays valid for the program's
// lifetime.
const std::string& textOrEmpty(const StringPtr& s) {
    static const std::string kEmpty;
    return s ? *s : kEmpty;
}

// Null binds SQL NULL, not an empty string; ns_name goes through here, while filelet ids go
// through textOrEmpty.
void bindText(SQLite::Statement& st, int index, const StringPtr& s) {
    if (s) {
        st.bind(index, *s);
    } else {
        st.bind(index);
    }
}

}  // namespace

// The constructor sets directory and init sets db. db stays null after a failed init, and the
// batch, lookup and eviction calls check it first.
struct LocalStorageSqliteDb::Impl {
    StringPtr directory;
    std::shared_ptr<SQLite::Database> db;
    std::string filePath() const { return textOrEmpty(directory) + "/" + kFileName; }

    // Adds the entry's size to an existing row.
    void updateFileletSize(const LocalAccessInfo& info) {
        try {
            SQLite::Statement select(*db, kSelectSize);
            select.bind(1, textOrEmpty(info.fileletId));
            if (!select.executeStep()) {
                return;
            }
            int64_t size = select.getColumn(0).getInt64() + info.size;
            SQLite::Statement update(*db, kUpdateSize);
            update.bind(1, static_cast<int64_t>(size));
            update.bind(2, textOrEmpty(info.fileletId));
            update.exec();
            KLOG(INFO) << "Access sqlite DB create filelet access " << textOrEmpty(info.fileletId)
                       << ", with updated size " << size;
        } catch (const std::exception& e) {
            KLOG(WARNING) << "Failed to update filelet " << textOrEmpty(info.fileletId)
                          << ", due to " << e.what();
        }
    }

    // The frame of every batch: -1 without a connection, 0 at once for no entries, else one
    // transaction in which `each` handles every entry and catches the entry's own errors. A
    // failure of the transaction itself (begin, commit, or an error `each` lets through) rolls
    // back and gives -1.
    template <typename List, typename Each>
    int32_t runBatch(List& entries, size_t count, const char* success, const char* failure,
                     Each each) {
        // The local copy keeps the connection alive for the whole batch even if destroy resets db
        // meanwhile.
        auto connection = db;
        if (!connection) {
            return -1;
        }
        if (entries.empty()) {
            return 0;
        }
        KestrunTime watch;
        try {
            // SQLiteCpp's Transaction rolls back in its destructor unless commit ran, so an
            // exception before commit leaves the table as it was before the batch.
            SQLite::Transaction transaction(*connection);
            for (const auto& entry : entries) {
                each(*connection, entry);
            }
            transaction.commit();
        } catch (const std::exception& e) {
            KLOG(ERROR) << failure << e.what();
            return -1;
        }
        // count is whatever the caller passes; for createFilelets it is the number of entries
        // before merging.
        KLOG(INFO) << success << count << ", duration " << watch.elapsed2();
        return 0;
    }

    // Throws on any SQLite error, the unique-key clash included; the callers' lambdas decide what
    // that means.
    void insert(const LocalAccessInfo& info) {
        SQLite::Statement st(*db, kInsert);
        st.bind(1, textOrEmpty(info.fileletId));
        bindText(st, 2, info.nsName);
        st.bind(3, static_cast<int64_t>(info.size));
        st.bind(4, static_cast<int64_t>(info.accessTime));
        st.bind(5, static_cast<int64_t>(info.accessTime));
        st.exec();
    }

    // One page of candidates; returns the rows read and the last row's (column, id).
    int32_t queryEvictionBlocklets(int policy, int64_t requested, int64_t& total, bool first,
                                   int64_t& lastValue, std::string& lastId,
                                   EvictionCandidates& result) {
        // The row limit is the requested bytes divided by kBytesPerRow, at least 1, so a small
        // request still reads a row per page.
        int64_t rows = requested / kBytesPerRow;
        if (rows < 1) {
            rows = 1;
        }
        // policy selects from the fixed statement pairs: 0 orders by create_time, 1 by
        // access_time1.
        SQLite::Statement st(*db, first ? kFirstPage[policy] : kNextPage[policy]);
        int next = 1;
        if (!first) {
            st.bind(next++, static_cast<int64_t>(lastValue));
            st.bind(next++, static_cast<int64_t>(lastValue));
            st.bind(next++, lastId);
        }
        st.bind(next, static_cast<int64_t>(rows));
        int32_t count = 0;
        // total carries over from earlier pages, so the byte target spans pages; the loop stops as
        // soon as total reaches requested, even partway through a page.
        while (total < requested && st.executeStep()) {
            auto id = std::make_shared<std::string>(st.getColumn(0).getString());
            auto ns = std::make_shared<std::string>(st.getColumn(1).getString());
            total += st.getColumn(2).getInt64();
            // The cursor is the last row actually taken, and the next page's query resumes
            // strictly after it.
            lastValue = st.getColumn(3).getInt64();
            lastId = *id;
            KLOG(INFO) << "query evict blocklet " << *id << " for " << *ns;
            result.emplace(id, ns);
            ++count;
        }
        return count;
    }
};

LocalStorageSqliteDb::LocalStorageSqliteDb(StringPtr directory) : impl_(std::make_shared<Impl>()) {
    impl_->directory = std::move(directory);
}

LocalStorageSqliteDb::~LocalStorageSqliteDb() = default;

// True only after a successful init and before destroy.
bool LocalStorageSqliteDb::isOpen() const { return impl_->db != nullptr; }

// Returns false, leaving the store closed, when the directory is empty or cannot be made, the file
// cannot be opened, SQLite cannot open it, or the table cannot be created.
bool LocalStorageSqliteDb::init() {
    try {
        const std::string dir = textOrEmpty(impl_->directory);
        if (dir.empty() || !FileUtil::mkdirIfNotExists(dir.c_str(), 0700)) {
            KESTRUN_REPORT_ERROR("Invalid access db path specified:" + dir);
            return false;
        }
        const std::string file = impl_->filePath();
        std::shared_ptr<SQLite::Database> db;
        // The file is made 0600 before SQLite opens it; SQLite gives its journal the same mode.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_NOFOLLOW makes this open fail if the file name is a symbolic link. The 0600 mode
        // applies only when the file is created here; an existing file keeps its mode.
        if (fd < 0) {
            KESTRUN_REPORT_ERROR("Failed to init database:" + file +
                                 ", due to:" + std::string(strerror(errno)));
        } else {
            ::close(fd);
            try {
                // The third argument is SQLiteCpp's busy timeout in milliseconds, here 0.
                db = std::make_shared<SQLite::Database>(
                    file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0);
            } catch (const std::exception& e) {
                KESTRUN_REPORT_ERROR("Failed to init database:" + file + ", due to:" + e.what());
            }
        }
        if (db) {
            try {
                db->exec(kCreateTable);
            } catch (const std::exception& e) {
                KESTRUN_REPORT_ERROR(std::string("Failed to create tables, due to:") + e.what());
                // A connection without the table is dropped, so isOpen stays false.
                db.reset();
            }
        }
        // Assigned whether or not opening worked, so a failed open or table creation also clears
        // an earlier connection.
        impl_->db = db;
        if (!db) {
            KESTRUN_REPORT_ERROR("Initializing access db failed");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR(std::string("Error when init access db: ") + e.what());
        return false;
    }
}

// Entries that share a filelet id are folded into the first before the batch, so there is one
// insert per filelet; e.g. sizes 10, 20 and 5 for F give one insert of 35. The fold adds into the
// first entry object itself, so the caller's list sees that entry's size grow.
int32_t LocalStorageSqliteDb::createFilelets(LocalAccessInfoList& infos) {
    // Entries of one filelet are merged into the first: its size grows by the others'.
    std::unordered_map<std::string, LocalAccessInfoPtr> merged;
    LocalAccessInfoList kept;
    for (const auto& info : infos) {
        auto [it, inserted] = merged.emplace(textOrEmpty(info->fileletId), info);
        if (inserted) {
            kept.push_back(info);
        } else {
            it->second->size += info->size;
        }
    }
    return impl_->runBatch(
        kept, infos.size(), "Access sqlite DB batch create filelets: total count = ",
        "Failed to create batch filelet to DB due to ",
        [this](SQLite::Database&, const LocalAccessInfoPtr& info) {
            KVLOG(99) << "Create access info to db for filelet " << textOrEmpty(info->fileletId)
                      << ", namespace " << textOrEmpty(info->nsName) << ", size " << info->size;
            try {
                impl_->insert(*info);
            } catch (const std::exception& e) {
                // A duplicate filelet is recognised by the SQLite error text, and its size is then
                // added to the stored row, not replaced. Any other insert error skips only this
                // entry.
                if (std::string(e.what()).find("UNIQUE constraint") != std::string::npos) {
                    impl_->updateFileletSize(*info);
                } else {
                    KLOG(WARNING) << "Failed to create filelet access "
                                  << textOrEmpty(info->fileletId) << ", namespace "
                                  << textOrEmpty(info->nsName) << ", due to " << e.what();
                }
            }
        });
}

// Entries for filelets without a row are skipped. Several entries for one filelet in a batch each
// shift the history, in list order.
int32_t LocalStorageSqliteDb::updateAccesses(LocalAccessInfoList& infos) {
    return impl_->runBatch(
        infos, infos.size(), "Access sqlite DB batch update filelets: total count = ",
        "Failed to update filelet access due to ",
        [](SQLite::Database& db, const LocalAccessInfoPtr& info) {
            if (!info) {
                return;
            }
            KVLOG(99) << "Update the latest access time for filelet "
                      << textOrEmpty(info->fileletId) << ", time " << info->accessTime;
            SQLite::Statement select(db, kSelectTimes);
            try {
                select.bind(1, textOrEmpty(info->fileletId));
                if (!select.executeStep()) {
                    return;
                }
                SQLite::Statement update(db, kShiftTimes);
                update.bind(1, info->accessTime);
                for (int i = 0; i < 4; ++i) {
                    update.bind(2 + i, select.getColumn(i).getInt64());
                }
                update.bind(6, textOrEmpty(info->fileletId));
                update.exec();
            } catch (const std::exception& e) {
                KLOG(WARNING) << "Failed to update access for " << textOrEmpty(info->fileletId)
                              << " due to " << e.what();
            }
        });
}

// Unlike createFilelets, an existing row is left untouched: the unique-key error is only logged at
// verbose level. So fix adds only missing rows, and entries are not merged.
int32_t LocalStorageSqliteDb::fixFilelets(LocalAccessInfoList& infos) {
    return impl_->runBatch(
        infos, infos.size(), "Access sqlite DB batch fix filelets: total count = ",
        "Failed to create batch filelet to DB due to ",
        [this](SQLite::Database&, const LocalAccessInfoPtr& info) {
            KVLOG(99) << "Fix access info to db for filelet " << textOrEmpty(info->fileletId)
                      << ", namespace " << textOrEmpty(info->nsName) << ", size " << info->size;
            try {
                impl_->insert(*info);
            } catch (const std::exception& e) {
                KVLOG(99) << "Failed to fix filelet access " << textOrEmpty(info->fileletId)
                          << ", namespace " << textOrEmpty(info->nsName) << ", due to " << e.what();
            }
        });
}

// Ids without a row delete nothing and raise no error; null ids are skipped.
int32_t LocalStorageSqliteDb::deleteFilelets(StringPtrList& fileletIds) {
    return impl_->runBatch(
        fileletIds, fileletIds.size(), "Access sqlite DB batch deleted filelets: total count = ",
        "Failed to delete filelet records due to ", [](SQLite::Database& db, const StringPtr& id) {
            if (!id) {
                return;
            }
            KVLOG(99) << "Access sqlite DB delete filelet " << *id;
            SQLite::Statement st(db, kDelete);
            try {
                st.bind(1, *id);
                st.exec();
            } catch (const std::exception& e) {
                KLOG(WARNING) << "Failed to delete access for " << *id << " due to " << e.what();
            }
        });
}

// Throws when the store is not open, and SQLite errors propagate too. found and createTime are
// reset first, so for a missing row the caller sees false and -1.
void LocalStorageSqliteDb::getAccessInfo(const StringPtr& fileletId, bool& found,
                                         int64_t& createTime) {
    found = false;
    createTime = -1;
    auto db = impl_->db;
    if (!db) {
        throw std::runtime_error("access db is not open");
    }
    SQLite::Statement st(*db, kCreateTime);
    st.bind(1, textOrEmpty(fileletId));
    if (st.executeStep()) {
        found = true;
        createTime = st.getColumn(0).getInt64();
    }
}

// Without a connection it returns an empty result and leaves total as the caller passed it; a
// request of 0 or less returns empty with total 0.
EvictionCandidatesPtr LocalStorageSqliteDb::getEvictionBlocklets(int64_t requested,
                                                                 LocalEvictionPolicy policy,
                                                                 int64_t& total) {
    auto result = std::make_shared<EvictionCandidates>();
    auto db = impl_->db;
    if (!db) {
        return result;
    }
    KestrunTime watch;
    total = 0;
    int64_t found = 0;
    if (requested > 0) {
        // Any policy other than BY_CREATE_TIME orders by latest access.
        const int order = policy == LocalEvictionPolicy::BY_CREATE_TIME ? 0 : 1;
        int64_t lastValue = 0;
        std::string lastId;
        // Reads at most kMaxPages pages. It stops early on a query error (keeping what it has
        // collected), on an empty page, or once total covers the request. E.g. with 1000
        // requested, pages that bring the total to 400 and then 1100 stop after page two.
        for (int32_t page = 0; page < kMaxPages; ++page) {
            int32_t rows = 0;
            try {
                rows = impl_->queryEvictionBlocklets(order, requested, total, page == 0, lastValue,
                                                     lastId, *result);
            } catch (const std::exception& e) {
                KLOG(ERROR) << "Failed to get eviction filelet entry due to " << e.what();
                break;
            }
            if (rows == 0) {
                break;
            }
            found += rows;
            if (total >= requested) {
                break;
            }
            KLOG(INFO) << "Query eviction round " << page + 1 << ": currently found " << found
                       << " filelets with total size " << total;
        }
    }
    KLOG(INFO) << "Found totally " << found << " filelets with total size of " << total
               << ", requested size " << requested << ", dur " << watch.elapsed2();
    return result;
}

// Drops this object's connection and deletes the database file; a batch still running keeps its
// own copy of the connection. Returns whether the delete succeeded, and isOpen is false
// afterwards.
bool LocalStorageSqliteDb::destroy() {
    KLOG(INFO) << "Start to destroy storage access db in path " << textOrEmpty(impl_->directory);
    impl_->db.reset();
    return FileUtil::deleteFile(impl_->filePath().c_str());
}
