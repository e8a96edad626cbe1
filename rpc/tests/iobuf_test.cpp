/*
 * Checks IOBuf contents against std::string copies built with Pattern while the buffer is appended
 * in uneven pieces across block edges, copied, moved, cut from both ends, read contiguously
 * through fetch, backed by user memory with a deleter, and filled on several threads. A fixture
 * with an unlinked temporary file checks that IOBuf writes to a descriptor, and IOPortal reads
 * from one, both at the current position and at a given offset. Any byte misplaced at a block
 * boundary shows as a string mismatch.
 */
#include "rpc/iobuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace rpc {
namespace {

// Produces deterministic letters, and the seed shifts the start. For n=3 and seed 0, i*7 gives 0,
// 7 and 14, so the result is "aho". Different seeds make neighbouring pieces differ, so a
// reordering shows up.
std::string Pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

TEST(IOBufTest, AppendCopyOutAndCutAcrossBlocks) {
    // Sizes around the block size exercise appends that span several blocks.
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{100}, IOBuf::kDefaultBlockSize - 1, IOBuf::kDefaultBlockSize,
          IOBuf::kDefaultBlockSize * 3 + 5, size_t{3 * 1024 * 1024 + 17}}) {
        SCOPED_TRACE(n);
        std::string src = Pattern(n);
        IOBuf buf;
        // Append in uneven pieces.
        size_t pos = 0, step = 1;
        while (pos < n) {
            size_t k = std::min(step, n - pos);
            buf.append(src.data() + pos, k);
            pos += k;
            step = step * 3 + 1;
        }
        ASSERT_EQ(buf.size(), n);
        EXPECT_EQ(buf.to_string(), src);
        EXPECT_TRUE(buf.equals(src));

        std::string mid;
        size_t off = n / 3;
        // The count is clipped at the end. For n=100 and off=33, min(1000, 67) gives 67, and
        // substr clips the same way.
        EXPECT_EQ(buf.copy_to(&mid, 1000, off), std::min<size_t>(1000, n - off));
        EXPECT_EQ(mid, src.substr(off, 1000));

        IOBuf front;
        EXPECT_EQ(buf.cutn(&front, off), off);
        EXPECT_EQ(front.to_string(), src.substr(0, off));
        EXPECT_EQ(buf.to_string(), src.substr(off));

        size_t back = (n - off) / 2;
        // For n=100, off=33 leaves 67 bytes, back is 33, and 34 bytes remain. For n=0 every count
        // is zero.
        EXPECT_EQ(buf.pop_back(back), back);
        EXPECT_EQ(buf.to_string(), src.substr(off, n - off - back));
    }
}

TEST(IOBufTest, CopiesShareBlocksAndStayIndependent) {
    IOBuf a;
    a.append(std::string("hello "));
    // Appending to either copy afterwards must not show up in the other.
    IOBuf b = a;  // shares the block
    a.append(std::string("world"));
    b.append(std::string("there"));
    EXPECT_EQ(a.to_string(), "hello world");
    EXPECT_EQ(b.to_string(), "hello there");

    IOBuf c;
    c.append(a);
    c.append(b);
    EXPECT_EQ(c.to_string(), "hello worldhello there");
    a.clear();
    EXPECT_EQ(c.to_string(), "hello worldhello there");

    c.append(c);  // appending a buffer to itself doubles it
    EXPECT_EQ(c.to_string(), "hello worldhello therehello worldhello there");
}

TEST(IOBufTest, MoveAppendLeavesSourceEmpty) {
    IOBuf a("abc"), b("def");
    a.append(std::move(b));
    EXPECT_EQ(a.to_string(), "abcdef");
    EXPECT_TRUE(b.empty());
    // A moved-from buffer keeps no blocks, not just zero bytes.
    EXPECT_EQ(b.backing_block_num(), 0u);
    IOBuf c(std::move(a));
    EXPECT_EQ(c.to_string(), "abcdef");
    EXPECT_TRUE(a.empty());
}

TEST(IOBufTest, CutsBeyondTheEndStopAtTheEnd) {
    IOBuf a("0123456789");
    std::string out;
    EXPECT_EQ(a.copy_to(&out, 5, 8), 2u);
    EXPECT_EQ(out, "89");
    // out held "89" before this call; expecting "" shows that copy_to replaces what out held
    // rather than appending to it.
    EXPECT_EQ(a.copy_to(&out, 5, 10), 0u);
    EXPECT_EQ(out, "");
    char raw[4];
    EXPECT_EQ(a.cutn(raw, 4), 4u);
    EXPECT_EQ(std::string(raw, 4), "0123");
    IOBuf tail;
    EXPECT_EQ(a.cut_back(&tail, 3), 3u);
    EXPECT_EQ(tail.to_string(), "789");
    EXPECT_EQ(a.to_string(), "456");
    EXPECT_EQ(a.pop_front(100), 3u);
    EXPECT_TRUE(a.empty());
    // On an empty buffer every cut and pop returns 0 without failing.
    EXPECT_EQ(a.pop_back(1), 0u);
    IOBuf none;
    EXPECT_EQ(a.cutn(&none, 1), 0u);
}

