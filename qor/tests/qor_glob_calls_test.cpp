// The delete-path and rename compose calls: plain paths, globs, the atomic rename's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/error_msg.h"
#include "qor/call/compose/qor_delete_path_call.h"
#include "qor/call/compose/qor_glob.h"
#include "qor/call/compose/qor_rename_call.h"
#include "qor/call/compose/qor_rename_lock.h"
#include "qor/call/qor_list_calls.h"
#include "qor/tests/qor_call_env.h"

using namespace qortest;

namespace {

// Adds helpers over the test server for seeding keys, listing a bucket and running a delete-path
// call.
class QorGlobEnv : public QorCallEnv {
  protected:
    // Built once per test and reused, so every call in a test shares the same options.
    std::shared_ptr<QorRequestOptions> opts() {
        if (!opts_) opts_ = options(1);
        return opts_;
    }
    void putAll(const std::vector<std::string>& keys) {
        // A key ending in '/' is written as an empty directory marker, and any other key gets the
        // body "x". The ASSERT returns only from this helper, so the test carries on after a
        // failed put.
        for (const auto& k : keys) ASSERT_FALSE(put(k, k.back() == '/' ? "" : "x").empty()) << k;
    }
    // Lists at most 1000 keys with an empty prefix and marker. The expectations below list the
    // keys in lexicographic order.
    std::vector<std::string> keys(const std::string& bucket = "bkt") {
        ListObjectsCall list(opts());
        list.getRequest()->setBucket(S(bucket));
        list.getRequest()->setPrefix(S(""));
        list.getRequest()->setMarker(S(""));
        list.getRequest()->setMaxKeys(1000);
        EXPECT_EQ(list.execute()->code, 0);
        std::vector<std::string> out;
        for (const auto& o : *list.getResponse()->getObjectList()) out.push_back(*o->getKey());
        return out;
    }
    // Recursive by default. The bucket is always "bkt".
    QorStatusPtr remove(const std::string& path, bool ignoreHidden, bool recursive = true) {
        QorDeletePathCall call(opts());
        call.getRequest()->setBucket(S("bkt"));
        call.getRequest()->setPath(S(path));
        call.getRequest()->setRecursive(recursive);
        call.getRequest()->setIgnoreHidden(ignoreHidden);
        return call.execute();
    }
    std::shared_ptr<QorRequestOptions> opts_;
};

// As these cases show, '*' stands for any run of characters, including none, and the pattern must
// match the whole name. '?' is not a wildcard, so "?" does not match "x".
TEST(QorGlobMatch, PerComponent) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    for (const auto& c : std::vector<Case>{{"*", "anything", true},
                                           {"pa*", "part-1", true},
                                           {"pa*", "xpart", false},
                                           {"*.txt", "a.txt", true},
                                           {"*.txt", "a.txt.gz", false},
                                           {"a*c", "abbbc", true},
                                           {"a*c", "ab", false},
                                           {"*a*", "bab", true},
                                           {"?", "x", false}}) {
        EXPECT_EQ(qor::globMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
}

class QorDeletePathCallTest : public QorGlobEnv {};

// With hidden entries ignored, names starting with '_' or '.' survive the glob, and g/sub/x goes
// with its directory. A leading '/' on the path is accepted.
TEST_F(QorDeletePathCallTest, GlobWithAndWithoutHiddenEntries) {
    const std::vector<std::string> start = {"g/", "g/file", "g/_hidden", "g/.dot", "g/sub/x"};
    putAll(start);
    ASSERT_EQ(remove("/g/*", true)->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"g/", "g/.dot", "g/_hidden"}));
    putAll(start);
    ASSERT_EQ(remove("g/*", false)->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"g/"}));
}

// "part*" takes part-1 and part-2 but not xpart, and "*.txt" leaves a.txt.gz. Afterwards a "p/"
// marker is listed, although it was never put.
TEST_F(QorDeletePathCallTest, PatternsMatchWholeNames) {
    putAll({"p/part-1", "p/part-2", "p/xpart", "p/a.txt", "p/a.txt.gz"});
    ASSERT_EQ(remove("p/part*", false)->code, 0);
    ASSERT_EQ(remove("p/*.txt", false)->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"p/", "p/a.txt.gz", "p/xpart"}));
}

// At the bucket root the glob is matched against the bare key, and no marker appears afterwards.
TEST_F(QorDeletePathCallTest, RootEntriesMatchByTheirKey) {
    putAll({"top1", "top2", "other"});
    ASSERT_EQ(remove("top*", false)->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"other"}));
}

