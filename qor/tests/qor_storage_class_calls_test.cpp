// Archive, unarchive and restore of a directory against the local store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qor/call/compose/qor_storage_class_dir_calls.h"
#include "qor/call/qor_list_calls.h"
#include "qor/tests/qor_call_env.h"

using namespace qortest;

namespace {

// Adds helpers over QorCallEnv that seed objects of a given storage class, restore them, read a
// class back through HEAD and compare result lists without regard to order.
class QorStorageClassEnv : public QorCallEnv {
  protected:
    // The options are created once per test with options(1) and reused by every call in it.
    std::shared_ptr<QorRequestOptions> opts() {
        if (!opts_) opts_ = options(1);
        return opts_;
    }
    void putClass(const std::string& key, const std::string& cls) {
        PutObjectCall call(opts());
        call.getRequest()->setBucket(S("bkt"));
        call.getRequest()->setObject(S(key));
        // Keys ending in "/" are directory markers with an empty body, and every other key gets a
        // small body.
        call.getRequest()->setBody(S(key.back() == '/' ? "" : "data"));
        // An empty class name sends no storage class at all.
        if (!cls.empty()) call.getRequest()->setStorageClass(S(cls));
        ASSERT_EQ(call.execute()->code, 0) << key;
    }
    void restore(const std::string& key) {
        RestoreObjectCall call(opts());
        call.getRequest()->setBucket(S("bkt"));
        call.getRequest()->setObject(S(key));
        ASSERT_EQ(call.execute()->code, 0) << key;
    }
    std::string classOf(const std::string& key) {
        HeadObjectCall head(opts());
        head.getRequest()->setBucket(S("bkt"));
        head.getRequest()->setObject(S(key));
        EXPECT_EQ(head.execute()->code, 0) << key;
        return qor::text(head.getResponse()->getStorageClass());
    }
    // Copies and sorts the strings, so assertions do not depend on the order in which the call
    // returned them.
    static std::vector<std::string> sorted(const StringPtrListPtr& list) {
        std::vector<std::string> out;
        for (const auto& s : *list) out.push_back(*s);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Standard, IA, Archive (not restored), Archive (restored), ColdArchive, a marker.
    void fill() {
        putClass("d/", "");
        putClass("d/std", "Standard");
        putClass("d/ia", "IA");
        putClass("d/ar", "Archive");
        putClass("d/arr", "Archive");
        restore("d/arr");
        putClass("d/cold", "ColdArchive");
    }
    std::shared_ptr<QorRequestOptions> opts_;
};

class QorArchiveTest : public QorStorageClassEnv {};

TEST_F(QorArchiveTest, ArchiveClassification) {
    fill();
    QorArchiveDirCall call(opts());
    auto path = S("d");
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setPath(path);
    call.getRequest()->setStorageClass(S("ColdArchive"));
    ASSERT_EQ(call.execute()->code, 0);
    EXPECT_EQ(*path, "d/");  // the caller's path string gained its slash
    // Archiving to ColdArchive moves Standard, IA and the restored Archive object. The unrestored
    // Archive object and the one already in ColdArchive are skipped, and the d/ marker appears in
    // neither list.
    EXPECT_EQ(sorted(call.getResponse()->getArchiveResultList()),
              (std::vector<std::string>{"d/arr", "d/ia", "d/std"}));
    EXPECT_EQ(sorted(call.getResponse()->getSkipResultList()),
              (std::vector<std::string>{"d/ar", "d/cold"}));
    EXPECT_EQ(classOf("d/std"), "ColdArchive");
    EXPECT_EQ(classOf("d/ar"), "Archive");
}

TEST_F(QorArchiveTest, UnarchiveClassificationAndNoOpTargets) {
    fill();
    QorUnarchiveDirCall call(opts());
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setPath(S("d/"));
    call.getRequest()->setStorageClass(S("IA"));
    ASSERT_EQ(call.execute()->code, 0);
    // Unarchiving to IA moves only the restored Archive object. The unrestored Archive,
    // ColdArchive, IA and Standard objects are all skipped.
    EXPECT_EQ(sorted(call.getResponse()->getUnarchiveResultList()),
              (std::vector<std::string>{"d/arr"}));
    EXPECT_EQ(sorted(call.getResponse()->getSkipResultList()),
              (std::vector<std::string>{"d/ar", "d/cold", "d/ia", "d/std"}));
    EXPECT_EQ(classOf("d/arr"), "IA");

    // A target of the lowest level (or an unknown name) archives nothing.
    for (const char* target : {"Standard", "archive", ""}) {
        SCOPED_TRACE(target);
        server_->controls().ClearJournal();
        QorArchiveDirCall none(opts());
        none.getRequest()->setBucket(S("bkt"));
        none.getRequest()->setPath(S("d"));
        none.getRequest()->setStorageClass(S(target));
        ASSERT_EQ(none.execute()->code, 0);
        EXPECT_TRUE(none.getResponse()->getArchiveResultList()->empty());
        // Five objects, the marker excluded, are skipped, and no PUT reaches the store, so nothing
        // is copied.
        EXPECT_EQ(none.getResponse()->getSkipResultList()->size(), 5u);
        EXPECT_TRUE(journal("PUT").empty());
    }
}

TEST_F(QorArchiveTest, FailedCopiesDoNotStopTheOthers) {
    fill();
    // The injected fault makes the PUT for d/ia answer 500.
    server_->controls().Inject(fault("PUT", "d/ia", "", 500, "InternalError"));
    QorArchiveDirCall call(opts());
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setPath(S("d"));
    call.getRequest()->setStorageClass(S("Archive"));
    auto st = call.execute();
    // The call reports that failure's status, yet the other copies still complete: d/std is
    // archived while d/ia keeps IA.
    EXPECT_EQ(st->code, 500);
    EXPECT_EQ(classOf("d/std"), "Archive");
    EXPECT_EQ(classOf("d/ia"), "IA");
}

class QorRestoreDirTest : public QorStorageClassEnv {
  protected:
    void Configure(kestrun::testing::QorStoreServerOptions& o) override {
        o.restore_delay_ms = 600000;  // restores stay in progress
    }
};

TEST_F(QorRestoreDirTest, Classification) {
    putClass("r/", "");
    putClass("r/std", "Standard");
    putClass("r/ia", "IA");
    putClass("r/ar", "Archive");
    putClass("r/cold", "ColdArchive");
    putClass("r/busy", "Archive");
    restore("r/busy");
    // Clearing the journal leaves only the directory call's own POST requests to count.
    server_->controls().ClearJournal();
    QorRestoreDirCall call(opts());
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setPath(S("r"));
    ASSERT_EQ(call.execute()->code, 0);
    // Only the unrestored Archive and ColdArchive objects are restored, one POST each. The object
    // whose restore is in progress, the IA object and the Standard object are skipped, and the r/
    // marker is in neither list.
    EXPECT_EQ(sorted(call.getResponse()->getRestoreResultList()),
              (std::vector<std::string>{"r/ar", "r/cold"}));
    EXPECT_EQ(sorted(call.getResponse()->getSkipResultList()),
              (std::vector<std::string>{"r/busy", "r/ia", "r/std"}));
    EXPECT_EQ(journal("POST").size(), 2u);

    // Listing failure: nothing is requested.
    server_->controls().ClearJournal();
    // Failing the listing GET that carries the prefix parameter makes the call return 500 before
    // any restore request is sent.
    server_->controls().Inject(fault("GET", "", "prefix", 500, "InternalError"));
    QorRestoreDirCall failing(opts());
    failing.getRequest()->setBucket(S("bkt"));
    failing.getRequest()->setPath(S("r"));
    EXPECT_EQ(failing.execute()->code, 500);
    EXPECT_TRUE(journal("POST").empty());
}

}  // namespace
