// Large listings through the mount: entries reach the kernel with their attributes, so "ls -l"
// needs no request per entry; a listing read in pieces is one consistent snapshot; changes
// through the mount are seen at once and changes by other clients once the listing cache ends.
//
// The mount runs with the client's status cache off and a listing cache of one second, so that every status the daemon needs goes
// to the store and shows in its journal.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/time_scale.h"
#include "fuse/tests/qor_mount_fixture.h"

namespace fuse_qor_mount_listing_test {

using kestrun::fusetest::listDir;
using kestrun::fusetest::writeFile;

class FuseQorListing : public kestrun::fusetest::QorMountFixture {
  protected:
    static void SetUpTestSuite() { startSuite(",client_inode_size=0,client_dircache_timeout=1"); }

    static int storeRequests(const std::string& method, const std::string& keyPrefix) {
        int n = 0;
        for (const auto& e : server->controls().Journal()) {
            if (e.method == method && e.key.rfind(keyPrefix, 0) == 0) ++n;
        }
        return n;
    }
};

// name -> size of every entry but "." and "..", as lstat gives them.
std::map<std::string, off_t> longListing(const std::string& dir) {
    std::map<std::string, off_t> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        out[name] = lstat((dir + "/" + name).c_str(), &st) == 0 ? st.st_size : -1;
    }
    closedir(d);
    return out;
}

// Reads a directory through getdents64 with a small buffer, calling `between` after the first
// piece; every name in order, duplicates included.
std::vector<std::string> readInPieces(const std::string& dir, const std::function<void()>& between) {
    std::vector<std::string> names;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return names;
    char buf[1024];
    bool first = true;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            struct Dirent64 {
                ino64_t d_ino;
                off64_t d_off;
                unsigned short d_reclen;
                unsigned char d_type;
                char d_name[1];
            };
            auto* e = reinterpret_cast<Dirent64*>(buf + off);
            names.emplace_back(e->d_name);
            off += e->d_reclen;
        }
        if (first) {
            first = false;
            between();
        }
    }
    close(fd);
    return names;
}

TEST_F(FuseQorListing, LongListingNeedsNoRequestPerEntry) {
    const int kEntries = 2500;  // more than one store listing page
    const std::string prefix = "LongListingNeedsNoRequestPerEntry/";
    for (int i = 0; i < kEntries; ++i) {
        ASSERT_TRUE(storePut(prefix + "e" + std::to_string(i), std::string(i % 7, 'x')));
    }
    server->controls().ClearJournal();
    auto listing = longListing(p(""));
    ASSERT_EQ(listing.size(), static_cast<size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) {
        EXPECT_EQ(listing["e" + std::to_string(i)], i % 7) << i;
    }
    // The listing pages, and no status request for any listed entry.
    EXPECT_GE(storeRequests("GET", ""), 3);
    EXPECT_EQ(storeRequests("HEAD", prefix + "e"), 0);
}

TEST_F(FuseQorListing, ListingReadInPiecesIsOneSnapshot) {
    const std::string prefix = "ListingReadInPiecesIsOneSnapshot/";
    std::set<std::string> before;
    for (int i = 0; i < 400; ++i) {
        std::string name = "n" + std::to_string(1000 + i);
        ASSERT_TRUE(storePut(prefix + name, "v"));
        before.insert(name);
    }
    listDir(p(""));  // the listing is cached; the later reads start from it
    // Changes by another client while the directory is read piece by piece: they are not mixed
    // into the listing under way.
    auto names = readInPieces(p(""), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kestrun::testing::scaledMs(1500)));
        storePut(prefix + "a-new-first-entry", "v");
        server->store().Delete("demo", prefix + "n1399");
    });
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "an entry was listed twice";
    unique.erase(".");
    unique.erase("..");
    EXPECT_EQ(unique, before);
    // Read again from the start: the listing is made again and shows both changes.
    std::set<std::string> after = before;
    after.erase("n1399");
    after.insert("a-new-first-entry");
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(kestrun::testing::scaledMs(10000));
    std::set<std::string> seen;
    do {
        seen = listDir(p(""));
        seen.erase(".");
        seen.erase("..");
        if (seen == after) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(seen, after);
}

TEST_F(FuseQorListing, ChangesThroughTheMountShowAtOnce) {
    ASSERT_TRUE(writeFile(p("a"), "12345"));
    auto listing = longListing(p(""));
    EXPECT_EQ(listing, (std::map<std::string, off_t>{{"a", 5}}));
    ASSERT_TRUE(writeFile(p("a"), "1234567"));
    ASSERT_TRUE(writeFile(p("b"), ""));
    listing = longListing(p(""));
    EXPECT_EQ(listing, (std::map<std::string, off_t>{{"a", 7}, {"b", 0}}));
    ASSERT_EQ(unlink(p("a").c_str()), 0);
    ASSERT_EQ(rename(p("b").c_str(), p("c").c_str()), 0);
    listing = longListing(p(""));
    EXPECT_EQ(listing, (std::map<std::string, off_t>{{"c", 0}}));
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A large listing's memory comes back once its cache entry expired and the housekeeping ran.
TEST_F(FuseQorListing, MemoryOfALargeListingComesBack) {
    const std::string prefix = "MemoryOfALargeListingComesBack/";
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(storePut(prefix + "m" + std::to_string(i), ""));
    }
    const long before = residentKiB(mount->pid());
    ASSERT_GT(before, 0);
    ASSERT_EQ(longListing(p("")).size(), 20000u);
    const long peak = residentKiB(mount->pid());
    ASSERT_GT(peak - before, 8 * 1024) << "the listing should have taken memory";
    // The housekeeping runs every 10 s; the listing expires after one.
    long now = peak;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(kestrun::testing::scaledMs(30000));
    while (std::chrono::steady_clock::now() < deadline) {
        now = residentKiB(mount->pid());
        if (now - before < (peak - before) / 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_LT(now - before, (peak - before) / 2)
        << "before " << before << " KiB, peak " << peak << " KiB, now " << now << " KiB";
}

}  // namespace fuse_qor_mount_listing_test
