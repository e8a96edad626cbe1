// The directory operations against the local store: status lookup, listing, mkdir, bulk and
// path deletion, rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/error_msg.h"
#include "common/tests/time_scale.h"
#include "qor/call/compose/qor_path_calls.h"
#include "qor/call/internal/qor_create_dir_call.h"
#include "qor/call/internal/qor_delete_calls.h"
#include "qor/call/internal/qor_file_status_call.h"
#include "qor/call/internal/qor_list_dir_call.h"
#include "qor/call/internal/qor_rename_path_call.h"
#include "qor/call/qor_list_calls.h"
#include "qor/call/qor_multipart_calls.h"
#include "qor/tests/qor_call_env.h"

using namespace qortest;

namespace qortest {

// Shared helpers for the directory tests: single-attempt options, bulk upload, full key listing,
// journal filters and fault injection on the local store.
class QorDirEnv : public QorCallEnv {
  protected:
    // One attempt per request: injected faults are not retried away.
    std::shared_ptr<QorRequestOptions> opts() {
        // Built on first use and reused by every call in the test, so all calls share one client.
        if (!opts_) opts_ = options(1);
        return opts_;
    }
    // Keys ending in "/" are written empty as directory markers; others get "data-<key>". For "f"
    // that is "data-f", which is the size of 6 checked later.
    void putAll(const std::vector<std::string>& keys) {
        for (const auto& k : keys)
            ASSERT_FALSE(put(k, k.back() == '/' ? "" : "data-" + k).empty()) << k;
    }
    // Pages through ListObjects with the marker until a page is not truncated. The 1000-page cap
    // stops a store that keeps saying "truncated", and on a failed page it returns what it has
    // collected so far.
    std::vector<std::string> keys(const std::string& prefix = "") {
        std::vector<std::string> out;
        StringPtr marker = S("");
        for (int pages = 0; pages < 1000; ++pages) {
            ListObjectsCall list(opts());
            list.getRequest()->setBucket(S("bkt"));
            list.getRequest()->setPrefix(S(prefix));
            list.getRequest()->setMarker(marker);
            list.getRequest()->setMaxKeys(1000);
            auto st = list.execute();
            if (st->code != 0) {
                ADD_FAILURE() << st->toString();
                break;
            }
            for (const auto& o : *list.getResponse()->getObjectList()) out.push_back(*o->getKey());
            if (!list.getResponse()->getIsTruncated()) break;
            marker = list.getResponse()->getNextMarker();
        }
        return out;
    }
    // Journal entries of one method, narrowed to those carrying the given query parameter when one
    // is named.
    std::vector<kestrun::testing::JournalEntry> sent(const std::string& method,
                                                     const std::string& query = "") {
        std::vector<kestrun::testing::JournalEntry> out;
        for (auto& e : journal(method)) {
            if (query.empty() || e.HasQuery(query)) out.push_back(e);
        }
        return out;
    }
    void clearJournal() { server_->controls().ClearJournal(); }
    void inject(const kestrun::testing::FaultRule& r) { server_->controls().Inject(r); }

    std::shared_ptr<QorRequestOptions> opts_;
};

// An absent string, as opposed to S(""). The lookup table below treats both as the bucket root.
StringPtr nullStr() { return StringPtr(); }

}  // namespace qortest

