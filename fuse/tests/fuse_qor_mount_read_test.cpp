// The read route of the mount over the local Qor store: whole-file reads of several request sizes
// across the reader's 1 MiB chunks and the store reader's 8 MiB blocklets, compared with cmp;
// several readers of one file at once; readers of a file that is being rewritten.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/time_scale.h"
#include "fuse/tests/qor_mount_fixture.h"

namespace qor_mount_read_test {

using kestrun::fusetest::pattern;
using kestrun::fusetest::readFile;
using kestrun::fusetest::writeFile;

using FuseQorMountRead = kestrun::fusetest::QorMountFixture;

constexpr size_t kMiB = size_t{1} << 20;

// Reads the whole file through one descriptor with requests of `chunk` bytes (O_DIRECT when
// asked, which hands each request to the daemon as it is); the bytes, or a note of the failure.
std::string readWhole(const std::string& path, size_t chunk, bool direct) {
    int fd = open(path.c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
    if (fd < 0) return "<open failed: " + std::string(strerror(errno)) + ">";
    // The kernel's cached pages of the file go, so that the reads reach the daemon.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    void* raw = nullptr;
    if (posix_memalign(&raw, 4096, chunk) != 0) {
        close(fd);
        return "<no memory>";
    }
    std::string out;
    ssize_t n;
    while ((n = read(fd, raw, chunk)) > 0) out.append(static_cast<char*>(raw), n);
    const int readErrno = n < 0 ? errno : 0;
    free(raw);
    close(fd);
    if (readErrno != 0) return "<read failed: " + std::string(strerror(readErrno)) + ">";
    return out;
}

// Runs cmp on the two files; its exit status (0: the same bytes).
int cmpFiles(const std::string& a, const std::string& b) {
    const std::string command = "cmp -s '" + a + "' '" + b + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FuseQorMountRead, WholeFileReadsOfEverySizeMatchAcrossChunkAndBlockletEdges) {
    // Two 8 MiB blocklets and a short third, put by another client of the store, so that the
    // mount reads what the store holds; and one file written through the mount.
    const std::string data = pattern(16 * kMiB + 12345, 44);
    ASSERT_TRUE(storePut("FuseQorMountReadSeed/stored", data));
    const std::string stored = bucket() + "/FuseQorMountReadSeed/stored";
    const std::string written = p("written");
    ASSERT_TRUE(writeFile(written, data));
    const std::string local =
        std::filesystem::temp_directory_path() / ("kestrun-read-" + std::to_string(getpid()));
    {
        int fd = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }
    for (const std::string& file : {stored, written}) {
        SCOPED_TRACE(file);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
        EXPECT_EQ(cmpFiles(local, file), 0);
        const struct {
            size_t chunk;
            bool direct;
        } shapes[] = {{4096, false},    {131072, false},        {kMiB, false},
                      {1000003, false}, {8 * kMiB, false},      {kMiB, true},
                      {3 * kMiB, true}, {8 * kMiB + 4096, true}};
        for (const auto& shape : shapes) {
            const std::string got = readWhole(file, shape.chunk, shape.direct);
            EXPECT_EQ(got.size(), data.size())
                << shape.chunk << (shape.direct ? " direct " : " ") << got.substr(0, 60);
            EXPECT_TRUE(got == data) << shape.chunk << (shape.direct ? " direct" : "");
        }
    }
    std::filesystem::remove(local);
}

TEST_F(FuseQorMountRead, ParallelReadersOfOneFileGetTheirBytes) {
    const std::string data = pattern(12 * kMiB + 777, 45);
    const std::string file = p("shared");
    ASSERT_TRUE(writeFile(file, data));
    // Readers with handles of their own, each going through the file with its own request size,
    // and readers sharing one handle, each taking its own ranges of it.
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    const size_t sizes[] = {kMiB, 131072, 1000003, 4 * kMiB};
    for (size_t size : sizes) {
        readers.emplace_back([&, size] {
            for (int pass = 0; pass < 2; ++pass) {
                if (readWhole(file, size, pass == 1) != data) ++failures;
            }
        });
    }
    int shared = open(file.c_str(), O_RDONLY);
    ASSERT_GE(shared, 0);
    const int kSharers = 4;
    const size_t kRange = kMiB + 4097;  // crosses the chunks differently on every range
    for (int r = 0; r < kSharers; ++r) {
        readers.emplace_back([&, r] {
            std::string buf(kRange, '\0');
            for (size_t at = r * kRange; at < data.size(); at += kSharers * kRange) {
                const size_t want = std::min(kRange, data.size() - at);
                size_t done = 0;
                while (done < want) {
                    ssize_t n = pread(shared, buf.data() + done, want - done, at + done);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
                if (done != want || buf.compare(0, want, data, at, want) != 0) ++failures;
            }
        });
    }
    for (auto& t : readers) t.join();
    close(shared);
    EXPECT_EQ(failures.load(), 0);
}

// A file rewritten through the mount while others read it. Until the commit the store holds the
// old content, which a reader opened meanwhile reads, while the file's size is what the writer has
// reached: every read succeeds, and the bytes of every page that one request copied are the old
// ones or the new ones. Once the writer's close has
// returned, every new open reads the new content whole, at its size.
TEST_F(FuseQorMountRead, ReadersOfAFileBeingRewrittenSeeOldOrNewBytes) {
    const std::string first = pattern(3 * kMiB + 11, 46);
    const std::string second = pattern(5 * kMiB + 99, 47);
    const std::string file = p("rewritten");
    ASSERT_TRUE(writeFile(file, first));
    ASSERT_TRUE(readFile(file) == first);
    const size_t kRequest = 1000003;
    // The writer stops half-way, below the old content's length: the smallest size the file
    // shows during the test. A page across it may keep the kernel's fill past that size while
    // the size grows again (the written bytes are not readable before the commit).
    const size_t half = second.size() / 2;
    const size_t shortest = half / 4096 * 4096;
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::vector<std::string> bad;
    std::mutex badMutex;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            do {
                const std::string got = readWhole(file, kRequest, false);
                ++reads;
                if (got.rfind("<", 0) == 0) {
                    std::lock_guard<std::mutex> lock(badMutex);
                    bad.push_back(got);
                    continue;
                }
                // Each page that one request copied comes from one content; the next request
                // may find the kernel's pages dropped by the commit.
                const size_t checked = std::min(got.size(), shortest);
                for (size_t at = 0, n = 0; at < checked; at += n) {
                    n = std::min({4096 - at % 4096, kRequest - at % kRequest, checked - at});
                    const bool old = got.compare(at, n, first, at, n) == 0;
                    const bool fresh =
                        at + n <= second.size() && got.compare(at, n, second, at, n) == 0;
                    if (!old && !fresh) {
                        std::lock_guard<std::mutex> lock(badMutex);
                        size_t zeros = 0;
                        while (zeros < got.size() && got[zeros] == 0) ++zeros;
                        bad.push_back(std::to_string(got.size()) + " bytes, page at " +
                                      std::to_string(at) + ", leading zero bytes " +
                                      std::to_string(zeros));
                        break;
                    }
                }
            } while (writing.load());
        });
    }
    // The writer stops half-way until the readers have read the file being written a few times
    // (bounded, so that a stuck reader fails the test rather than hang it).
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
    bool wrote = fd >= 0;
    wrote = wrote && write(fd, second.data(), half) == static_cast<ssize_t>(half);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kestrun::testing::scaledMs(20000));
    const int readsBefore = reads.load();
    while (reads.load() < readsBefore + 6 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int readsDuringWrite = reads.load() - readsBefore;
    wrote = wrote && write(fd, second.data() + half, second.size() - half) ==
                         static_cast<ssize_t>(second.size() - half);
    wrote = fd >= 0 && close(fd) == 0 && wrote;
    writing = false;
    for (auto& t : readers) t.join();
    ASSERT_TRUE(wrote) << strerror(errno);
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads, first: " << bad.front();
    EXPECT_GE(readsDuringWrite, 6);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), second.size());
    EXPECT_TRUE(readWhole(file, kMiB, false) == second);
    EXPECT_TRUE(readWhole(file, kMiB, true) == second);
    EXPECT_TRUE(storeObject("ReadersOfAFileBeingRewrittenSeeOldOrNewBytes/rewritten") == second);
}

}  // namespace qor_mount_read_test