// A wildcard in a directory component is refused outright with kSourceNotResolved, and nothing is
// deleted.
TEST_F(QorDeletePathCallTest, RefusedAndFailedResolutions) {
    putAll({"a1/b", "a2/b"});
    server_->controls().ClearJournal();
    auto st = remove("a*/b", false);
    EXPECT_EQ(st->code, ErrorCode::kSourceNotResolved);
    EXPECT_EQ(*st->message, "Failed to resolve path a*/b");
    EXPECT_EQ(keys(), (std::vector<std::string>{"a1/b", "a2/b"}));

    // A failed listing is reported as kSourceNotResolved, not as the server's 500, and again
    // nothing is removed.
    server_->controls().Inject(fault("GET", "", "prefix", 500, "InternalError"));
    st = remove("a1/*", false);
    EXPECT_EQ(st->code, ErrorCode::kSourceNotResolved);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a1/b", "a2/b"}));
}

// Both errors appear in the message, and the code may come from either failure. m/c is still
// deleted, and a "m/" marker is listed afterwards.
TEST_F(QorDeletePathCallTest, PartialFailuresAreAllReported) {
    putAll({"m/a", "m/b", "m/c"});
    server_->controls().Inject(fault("DELETE", "m/a", "", 500, "InternalError"));
    server_->controls().Inject(fault("DELETE", "m/b", "", 403, "AccessDenied"));
    auto st = remove("m/*", false);
    EXPECT_TRUE(st->code == 500 || st->code == 403) << st->toString();
    EXPECT_NE(st->message->find("InternalError"), std::string::npos) << *st->message;
    EXPECT_NE(st->message->find("AccessDenied"), std::string::npos) << *st->message;
    EXPECT_EQ(keys(), (std::vector<std::string>{"m/", "m/a", "m/b"}));
}

TEST_F(QorDeletePathCallTest, PlainPathsAndTheParentOfAGlob) {
    putAll({"d/", "d/f"});
    // A non-recursive delete of a non-empty directory is refused, and deleting the root is refused
    // even when recursive.
    EXPECT_EQ(remove("d", false, false)->code, ErrorCode::kDirectoryNotEmpty);
    EXPECT_EQ(remove("/", false, true)->code, ErrorCode::kDeleteNotAllowed);
    // A file as the glob's directory: nothing lies under it.
    EXPECT_EQ(remove("d/f/*", false)->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"d/", "d/f"}));
}

// Builds rename calls and fakes the global rename-lock reader for atomic renames.
class QorRenameCallTest : public QorGlobEnv {
  protected:
    void TearDown() override {
        // The reader lambda captures this fixture, so it must be cleared before the fixture is
        // destroyed and before the next test runs.
        setQorRenameLockReader(nullptr);
        QorGlobEnv::TearDown();
    }
    std::unique_ptr<QorRenamePathCall> call(const std::string& src, const std::string& dst,
                                            const std::string& dstBucket = "bkt") {
        auto c = std::make_unique<QorRenamePathCall>(opts());
        c->getRequest()->setSrcBucket(S("bkt"));
        c->getRequest()->setDstBucket(S(dstBucket));
        c->getRequest()->setSrcPath(S(src));
        c->getRequest()->setDstPath(S(dst));
        return c;
    }
    // A lock handle the reader recognises by address; the object is never read.
    std::shared_ptr<ClientGuardLock> lockFor(const QorRenameLockState& state) {
        // The aliasing constructor gives each lock a distinct live address that is owned by the
        // int holder.
        auto holder = std::make_shared<int>(0);
        auto lock = std::shared_ptr<ClientGuardLock>(
            holder, reinterpret_cast<ClientGuardLock*>(holder.get()));
        // The states are keyed by address. at() throws for a lock that was not made here.
        states_[lock.get()] = state;
        setQorRenameLockReader(
            [this](const std::shared_ptr<ClientGuardLock>& l) { return states_.at(l.get()); });
        return lock;
    }
    std::map<const ClientGuardLock*, QorRenameLockState> states_;
};

// Each match moves under the existing directory t/ with its subtree (y/z), and the emptied source
// is kept as the marker "s/".
TEST_F(QorRenameCallTest, GlobIntoAnExistingDirectory) {
    putAll({"s/x", "s/y/z", "t/"});
    auto c = call("s/*", "t");
    ASSERT_EQ(c->execute()->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"s/", "t/", "t/x", "t/y/z"}));
}

// Every match lands in the named bucket; nothing stays behind or appears in the source bucket.
TEST_F(QorRenameCallTest, GlobIntoAnotherBucket) {
    putAll({"s/x", "s/y/z"});
    ASSERT_FALSE(put("t/", "", "other").empty());
    auto c = call("s/*", "t", "other");
    auto st = c->execute();
    ASSERT_EQ(st->code, 0) << st->toString();
    EXPECT_EQ(keys(), (std::vector<std::string>{"s/"}));
    EXPECT_EQ(keys("other"), (std::vector<std::string>{"t/", "t/x", "t/y/z"}));
    // An empty destination bucket keeps the move inside the source bucket.
    putAll({"u/"});
    // The emptied directory "s" moves into the existing "u" as "u/s/".
    ASSERT_EQ(call("s", "u", "")->execute()->code, 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"u/", "u/s/"}));
}

