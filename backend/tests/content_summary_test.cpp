// The parallel content-summary walk over a scripted listing: paging, nesting, the directory
// listed as its own child, a vanished subdirectory and a refused one.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/content_summary_task.h"
#include "common/inode_info.h"
#include "qor/qor_status.h"

namespace {

using kestrun::protocol::type::FileletType;

// One scripted listing entry. The name is the full URL, as a listing hands it out.
struct Entry {
    std::string name;
    bool dir;
    int64_t size;
};

// Directories by URL; each listing hands out at most `batch` entries per page, the marker being
// the index of the next entry. A directory with a failure code fails its listing.
class ScriptedBackend {
  public:
    // Listings and failure codes, both keyed by the exact path the task asks for; listing a path
    // that is in neither map throws from dirs.at.
    std::map<std::string, std::vector<Entry>> dirs;
    std::map<std::string, int32_t> failures;
    // Every listing call as "path@marker", in arrival order.
    std::vector<std::string> calls;
    // Guards calls against concurrent listings. It is held through a shared_ptr because a
    // std::mutex can be neither copied nor moved, while tree() returns the backend by value.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

    // Serves entries from the marker's index up to batch more, then sets hasNext and the next
    // index as marker. With 6 entries and batch 2: "" gives entries 0–1 and marker "2", "2" gives
    // 2–3 and "4", and "4" gives 4–5 with hasNext false and an empty marker.
    std::shared_ptr<QorStatus> listPage(const StringPtr& path, bool recursive,
                                        const QorOpContextPtr&, int32_t batch,
                                        const StringPtr& marker,
                                        std::shared_ptr<FileletStatusProtoList>& out,
                                        ListPage* page) {
        // The task must descend by itself, one directory listing at a time.
        EXPECT_FALSE(recursive);
        {
            std::lock_guard<std::mutex> lock(*mutex);
            calls.push_back(*path + "@" + *marker);
        }
        auto status = std::make_shared<QorStatus>();
        auto failure = failures.find(*path);
        if (failure != failures.end()) {
            status->code = failure->second;
            status->message = S("listing refused");
            return status;
        }
        const auto& entries = dirs.at(*path);
        size_t start = marker->empty() ? 0 : std::stoul(*marker);
        size_t end = std::min(entries.size(), start + static_cast<size_t>(batch));
        for (size_t i = start; i < end; ++i) {
            InodeInfo info;
            info.fileName = S(entries[i].name);
            info.type =
                static_cast<int32_t>(entries[i].dir ? FileletType::Directory : FileletType::File);
            info.size = entries[i].size;
            out->push_back(info.toFileletStatusProto());
        }
        page->hasNext = end < entries.size();
        page->nextMarker = S(page->hasNext ? std::to_string(end) : "");
        return status;
    }
};

using Task = ContentSummaryTask<ScriptedBackend, &ScriptedBackend::listPage>;

struct Outcome {
    int64_t size, files, dirs;
    std::shared_ptr<QorStatus> status;
};

// Walks root with a fresh summary and failure list, then drains the failures into one status,
// which has code 0 when there are none.
Outcome walk(ScriptedBackend& backend, const std::string& root, int batch) {
    auto summary = std::make_shared<InodeInfoSummary>();
    auto errors = std::make_shared<SummaryFailures>();
    summary->dirCount.fetch_add(1);  // the walked directory, counted by its creator
    Task task(&backend, summary, S(root), S(""), batch, nullptr, errors, "TestTask", 99);
    task.execute();
    return {summary->fileSize.load(), summary->fileCount.load(), summary->dirCount.load(),
            drainSummaryFailures<QorStatus>(*errors)};
}

// The root lists itself first, and "s2" without a slash is a directory whose listing holds a file
// of the same name.
ScriptedBackend tree() {
    ScriptedBackend b;
    b.dirs["qor://b/d/"] = {{"qor://b/d/", true, 0},  // the directory itself
                            {"qor://b/d/f1", false, 10}, {"qor://b/d/s1/", true, 0},
                            {"qor://b/d/f2", false, 20}, {"qor://b/d/s2", true, 0},
                            {"qor://b/d/f3", false, 30}};
    b.dirs["qor://b/d/s1/"] = {{"qor://b/d/s1/g", false, 5}, {"qor://b/d/s1/deep/", true, 0}};
    b.dirs["qor://b/d/s1/deep/"] = {};
    b.dirs["qor://b/d/s2"] = {{"qor://b/d/s2", false, 7}};  // a file named like the directory
    return b;
}

// Files f1, f2, f3, g and the file s2 make 5 with size 72. The root's entry for itself adds no
// fifth directory, and the counts do not depend on page size.
TEST(ContentSummaryTest, CountsTheTreeAtAnyPageSize) {
    for (int batch : {1, 2, 1000}) {
        SCOPED_TRACE(batch);
        ScriptedBackend b = tree();
        Outcome o = walk(b, "qor://b/d/", batch);
        EXPECT_EQ(o.status->code, 0);
        EXPECT_EQ(o.files, 5);
        EXPECT_EQ(o.size, 10 + 20 + 30 + 5 + 7);
        EXPECT_EQ(o.dirs, 4);  // d, s1, s2, deep
    }
}

// With batch 2 the root's 6 entries take three pages, at markers "", "2" and "4"; the prefix test
// keeps only calls for the root.
TEST(ContentSummaryTest, PagesFollowTheMarker) {
    ScriptedBackend b = tree();
    walk(b, "qor://b/d/", 2);
    std::vector<std::string> rootCalls;
    for (const auto& c : b.calls) {
        if (c.rfind("qor://b/d/@", 0) == 0) rootCalls.push_back(c);
    }
    EXPECT_EQ(rootCalls, (std::vector<std::string>{"qor://b/d/@", "qor://b/d/@2", "qor://b/d/@4"}));
}

// An empty listing leaves only the directory that walk counted itself.
TEST(ContentSummaryTest, EmptyDirectory) {
    ScriptedBackend b;
    b.dirs["qor://b/e"] = {};
    Outcome o = walk(b, "qor://b/e", 10);
    EXPECT_EQ(o.status->code, 0);
    EXPECT_EQ(o.dirs, 1);
    EXPECT_EQ(o.files, 0);
}

// For 25002 and 404 the failed s1 adds nothing of its own. The directories are d, s1 and s2, since
// deep is never reached, and g is missing from the files.
TEST(ContentSummaryTest, VanishedSubdirectoryIsPassedOverRefusedOneFails) {
    for (int32_t code : {25002, 404}) {
        ScriptedBackend b = tree();
        b.failures["qor://b/d/s1/"] = code;
        Outcome o = walk(b, "qor://b/d/", 1000);
        EXPECT_EQ(o.status->code, 0) << code;
        EXPECT_EQ(o.dirs, 3);  // s1 is counted by its parent, its contents are not
        EXPECT_EQ(o.files, 4);
    }
    // A 403 on s1 fails the walk, and " on " plus the path is appended to the backend's message.
    ScriptedBackend b = tree();
    b.failures["qor://b/d/s1/"] = 403;
    Outcome o = walk(b, "qor://b/d/", 1000);
    EXPECT_EQ(o.status->code, 403);
    ASSERT_TRUE(o.status->message);
    EXPECT_EQ(*o.status->message, "listing refused on qor://b/d/s1/");
    EXPECT_EQ(o.files, 4);  // what was counted elsewhere stays
}

// The failing path carries user info, which must not reach the message.
TEST(ContentSummaryTest, FailureMessagesHideUserInfo) {
    ScriptedBackend b;
    b.failures["qor://AK:SK@b/x/"] = 403;
    Outcome o = walk(b, "qor://AK:SK@b/x/", 10);
    ASSERT_TRUE(o.status->message);
    EXPECT_EQ(o.status->message->find("SK"), std::string::npos) << *o.status->message;
}

}  // namespace