namespace {

class QorFileStatusTest : public QorDirEnv {};

// found == nullptr skips the name check; hasModifyTime false means getModifyTime() returns -1.
struct LookupCase {
    const char* name;
    StringPtr path;
    int code;
    bool folder;
    const char* found;  // the response name
    bool hasModifyTime;
};

// "both" is a file and also a prefix of "both/y". Without a trailing slash the file wins; with
// one, only the directory is probed.
TEST_F(QorFileStatusTest, OutcomeTable) {
    putAll({"a/f", "m/", "p/x", "both", "both/y"});
    const std::vector<LookupCase> cases = {
        {"absent path is the root", nullStr(), 0, true, nullptr, false},
        {"empty path is the root", S(""), 0, true, "", false},
        {"slash is the root", S("/"), 0, true, "/", false},
        {"file", S("/a/f"), 0, false, "a/f", true},
        {"file without leading slash", S("a/f"), 0, false, "a/f", true},
        {"directory by marker", S("m"), 0, true, "m/", true},
        {"directory by prefix only", S("p"), 0, true, "p", false},
        {"trailing slash never probes the file", S("both/"), 0, true, "both/", false},
        {"object wins over keys under it", S("both"), 0, false, "both", true},
        {"missing", S("/nope/x"), ErrorCode::kFileNotFound, false, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearJournal();
        QorGetFileStatusInternalCall call(opts());
        call.setBucket(S("bkt"));
        call.setPath(c.path);
        auto st = call.execute();
        ASSERT_EQ(st->code, c.code) << st->toString();
        const auto& r = call.getResponse();
        if (c.code != 0) {
            // Only the missing case fails. The message drops the leading slash of "/nope/x".
            EXPECT_EQ(*st->message, "File not found: nope/x in bucket bkt");
            continue;
        }
        EXPECT_EQ(r->getIsFolder(), c.folder);
        if (c.found) {
            EXPECT_EQ(qor::text(r->getName()), c.found);
        }
        EXPECT_EQ(r->getModifyTime() != -1, c.hasModifyTime);
        // The root forms are answered without sending any request.
        if (!c.path || c.path->empty() || *c.path == "/") {
            EXPECT_TRUE(journal().empty());
        }
    }
}

// The default probe fills size and ETag but leaves the storage class empty. With lsExtended the
// probe also returns the storage class and restore status.
TEST_F(QorFileStatusTest, FieldsOfTheTwoFileProbes) {
    putAll({"f"});
    QorGetFileStatusInternalCall meta(opts());
    meta.setBucket(S("bkt"));
    meta.setPath(S("f"));
    ASSERT_EQ(meta.execute()->code, 0);
    EXPECT_EQ(meta.getResponse()->getSize(), 6);
    EXPECT_FALSE(meta.getResponse()->getEtag()->empty());
    EXPECT_EQ(*meta.getResponse()->getStorageClass(), "");

    QorGetFileStatusInternalCall head(opts());
    head.setBucket(S("bkt"));
    head.setPath(S("f"));
    head.setLsExtended(true);
    ASSERT_EQ(head.execute()->code, 0);
    EXPECT_EQ(*head.getResponse()->getStorageClass(), "Standard");
    EXPECT_EQ(head.getResponse()->getRestoreStatus(), 0);
    EXPECT_EQ(head.getResponse()->getSize(), 6);
}

TEST_F(QorFileStatusTest, ListingFailureOtherThanNotFoundIsReturned) {
    putAll({"d/x"});
    // The HEAD rule matches keys starting with "d" and fires twice, so both file probes of "d"
    // fail before the listing.
    inject(fault("HEAD", "d", "", 403, "AccessDenied", "", 0, 2));
    inject(fault("GET", "", "prefix", 403, "AccessDenied"));
    QorGetFileStatusInternalCall call(opts());
    call.setBucket(S("bkt"));
    call.setPath(S("d"));
    auto st = call.execute();
    // The listing's 403 is returned as it is, not turned into "not found".
    EXPECT_EQ(st->code, 403) << st->toString();
}

TEST_F(QorFileStatusTest, ListingNotFoundIsAbsent) {
    // The store answers 404 to the listing, and the call reports it as kFileNotFound with the same
    // message as an empty listing.
    inject(fault("GET", "", "prefix", 404, "NoSuchKey"));
    QorGetFileStatusInternalCall call(opts());
    call.setBucket(S("bkt"));
    call.setPath(S("gone"));
    auto st = call.execute();
    EXPECT_EQ(st->code, ErrorCode::kFileNotFound) << st->toString();
    EXPECT_EQ(*st->message, "File not found: gone in bucket bkt");
}

class QorListDirTest : public QorDirEnv {};

TEST_F(QorListDirTest, PagesOfTheGivenSizeInOrder) {
    std::vector<std::string> all;
    for (int i = 0; i < 250; ++i) {
        char name[32];
        // Zero-padded names keep the store's sorted order the same as the order of insertion, so
        // the result can be compared with `all` directly.
        snprintf(name, sizeof name, "big/k%03d", i);
        all.push_back(name);
    }
    putAll(all);
    clearJournal();
    QorListDirInternalCall call(opts());
    call.setBucket(S("bkt"));
    call.setPath(S("big/"));
    auto st = call.execute();
    ASSERT_EQ(st->code, 0) << st->toString();
    // 250 keys take three listing requests, and the pages are joined in order.
    EXPECT_EQ(sent("GET", "prefix").size(), 3u);
    std::vector<std::string> got;
    for (const auto& o : *call.getResponse()->getObjectList()) got.push_back(*o->getKey());
    EXPECT_EQ(got, all);
}

TEST_F(QorListDirTest, DelimiterGivesPrefixesAndChecksTheKey) {
    putAll({"a/b/", "a/b/f", "a/b/c/x"});
    QorListDirInternalCall one(opts());
    one.setBucket(S("bkt"));
    one.setPath(S("a/b/"));
    one.setDelimiter(S("/"));
    ASSERT_EQ(one.execute()->code, 0);
    // Given a delimiter, the deeper level "a/b/c/" comes back as one common prefix, while the
    // directory's own marker counts among the objects.
    ASSERT_EQ(one.getResponse()->getCommonPrefix()->size(), 1u);
    EXPECT_EQ(*one.getResponse()->getCommonPrefix()->at(0), "a/b/c/");
    EXPECT_EQ(one.getResponse()->getObjectList()->size(), 2u);  // the marker and f

    QorListDirInternalCall flat(opts());
    flat.setBucket(S("bkt"));
    flat.setPath(S("a/b/"));
    ASSERT_EQ(flat.execute()->code, 0);
    EXPECT_EQ(flat.getResponse()->getObjectList()->size(), 3u);

    clearJournal();
    QorListDirInternalCall bad(opts());
    bad.setBucket(S("bkt"));
    bad.setPath(S("a/b"));
    auto st = bad.execute();
    // A path without a trailing slash is refused with -1 before any request is sent.
    EXPECT_EQ(st->code, -1);
    EXPECT_EQ(*st->message, "directory path should endswith /");
    EXPECT_TRUE(journal().empty());

    QorListDirInternalCall missing(opts());
    missing.setBucket(S("bkt"));
    missing.setPath(S("zz/"));
    EXPECT_EQ(missing.execute()->code, ErrorCode::kFileNotFound);
}

TEST_F(QorListDirTest, ComposeListings) {
    putAll({"d/", "d/f", "d/sub/", "d/sub/g", "d/prefix-only/h"});
    QorListPathCall path(opts());
    path.getRequest()->setBucket(S("bkt"));
    path.getRequest()->setPath(S("/d/"));
    ASSERT_EQ(path.execute()->code, 0);
    std::vector<std::string> got;
    for (const auto& o : *path.getResponse()->getObjectList()) got.push_back(*o->getKey());
    // Lists the children of d without its own marker. Sub-directories, whether they have a marker
    // or only a prefix, come back with a trailing slash, in key order.
    EXPECT_EQ(got, (std::vector<std::string>{"d/f", "d/prefix-only/", "d/sub/"}));
    // The marker's details were filled in; the prefix-only directory stays as listed.
    for (const auto& o : *path.getResponse()->getObjectList()) {
        if (*o->getKey() == "d/sub/") {
            EXPECT_FALSE(o->getEtag()->empty());
        }
        if (*o->getKey() == "d/prefix-only/") {
            EXPECT_TRUE(o->getEtag()->empty());
        }
    }

    QorListPathCall file(opts());
    file.getRequest()->setBucket(S("bkt"));
    file.getRequest()->setPath(S("d/f"));
    ASSERT_EQ(file.execute()->code, 0);
    // A file path lists as the single entry for that file.
    ASSERT_EQ(file.getResponse()->getObjectList()->size(), 1u);
    EXPECT_EQ(*file.getResponse()->getObjectList()->at(0)->getKey(), "d/f");

    QorListPathCall missing(opts());
    missing.getRequest()->setBucket(S("bkt"));
    missing.getRequest()->setPath(S("nope"));
    EXPECT_EQ(missing.execute()->code, ErrorCode::kFileNotFound);

    QorGetFileStatusCall status(opts());
    status.getRequest()->setBucket(S("bkt"));
    status.getRequest()->setPath(S("d"));
    ASSERT_EQ(status.execute()->code, 0);
    EXPECT_EQ(*status.getResponse()->getName(), "d");
    EXPECT_TRUE(status.getResponse()->getIsFolder());
}

class QorCreateDirTest : public QorDirEnv {};

// Keys in the order the PUTs were journaled, so the tests can check the top-down order.
std::vector<std::string> putKeys(const std::vector<kestrun::testing::JournalEntry>& puts) {
    std::vector<std::string> out;
    for (const auto& e : puts) out.push_back(e.key);
    return out;
}

TEST_F(QorCreateDirTest, AncestorsTopDown) {
    QorCreateDirInternalCall call(opts());
    call.setBucket(S("bkt"));
    call.setPath(S("a/b/c"));
    ASSERT_EQ(call.execute()->code, 0);
    // Each missing level gets a marker with a trailing slash, from the top down.
    EXPECT_EQ(putKeys(sent("PUT")), (std::vector<std::string>{"a/", "a/b/", "a/b/c/"}));

    // Below a directory with its marker only the new level is written.
    clearJournal();
    QorCreateDirInternalCall below(opts());
    below.setBucket(S("bkt"));
    below.setPath(S("a/b/d/"));
    ASSERT_EQ(below.execute()->code, 0);
    EXPECT_EQ(putKeys(sent("PUT")), (std::vector<std::string>{"a/b/d/"}));

    // A directory known only by a key under it gets its marker too.
    putAll({"p/q/x"});
    clearJournal();
    QorCreateDirInternalCall prefixOnly(opts());
    prefixOnly.setBucket(S("bkt"));
    prefixOnly.setPath(S("p/q/r"));
    ASSERT_EQ(prefixOnly.execute()->code, 0);
    // "p/" already exists through "p/q/x"; "p/q/" gets a marker even though keys lie under it.
    EXPECT_EQ(putKeys(sent("PUT")), (std::vector<std::string>{"p/q/", "p/q/r/"}));
}

TEST_F(QorCreateDirTest, FileInTheWayAndTransientLookupFailures) {
    putAll({"x"});
    clearJournal();
    QorCreateDirInternalCall call(opts());
    call.setBucket(S("bkt"));
    call.setPath(S("x/y/z"));
    auto st = call.execute();
    // The file "x" lies on the path, so the call fails before writing any marker. The message
    // names it with a leading slash.
    EXPECT_EQ(st->code, ErrorCode::kFileExistsAsFile);
    EXPECT_EQ(*st->message, "File already exists: /x");
    EXPECT_TRUE(sent("PUT").empty());

    // A lookup that fails for another reason than "not found" writes nothing.
    clearJournal();
    inject(fault("GET", "", "prefix", 503, "ServiceUnavailable"));
    QorCreateDirInternalCall flaky(opts());
    flaky.setBucket(S("bkt"));
    flaky.setPath(S("n/m"));
    st = flaky.execute();
    // The 503 from the lookup is returned as it is.
    EXPECT_EQ(st->code, 503) << st->toString();
    EXPECT_TRUE(sent("PUT").empty());

    QorCreateDirInternalCall root(opts());
    root.setBucket(S("bkt"));
    // The empty path is the bucket root, which counts as existing, so the call succeeds.
    root.setPath(S(""));
    EXPECT_EQ(root.execute()->code, 0);
}

class QorDeleteTest : public QorDirEnv {};

// Keys k0..k{n-1}; the objects need not exist for a delete request to be built.
std::shared_ptr<ObjectSummaryList> summaries(int n, const std::string& prefix = "k") {
    auto list = std::make_shared<ObjectSummaryList>();
    for (int i = 0; i < n; ++i) {
        auto o = std::make_shared<ObjectSummary>();
        o->setKey(S(prefix + std::to_string(i)));
        list->push_back(o);
    }
    return list;
}

// Counts "<Key>" tags in a request body; pos + 1 moves the search past the match just found.
size_t countKeys(const std::string& xml) {
    size_t n = 0;
    for (size_t pos = xml.find("<Key>"); pos != std::string::npos; pos = xml.find("<Key>", pos + 1))
        ++n;
    return n;
}

TEST_F(QorDeleteTest, BatchesOfAThousand) {
    struct Case {
        int keys;
        std::vector<size_t> batches;
    };
    for (const auto& c :
         std::vector<Case>{{1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}}) {
        SCOPED_TRACE(c.keys);
        clearJournal();
        QorDeleteFilesInternalCall call(opts());
        call.setBucket(S("bkt"));
        call.setObjects(summaries(c.keys));
        auto st = call.execute();
        ASSERT_EQ(st->code, 0) << st->toString();
        std::vector<size_t> sizes;
        for (const auto& e : sent("POST", "delete")) sizes.push_back(countKeys(e.xml_body));
        // Sorted largest first so the check does not depend on the order the batches were sent in.
        std::sort(sizes.rbegin(), sizes.rend());
        EXPECT_EQ(sizes, c.batches);
    }
}

TEST_F(QorDeleteTest, FailedBatchDoesNotStopTheOthers) {
    putAll({"k0", "k1500"});
    // The rule fires once (times defaults to 1), so exactly one of the two 1000-key batches fails.
    inject(fault("POST", "", "delete", 500, "InternalError"));
    QorDeleteFilesInternalCall call(opts());
    call.setBucket(S("bkt"));
    call.setObjects(summaries(2000));
    auto st = call.execute();
    // The failed batch's 500 is the result, and the other batch still ran.
    EXPECT_EQ(st->code, 500) << st->toString();
    EXPECT_EQ(sent("POST", "delete").size(), 2u);
    // Exactly one of the two objects is gone.
    EXPECT_EQ(keys().size(), 1u);
}

TEST_F(QorDeleteTest, PathDeletion) {
    putAll({"a/", "a/b/f", "a/b/g", "a/c/", "top"});
    struct Case {
        const char* name;
        const char* path;
        bool recursive;
        int code;
    };
    // Every refusal happens before any DELETE or bulk-delete request is sent.
    for (const auto& c : std::vector<Case>{
             {"non-empty directory, not recursive", "a/b", false, ErrorCode::kDirectoryNotEmpty},
             {"root", "/", true, ErrorCode::kDeleteNotAllowed},
             {"empty path is the root", "", true, ErrorCode::kDeleteNotAllowed},
             {"slashes only are the root", "//", true, ErrorCode::kDeleteNotAllowed},
             {"missing", "a/zz", true, ErrorCode::kFileNotFound},
         }) {
        SCOPED_TRACE(c.name);
        clearJournal();
        QorDeletePathInternalCall call(opts());
        call.setBucket(S("bkt"));
        call.setPath(S(c.path));
        call.setRecursive(c.recursive);
        auto st = call.execute();
        EXPECT_EQ(st->code, c.code) << st->toString();
        EXPECT_TRUE(sent("DELETE").empty());
        EXPECT_TRUE(sent("POST", "delete").empty());
    }
    EXPECT_EQ(keys().size(), 5u);

    // Recursive delete of a directory without marker; its parent keeps existing.
    QorDeletePathInternalCall dir(opts());
    dir.setBucket(S("bkt"));
    dir.setPath(S("a/b/"));
    dir.setRecursive(true);
    // "a/b/" has no marker of its own. Its two files go, and "a/" with "a/c/" stays.
    ASSERT_EQ(dir.execute()->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a/", "a/c/", "top"}));

    // An empty directory (its marker only) goes without the recursive flag.
    QorDeletePathInternalCall empty(opts());
    empty.setBucket(S("bkt"));
    empty.setPath(S("a/c"));
    // "a/c" holds only its marker, so it is deleted without the recursive flag.
    ASSERT_EQ(empty.execute()->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a/", "top"}));

    QorDeletePathInternalCall file(opts());
    file.setBucket(S("bkt"));
    file.setPath(S("top"));
    ASSERT_EQ(file.execute()->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a/"}));
}

TEST_F(QorDeleteTest, DirectoryDeletionRefusesTheBucketRoot) {
    putAll({"x"});
    QorDeleteDirInternalCall call(opts());
    call.setBucket(S("bkt"));
    call.setPath(S(""));
    // The empty path is the bucket root and is refused.
    EXPECT_EQ(call.execute()->code, ErrorCode::kDeleteNotAllowed);
    QorDeleteDirInternalCall noSlash(opts());
    noSlash.setBucket(S("bkt"));
    noSlash.setPath(S("a/b"));
    // Without a trailing slash the path is rejected with -1, and "x" survives both calls.
    EXPECT_EQ(noSlash.execute()->code, -1);
    EXPECT_EQ(keys(), (std::vector<std::string>{"x"}));
}

class QorRenameTest : public QorDirEnv {
  protected:
    // The batch size is passed through unchanged; the tests use 0 and small counts.
    QorStatusPtr rename(const std::string& src, const std::string& dst, int batch = 0) {
        QorRenamePathInternalCall call(opts());
        call.request->setSrcBucket(S("bkt"));
        call.request->setDstBucket(S("bkt"));
        call.request->setSrcPath(S(src));
        call.request->setDstPath(S(dst));
        call.request->setBatchSize(batch);
        return call.execute();
    }
};

TEST_F(QorRenameTest, Table) {
    struct Case {
        const char* name;
        const char* src;
        const char* dst;
        int code;
        std::vector<std::string> after;  // keys after the rename (empty: unchanged)
    };
    const std::vector<std::string> start = {"d/", "d/f", "d/s/g", "e/", "e/f", "file", "g"};
    // "file into a directory" lands at d/s/file because d/s exists as a prefix of d/s/g. A
    // directory moved into the existing e keeps its name there as e/d/.
    const std::vector<Case> cases = {
        {"file onto itself", "file", "file", ErrorCode::kRenameOntoSourceFile, {}},
        {"directory onto itself", "d", "d/", ErrorCode::kRenameOntoSourceDirectory, {}},
        {"onto another file", "file", "g", ErrorCode::kDstExistsAsFile, {}},
        {"into a directory holding that name", "d/f", "e", ErrorCode::kDstExistsAsFile, {}},
        {"into its own subtree", "d", "d/s/new", ErrorCode::kDestinationIsChildOfSource, {}},
        {"into its own subdirectory", "d", "d/s", ErrorCode::kDestinationIsChildOfSource, {}},
        {"missing parent", "file", "no/such", ErrorCode::kParentOfDestinationNotFound, {}},
        {"parent is a file", "file", "g/x", ErrorCode::kParentOfDestinationExistsAsFile, {}},
        {"missing source", "nope", "x", ErrorCode::kFileNotFound, {}},
        {"file", "file", "e/renamed", 0, {"d/", "d/f", "d/s/g", "e/", "e/f", "e/renamed", "g"}},
        {"file into a directory",
         "file",
         "d/s",
         0,
         {"d/", "d/f", "d/s/file", "d/s/g", "e/", "e/f", "g"}},
        {"directory", "d", "h", 0, {"e/", "e/f", "file", "g", "h/", "h/f", "h/s/g"}},
        {"directory into a directory",
         "d",
         "e",
         0,
         {"e/", "e/d/", "e/d/f", "e/d/s/g", "e/f", "file", "g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the bucket; failures of these deletes are ignored.
        for (const auto& k : keys()) {
            DeleteObjectCall del(opts());
            del.getRequest()->setBucket(S("bkt"));
            del.getRequest()->setObject(S(k));
            del.execute();
        }
        putAll(start);
        auto st = rename(c.src, c.dst);
        EXPECT_EQ(st->code, c.code) << st->toString();
        EXPECT_EQ(keys(), c.after.empty() ? start : c.after);
    }
}

TEST_F(QorRenameTest, FailedCopyLeavesTheSourceWhole) {
    for (int batch : {0, 2}) {
        SCOPED_TRACE(batch);
        for (const auto& k : keys()) {
            DeleteObjectCall del(opts());
            del.getRequest()->setBucket(S("bkt"));
            del.getRequest()->setObject(S(k));
            del.execute();
        }
        putAll({"src/", "src/a", "src/b", "src/c/d"});
        // Clears rules left over from the previous round, so each round starts with exactly the
        // two rules below.
        server_->controls().ClearFaults();
        // The copy of one object fails (single copy, or its batch and then its retry).
        inject(fault("PUT", "dst/b", "", 500, "InternalError", "", 0, 1));
        inject(fault("POST", "", "copy", 500, "InternalError", "", 0, 1));
        auto st = rename("src", "dst", batch);
        EXPECT_NE(st->code, 0);
        auto after = keys("src");
        // Whatever copy failed, every source key is still there.
        EXPECT_EQ(after, (std::vector<std::string>{"src/", "src/a", "src/b", "src/c/d"}));
    }
}

TEST_F(QorRenameTest, TransientDestinationLookupFailureRefuses) {
    putAll({"s", "t"});
    // Every probe of the destination fails with 503: it may exist, so nothing moves.
    inject(fault("HEAD", "t", "", 503, "ServiceUnavailable", "", 0, 2));
    inject(fault("GET", "", "prefix", 503, "ServiceUnavailable", "", 0, 1));
    auto st = rename("s", "t");
    EXPECT_EQ(st->code, 503) << st->toString();
    EXPECT_EQ(keys(), (std::vector<std::string>{"s", "t"}));
}

TEST_F(QorRenameTest, DirectoryInBatchesMovesEverything) {
    std::vector<std::string> src;
    for (int i = 0; i < 7; ++i) src.push_back("bd/o" + std::to_string(i));
    putAll(src);
    // Seven objects in batches of three: all of them move and none are left under "bd/".
    auto st = rename("bd", "be", 3);
    ASSERT_EQ(st->code, 0) << st->toString();
    EXPECT_TRUE(keys("bd/").empty());
    EXPECT_EQ(keys("be/").size(), 7u);
}

TEST_F(QorRenameTest, PrefixLinkLinksADirectoryAndStillCopiesAFile) {
    putAll({"ld/x", "ld/y", "lf"});
    auto link = [&](const std::string& src, const std::string& dst) {
        QorRenamePathInternalCall call(opts());
        call.request->setSrcBucket(S("bkt"));
        call.request->setDstBucket(S("bkt"));
        call.request->setSrcPath(S(src));
        call.request->setDstPath(S(dst));
        call.request->setPrefixLink(true);
        return call.execute();
    };
    clearJournal();
    ASSERT_EQ(link("ld", "lnk")->code, 0);
    int links = 0;
    // Counts PUTs carrying a symlink target header. The directory gets exactly one link, and its
    // keys stay where they were.
    for (const auto& e : sent("PUT")) links += !e.Header("x-qor-symlink-target").empty();
    EXPECT_EQ(links, 1);
    EXPECT_EQ(keys("ld/"), (std::vector<std::string>{"ld/x", "ld/y"}));
    ASSERT_EQ(link("lf", "lf2")->code, 0);
    // A file is not linked: it is copied to "lf2" and the source "lf" is removed.
    EXPECT_EQ(keys("lf"), (std::vector<std::string>{"lf2"}));
}

TEST_F(QorRenameTest, CopySourceHeaderGoesToTheSourceSideOnly) {
    putAll({"cs-a"});
    // The fixture's own options are left untouched; these separate options carry the extra request
    // header and are used for this call only.
    auto o = options(1, 5000, "localhost");
    auto headers = std::make_shared<std::unordered_map<std::string, StringPtr>>();
    (*headers)[qor::PREFIX_COPY_SOURCE_PREFIX_KEY] = S("cs-value");
    o->setRequestHeaders(headers);
    clearJournal();
    QorRenamePathInternalCall call(o);
    call.request->setSrcBucket(S("bkt"));
    call.request->setDstBucket(S("bkt"));
    call.request->setSrcPath(S("cs-a"));
    call.request->setDstPath(S("cs-b"));
    ASSERT_EQ(call.execute()->code, 0);
    bool sourceSide = false, destinationSide = false;
    for (const auto& e : sent("HEAD")) {
        // On the source HEAD the value travels under the common-prefix header; on the destination
        // HEAD, under the copy-source header.
        if (e.key == "cs-a") {
            sourceSide = e.Header(qor::PREFIX_COMMON_PREFIX_KEY) == "cs-value" &&
                         e.Header(qor::PREFIX_COPY_SOURCE_PREFIX_KEY).empty();
        }
        if (e.key == "cs-b") {
            destinationSide = e.Header(qor::PREFIX_COPY_SOURCE_PREFIX_KEY) == "cs-value" &&
                              e.Header(qor::PREFIX_COMMON_PREFIX_KEY).empty();
        }
    }
    EXPECT_TRUE(sourceSide);
    EXPECT_TRUE(destinationSide);
    EXPECT_EQ(keys("cs-"), (std::vector<std::string>{"cs-b"}));
}

TEST_F(QorListDirTest, AllUploadsUnderAPrefix) {
    for (const char* key : {"up/a", "up/b", "up/c/d", "other"}) {
        InitiateMultipartUploadCall init(opts());
        init.getRequest()->setBucket(S("bkt"));
        init.getRequest()->setObject(S(key));
        ASSERT_EQ(init.execute()->code, 0);
    }
    QorListAllMultipartUploadsCall call(opts());
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setPrefix(S("up/"));
    ASSERT_EQ(call.execute()->code, 0);
    std::vector<std::string> got;
    for (const auto& u : call.getResponse()->getUploadList()) got.push_back(*u.getKey());
    // Nested keys such as "up/c/d" are included, and "other" is left out by the prefix.
    EXPECT_EQ(got, (std::vector<std::string>{"up/a", "up/b", "up/c/d"}));

    server_->controls().Inject(fault("GET", "", "uploads", 500, "InternalError"));
    QorListAllMultipartUploadsCall failing(opts());
    failing.getRequest()->setBucket(S("bkt"));
    failing.getRequest()->setPrefix(S("up/"));
    // The listing's 500 is returned, and the upload list stays empty.
    EXPECT_EQ(failing.execute()->code, 500);
    EXPECT_TRUE(failing.getResponse()->getUploadList().empty());
}

}  // namespace

namespace {

class QorWalkFaultTest : public qortest::QorDirEnv {};

// A store whose listing page says more follows but names the marker it started from: the walks
// fail with "does not move on" instead of repeating the page or ending with part of it, and the
// directory delete deletes nothing on the strength of that listing.
TEST_F(QorWalkFaultTest, StalledListingFailsTheWalk) {
    putAll({"dir/k1", "dir/k2"});
    const std::string stuck =
        "<ListBucketResult><Name>bkt</Name><Prefix>dir/</Prefix><IsTruncated>true</IsTruncated>"
        "<NextMarker>dir/k1</NextMarker><Contents><Key>dir/k1</Key><Size>3</Size>"
        "<ETag>\"e\"</ETag><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>"
        "</ListBucketResult>";
    // Serves the same stuck page for up to 1000 listing requests, far more than the walks send.
    inject(qortest::fault("GET", "", "prefix", 200, "", stuck, 0, 1000));

    QorListDirInternalCall list(opts());
    list.setBucket(S("bkt"));
    list.setPath(S("dir/"));
    auto st = list.execute();
    EXPECT_NE(st->code, 0);
    EXPECT_NE(qor::text(st->message).find("does not move on"), std::string::npos) << st->toString();
    // Two listings: the first page, then the one sent with marker "dir/k1", whose answer names
    // that same marker.
    EXPECT_EQ(sent("GET", "prefix").size(), 2u);

    clearJournal();
    QorDeleteDirInternalCall del(opts());
    del.setBucket(S("bkt"));
    del.setPath(S("dir/"));
    st = del.execute();
    EXPECT_NE(st->code, 0);
    EXPECT_NE(qor::text(st->message).find("does not move on"), std::string::npos) << st->toString();
    // No delete of any kind was sent on the strength of the listing.
    EXPECT_TRUE(sent("POST").empty());
    EXPECT_TRUE(sent("DELETE").empty());
}

// A store that never answers: the status lookup stops at its first probe instead of sending the
// next form of the name to the same silent store.
TEST_F(QorWalkFaultTest, StatusLookupStopsAtTheFirstSilentProbe) {
    putAll({"s/f"});
    clearJournal();
    // A 300 ms time-out. Per the options rule, a time-out other than the default needs its own
    // host name, here "localhost".
    auto quick = options(1, 300, "localhost");
    // Delays requests by 1500 ms, well beyond the 300 ms time-out.
    inject(qortest::fault("", "", "", 0, "", "", 1500, 10));
    QorGetFileStatusInternalCall call(quick);
    // Retry pauses are skipped, so nothing but the store's silence adds time.
    call.getHttpClient()->setSleeper([](std::chrono::milliseconds) {});
    call.setBucket(S("bkt"));
    call.setPath(S("s/f"));
    auto st = call.execute();
    EXPECT_NE(st->code, 0);
    EXPECT_FALSE(st->storeAnswered()) << st->toString();
    // One probe was sent. The store journals a request once its delay is over, so wait until
    // a second probe, sent after the first one's time-out, would have been journaled too.
    std::this_thread::sleep_for(std::chrono::milliseconds(kestrun::testing::scaledMs(3000)));
    EXPECT_EQ(journal().size(), 1u);
}

}  // namespace