// "n" does not exist, so the first match becomes the file "n" and the second hits
// kDstExistsAsFile. s/b stays where it was, and the response holds one entry.
TEST_F(QorRenameCallTest, GlobIntoAMissingName) {
    putAll({"s/a", "s/b"});
    auto taken = call("s/*", "n");
    auto st = taken->execute();
    EXPECT_EQ(st->code, ErrorCode::kDstExistsAsFile);
    EXPECT_EQ(taken->getResponse()->size(), 1u);
    EXPECT_EQ(keys(), (std::vector<std::string>{"n", "s/", "s/b"}));

    auto suffixed = call("s/*", "n");
    // With appendName, the clashing match is renamed to "n_" followed by an 8-character suffix, so
    // its key is as long as "n_12345678", which is 10 characters.
    suffixed->getRequest()->setAppendName(true);
    ASSERT_EQ(suffixed->execute()->code, 0);
    auto after = keys();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], "n");
    EXPECT_EQ(after[1].size(), std::string("n_12345678").size());
    EXPECT_EQ(after[1].rfind("n_", 0), 0u);
}

// The failing copy of b leaves s/b in place while a and c still move. The status carries the 500
// from that failure.
TEST_F(QorRenameCallTest, FailedMatchIsReportedAndTheOthersMove) {
    putAll({"s/a", "s/b", "s/c", "t/"});
    server_->controls().Inject(fault("PUT", "t/b", "", 500, "InternalError"));
    auto c = call("s/*", "t");
    auto st = c->execute();
    EXPECT_EQ(st->code, 500) << st->toString();
    EXPECT_EQ(keys(), (std::vector<std::string>{"s/", "s/b", "t/", "t/a", "t/c"}));
    EXPECT_EQ(c->getResponse()->size(), 1u);
}

// An atomic glob is refused before any request is sent, which is why the journal is empty. A
// directory is refused even with a held lock of type 2.
TEST_F(QorRenameCallTest, AtomicRenames) {
    putAll({"f", "dir/x", "d2/"});
    server_->controls().ClearJournal();
    auto glob = call("f*", "g");
    glob->getRequest()->setAtomic(true);
    EXPECT_EQ(glob->execute()->code, ErrorCode::kOperationNotSupportedByStore);
    EXPECT_TRUE(journal().empty());

    auto dir = call("dir", "g");
    dir->getRequest()->setAtomic(true);
    dir->getRequest()->setRenameLock(lockFor({true, 0, 2, nullptr}));
    EXPECT_EQ(dir->execute()->code, ErrorCode::kOperationNotSupportedByStore);

    struct Case {
        const char* name;
        QorRenameLockState lock;
        bool withLock;
        int code;
    };
    // In every case the bucket is left untouched. A lock held elsewhere maps to kFileExistsAsFile,
    // and any other lock error code passes through, such as 26000. A lock that is not held and
    // carries no code, or no lock at all, gives kInvalidArguments.
    for (const auto& c : std::vector<Case>{
             {"held elsewhere",
              {false, ErrorCode::kRenameLockHeld, 0, S("locked")},
              true,
              ErrorCode::kFileExistsAsFile},
             {"lock failure", {false, 26000, 1, S("failed init")}, true, 26000},
             {"not held, no code", {false, 0, 0, nullptr}, true, ErrorCode::kInvalidArguments},
             {"no lock", {}, false, ErrorCode::kInvalidArguments},
         }) {
        SCOPED_TRACE(c.name);
        auto r = call("f", "g");
        r->getRequest()->setAtomic(true);
        if (c.withLock) r->getRequest()->setRenameLock(lockFor(c.lock));
        auto st = r->execute();
        EXPECT_EQ(st->code, c.code);
        EXPECT_EQ(keys(), (std::vector<std::string>{"d2/", "dir/x", "f"}));
    }

    // The object store's own lock type makes the copy refuse to overwrite.
    for (int type : {2, 0}) {
        SCOPED_TRACE(type);
        server_->controls().ClearJournal();
        auto r = call(type == 2 ? "f" : "g", type == 2 ? "g" : "f");
        r->getRequest()->setAtomic(true);
        r->getRequest()->setRenameLock(lockFor({true, 0, type, nullptr}));
        ASSERT_EQ(r->execute()->code, 0);
        bool forbid = false;
        for (const auto& e : journal("PUT")) forbid |= e.Header("x-qor-forbid-overwrite") == "true";
        EXPECT_EQ(forbid, type == 2);
    }
}

// The suffix is '_' plus the requested number of lowercase hex digits, so 8 gives 9 characters.
// Two calls differ.
TEST_F(QorRenameCallTest, SuffixIsEightHexDigits) {
    auto s = QorRenamePathCall::generateUuid(8);
    ASSERT_EQ(s->size(), 9u);
    EXPECT_EQ((*s)[0], '_');
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef", 1), std::string::npos);
    EXPECT_NE(*s, *QorRenamePathCall::generateUuid(8));
}

}  // namespace