TEST(IOBufTest, FetchIsContiguousAcrossBlocks) {
    IOBuf a("ab");
    IOBuf b("cdef");
    IOBuf c;
    // The nine bytes come from a's block, b's block and a user block, so fetch must join pieces
    // from three blocks.
    c.append_user_data(new char[3]{'x', 'y', 'z'}, 3,
                       [](void* p) { delete[] static_cast<char*>(p); });
    a.append(b);
    a.append(c);
    char aux[16];
    // aux is scratch space that fetch may copy into when the bytes span blocks. Asking for 10 of
    // the 9 bytes returns nullptr.
    const void* p = a.fetch(aux, 9);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(p), 9), "abcdefxyz");
    EXPECT_EQ(a.fetch(aux, 10), nullptr);
}

TEST(IOBufTest, UserDataDeleterRunsOnceAfterLastReference) {
    static std::atomic<int> deleted{0};
    deleted = 0;
    char* data = static_cast<char*>(std::malloc(8));
    std::memcpy(data, "userdata", 8);
    {
        IOBuf a;
        a.append_user_data(data, 8, [](void* p) {
            std::free(p);
            ++deleted;
        });
        IOBuf b;
        // Takes 4 bytes starting at offset 2 of the 8 user bytes.
        a.append_to(&b, 4, 2);
        EXPECT_EQ(b.to_string(), "erda");
        a.clear();
        // b still references the user block, so the deleter must wait until b is destroyed at the
        // end of the scope.
        EXPECT_EQ(deleted.load(), 0);
        b.append("!");  // must not write into the user block
        EXPECT_EQ(b.to_string(), "erda!");
    }
    EXPECT_EQ(deleted.load(), 1);
}

TEST(IOBufTest, BuffersFilledOnManyThreadsStayIntact) {
    // Small appends of different threads share per-thread blocks; a buffer handed to another
    // thread must keep its bytes while the writer goes on.
    std::vector<IOBuf> bufs(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&bufs, t] {
            IOBuf shared;
            for (int i = 0; i < 2000; ++i) {
                IOBuf piece;
                piece.append(Pattern(17, t + i));
                shared.append(piece);
            }
            bufs[t] = shared;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        std::string expect;
        // Each thread's 2000 pieces of 17 bytes make 34000 bytes, seeded t+i in order.
        for (int i = 0; i < 2000; ++i) expect += Pattern(17, t + i);
        EXPECT_EQ(bufs[t].to_string(), expect);
    }
}

class PortalFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp followed by unlink leaves the file reachable only through fd_, and it disappears
        // when TearDown closes it.
        char tmpl[] = "/tmp/iobuf_test_XXXXXX";
        fd_ = mkstemp(tmpl);
        ASSERT_GE(fd_, 0);
        unlink(tmpl);
    }
    void TearDown() override { close(fd_); }
    int fd_ = -1;
};

TEST_F(PortalFileTest, ReadAndPreadAppendWhatTheFileHolds) {
    std::string content = Pattern(300000, 3);
    IOBuf out(content);
    // The first piece positionally, the rest at the descriptor's position after it.
    IOBuf first;
    out.cutn(&first, 1000);
    ASSERT_EQ(first.pcut_into_file_descriptor(fd_, 0), 1000);
    // Sets the descriptor's position after the first 1000 bytes, whatever the positional write did
    // to it, so that the next writes continue from there.
    ASSERT_EQ(lseek(fd_, 1000, SEEK_SET), 1000);
    while (!out.empty()) ASSERT_GT(out.cut_into_file_descriptor(fd_), 0);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);

    IOPortal portal;
    portal.append("head:");
    ssize_t n = portal.append_from_file_descriptor(fd_, 1000);
    ASSERT_EQ(n, 1000);
    // Asks for up to 1000000 bytes at offset 1000 but gets only the 299000 left in the file.
    n = portal.pappend_from_file_descriptor(fd_, 1000, 1000000);
    ASSERT_EQ(n, static_cast<ssize_t>(content.size() - 1000));
    EXPECT_EQ(portal.to_string(), "head:" + content);
    // End of file and a bad descriptor.
    EXPECT_EQ(portal.pappend_from_file_descriptor(fd_, content.size(), 10), 0);
    EXPECT_EQ(portal.append_from_file_descriptor(-1, 10), -1);
    // "head:" adds 5 bytes; the end-of-file read and the failed read added nothing.
    EXPECT_EQ(portal.size(), content.size() + 5);
}

}  // namespace
}  // namespace rpc
