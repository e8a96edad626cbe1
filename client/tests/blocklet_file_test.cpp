/*
 * Exercises the blocklet container, writer and reader against real files in a per-test temporary
 * directory. Each test checks return codes (0 for success, -1 for failure) together with the exact
 * warning and error lines, which ScopedCaptureLogger captures with a level-letter and message
 * pattern. Where it matters, a test also checks the file's size, its permission bits or bytes read
 * back with pread. Containers store blocklets in fixed-size slots. Writers and readers are handles
 * whose copies share one open file, and the last copy closes it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/blocklet_buffer.h"
#include "client/blocklet_container.h"
#include "client/blocklet_reader.h"
#include "client/blocklet_writer.h"
#include "common/tests/capture_sink.h"
#include "common/tests/temp_dir.h"
#include "rpc/iobuf.h"

namespace {

using kestrun::testing::ScopedCaptureLogger;
using kestrun::testing::TempDir;
namespace fs = std::filesystem;

// Truncates, so each call leaves exactly `bytes` in the file.
void writeText(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads with pread on a fresh descriptor, independent of the code under test; a short read shrinks
// the result and an error yields an empty string.
std::string readRange(const std::string& path, int64_t offset, size_t n) {
    std::string out(n, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t got = ::pread(fd, out.data(), n, offset);
    ::close(fd);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

// Masks to the permission, setuid, setgid and sticky bits, so tests can compare against 0600
// directly.
unsigned permissions(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A buffer holding exactly `bytes`, with its size set to their length, used as writeBlocklet's
// input.
struct FilledBuffer : MallocBlockletBuffer {
    explicit FilledBuffer(const std::string& bytes)
        : MallocBlockletBuffer(0, static_cast<int64_t>(bytes.size())) {
        std::memcpy(data, bytes.data(), bytes.size());
        size = static_cast<int64_t>(bytes.size());
    }
};

class ContainerTest : public ::testing::Test {
  protected:
    TempDir dir;
    // gtest builds the fixture anew for each test, so every test gets its own empty directory.
    std::string path = dir / "container-1";
};

TEST_F(ContainerTest, OpenCreatesPrivateFileOrFails) {
    ScopedCaptureLogger capture("%L %v");
    // Opening a missing file read-only fails with errno 2 (no such file) and two log lines; the
    // container stays closed and close reports -1.
    BlockletContainer missing(S(path));
    EXPECT_EQ(missing.open(false), -1);
    EXPECT_TRUE(missing.isClosed());
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"W Failed to open " + path + ", errno 2",
                                                         "E Cannot open container file " + path +
                                                             ", perhaps it is mis-deleted"}));
    EXPECT_EQ(missing.close(), -1);

    ::umask(0);  // even with the widest umask the file is the owner's alone
    BlockletContainer c(S(path));
    // open(true) creates the file empty with mode 0600 even under umask 0; closing twice returns 0
    // and then -1.
    EXPECT_EQ(c.open(true), 0);
    ::umask(022);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(permissions(path), 0600u);
    EXPECT_EQ(c.close(), 0);
    EXPECT_EQ(c.close(), -1);
    EXPECT_EQ(c.open(false), 0);  // a closed container opens again
    EXPECT_EQ(c.close(), 0);
}

TEST_F(ContainerTest, SymbolicLinkIsNeverFollowed) {
    const std::string target = dir / "elsewhere";
    writeText(target, "precious");
    fs::create_symlink(target, path);
    // Neither open mode of a container, nor a writer or reader, follows the link; the target keeps
    // its bytes.
    for (bool writable : {true, false}) {
        BlockletContainer c(S(path));
        EXPECT_EQ(c.open(writable), -1);
    }
    BlockletWriter w;
    EXPECT_EQ(w.open(S(path)), -1);
    BlockletReader r;
    EXPECT_EQ(r.open(S(path)), -1);
    EXPECT_EQ(readAll(target), "precious");
}

TEST_F(ContainerTest, FirstOpenFixesTheMode) {
    ScopedCaptureLogger capture("%L %v");
    FilledBuffer five("hello");
    {
        BlockletContainer c(S(path));
        ASSERT_EQ(c.open(true), 0);
        // A second open of an open container returns 0 without changing its mode.
        EXPECT_EQ(c.open(false), 0);  // already open: unchanged
        EXPECT_EQ(c.writeBlocklet(five, 0, 0), 0);
        EXPECT_EQ(c.close(), 0);
    }
    BlockletContainer c(S(path));
    ASSERT_EQ(c.open(false), 0);
    // Opened read-only first, the container stays read-only: open(true) returns 0, but the write
    // is refused with a warning and the container remains open.
    EXPECT_EQ(c.open(true), 0);
    capture.sink().clear();
    EXPECT_EQ(c.writeBlocklet(five, 1, 0), -1);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"W Container file is read only, cannot write into it"});
    EXPECT_FALSE(c.isClosed());
    EXPECT_EQ(c.close(), 0);
}

TEST_F(ContainerTest, WriteUsesTheContainersSlotSize) {
    struct Case {
        int64_t slotSize;
        int64_t offset;
    };
    FilledBuffer five("abcde");
    // Blocklet 2 at offset 3 lands at twice the slot size plus 3, e.g. 2 × 8388608 + 3 = 16777219
    // for 8 MiB slots. The file grows to that offset plus the 5 bytes, and readBlocklet takes the
    // absolute file offset.
    for (const Case& c :
         {Case{BlockletContainer::BLOCK8M, 16777219}, Case{BlockletContainer::BLOCK4M, 8388611},
          Case{BlockletContainer::BLOCK2M, 4194307}}) {
        fs::remove(path);
        BlockletContainer container(S(path), c.slotSize);
        ASSERT_EQ(container.open(true), 0);
        EXPECT_EQ(container.writeBlocklet(five, 2, 3), 0);
        EXPECT_EQ(container.flush(), 0);
        EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(c.offset + 5));
        EXPECT_EQ(readRange(path, c.offset, 5), "abcde");
        char back[5];
        EXPECT_EQ(container.readBlocklet(back, c.offset, 5), 0);
        EXPECT_EQ(std::string(back, 5), "abcde");
        EXPECT_EQ(container.close(), 0);
    }
}

TEST_F(ContainerTest, PunchedSlotReadsAsZeros) {
    const int64_t slot = BlockletContainer::BLOCK8M;
    BlockletContainer c(S(path));
    ASSERT_EQ(c.open(true), 0);
    std::vector<std::string> heads;
    for (int i = 0; i < 3; ++i) {
        heads.push_back(std::string(4096, static_cast<char>('a' + i)));
        FilledBuffer b(heads.back());
        ASSERT_EQ(c.writeBlocklet(b, i, 0), 0);
    }
    FilledBuffer last("z");
    // Writing the last byte of slot 2 makes the file exactly three slots long, 3 × 8388608 =
    // 25165824 bytes.
    ASSERT_EQ(c.writeBlocklet(last, 2, slot - 1), 0);
    ASSERT_EQ(fs::file_size(path), 25165824u);

    // Deallocating slot 1 keeps the file size but makes its bytes read as zeros; its neighbours,
    // including the final byte, are untouched.
    ASSERT_EQ(c.deallocate(slot, static_cast<int32_t>(slot)), 0);
    EXPECT_EQ(fs::file_size(path), 25165824u);
    EXPECT_EQ(readRange(path, slot, 4096), std::string(4096, '\0'));
    EXPECT_EQ(readRange(path, 0, 4096), heads[0]);
    EXPECT_EQ(readRange(path, 2 * slot, 4096), heads[2]);
    EXPECT_EQ(readRange(path, 3 * slot - 1, 1), "z");

    // Thumbnails: only the bytes at the start of the slot count.
    std::string off = heads[0].substr(0, 16);
    off[15] = 'x';
    struct Case {
        StringPtr thumbnail;
        int64_t offset;
        int32_t result;
    };
    // A null or empty thumbnail matches here. Otherwise its bytes must equal the slot's first
    // bytes: one changed byte fails, zeros match the punched slot, its old content no longer does,
    // and a full 4096-byte head matches.
    for (const Case& t :
         {Case{nullptr, 0, 0}, Case{S(""), 0, 0}, Case{S(heads[0].substr(0, 16)), 0, 0},
          Case{S(off), 0, -1}, Case{S(std::string(16, '\0')), slot, 0},
          Case{S(heads[1].substr(0, 16)), slot, -1}, Case{S(heads[2]), 2 * slot, 0}}) {
        EXPECT_EQ(c.checkThumbnail(t.thumbnail, t.offset), t.result);
    }
    ScopedCaptureLogger capture("%L %v");
    // Ten bytes starting 5 before the end run past it, so the check fails and logs the range.
    EXPECT_EQ(c.checkThumbnail(S("0123456789"), 3 * slot - 5), -1);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"W Cannot read container file " + path + ", range " +
                                       std::to_string(3 * slot - 5) + "~10"});
    EXPECT_EQ(c.close(), 0);
    // Once the container is closed, only the empty thumbnail still matches; deallocate and flush
    // fail.
    EXPECT_EQ(c.checkThumbnail(S(""), 0), 0);
    EXPECT_EQ(c.checkThumbnail(S(heads[0].substr(0, 16)), 0), -1);
    EXPECT_EQ(c.deallocate(0, 10), -1);
    EXPECT_EQ(c.flush(), -1);
}

TEST_F(ContainerTest, ShortReadsAndBuffers) {
    writeText(path, std::string(300, 'q'));
    BlockletContainer c(S(path));
    char buf[100];
    // A closed container fails reads without logging.
    EXPECT_EQ(c.readBlocklet(buf, 0, 10), -1);  // closed: no log
    ASSERT_EQ(c.open(false), 0);
    ScopedCaptureLogger capture("%L %v");
    // Range 250~100 ends 50 bytes past the 300-byte file, so the read fails with a warning but the
    // container stays open.
    EXPECT_EQ(c.readBlocklet(buf, 250, 100), -1);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"W Cannot read container file " + path + ", range 250~100"});
    EXPECT_FALSE(c.isClosed());

    MallocBlockletBuffer b(0, 64);
    // Reading into a buffer sets its size to the bytes read; asking for more than its 64-byte
    // capacity fails and leaves the size unchanged.
    EXPECT_EQ(c.readBlocklet(b, 10, 64), 0);
    EXPECT_EQ(b.size, 64);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), 64), std::string(64, 'q'));
    EXPECT_EQ(c.readBlocklet(b, 0, 65), -1);  // more than the buffer holds
    EXPECT_EQ(b.size, 64);
    EXPECT_EQ(c.close(), 0);
}

TEST_F(ContainerTest, FailedWriteClosesTheContainer) {
    // Writes to /dev/full fail with no space left, which is how this test forces the write
    // failure.
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    BlockletContainer c(S("/dev/full"), 4096);
    ASSERT_EQ(c.open(true), 0);
    ScopedCaptureLogger capture("%L %v");
    FilledBuffer b("data");
    EXPECT_EQ(c.writeBlocklet(b, 0, 0), -1);
    EXPECT_EQ(capture.lines().back(), "W Cannot write container file /dev/full");
    // A failed write closes the container, so a later close returns -1.
    EXPECT_TRUE(c.isClosed());
    EXPECT_EQ(c.close(), -1);
}

TEST(ContainerNamesTest, EqualsAndText) {
    BlockletContainer a(S("/d/c1"));
    // Paths compare by text; a null path equals only null, and null and empty paths print alike.
    BlockletContainer none(nullptr);
    EXPECT_TRUE(a.equals(S("/d/c1")));
    EXPECT_FALSE(a.equals(S("/d/c2")));
    EXPECT_FALSE(a.equals(nullptr));
    EXPECT_TRUE(none.equals(nullptr));
    EXPECT_FALSE(none.equals(S("/d/c1")));
    EXPECT_EQ(*a.toString(), "<path:/d/c1>");
    EXPECT_EQ(*none.toString(), "<path:>");
    EXPECT_EQ(*BlockletContainer(S("")).toString(), "<path:>");
    auto p = S("/x");
    // getPath hands back the same string object, not a copy, and copies of a container share its
    // state.
    EXPECT_EQ(BlockletContainer(p).getPath(), p);  // the same text object
    BlockletContainer copy = a;                    // copies share the state
    EXPECT_EQ(copy.getPath(), a.getPath());
}

class WriterTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "staging-1";
};

TEST_F(WriterTest, OpensWithoutTruncating) {
    writeText(path, "0123456789");
    BlockletWriter w;
    ASSERT_EQ(w.open(S(path)), 0);
    // Open does not truncate: "abc" replaces the first three bytes, and getCurrentSize reports the
    // position 3, not the file's length of 10.
    EXPECT_EQ(w.write("abc", uint64_t{3}), 0);
    EXPECT_EQ(w.getCurrentSize(), 3);
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(readAll(path), "abc3456789");
}

TEST_F(WriterTest, PositionalThenAppendingWrites) {
    ::umask(0);
    BlockletWriter w;
    ASSERT_EQ(w.open(S(path)), 0);
    ::umask(022);
    EXPECT_EQ(permissions(path), 0600u);
    const std::string hundred(100, 'h'), fifty(50, 'f');
    // A positional write at 4096 moves the position to its end, so the next appending write starts
    // at 4196 and the position becomes 4246.
    EXPECT_EQ(w.write(hundred.data(), int64_t{4096}, uint64_t{100}), 0);
    EXPECT_EQ(w.write(fifty.data(), uint64_t{50}), 0);
    EXPECT_EQ(w.getCurrentSize(), 4246);
    EXPECT_EQ(readRange(path, 4196, 50), fifty);

    rpc::IOBuf buf;
    buf.append("io-");
    buf.append(std::string(10000, 'b'));
    // Writing an IOBuf copies out of it: its 10003 bytes stay, and the position grows by 10003.
    EXPECT_EQ(w.write(buf), 0);
    EXPECT_EQ(buf.size(), 10003u);  // left unchanged
    EXPECT_EQ(w.getCurrentSize(), 4246 + 10003);
    EXPECT_EQ(readRange(path, 4246, 3), "io-");

    char back[100];
    // A positional read at 4096 returns what the positional write put there.
    EXPECT_EQ(w.read(back, 4096, 100), 0);
    EXPECT_EQ(std::string(back, 100), hundred);
    w.seek(0);
    EXPECT_EQ(w.write("Z", uint64_t{1}), 0);
    EXPECT_EQ(readRange(path, 0, 1), "Z");
    EXPECT_EQ(w.flush(), 0);

    // The copy shares the position: after seek(0) and "Z" it is 1, and the copy's "Y" makes it 2
    // on the original.
    BlockletWriter shared = w;  // copies share the file and the position
    EXPECT_EQ(shared.write("Y", uint64_t{1}), 0);
    EXPECT_EQ(w.getCurrentSize(), 2);
    EXPECT_EQ(w.close(), 0);
}

TEST_F(WriterTest, NotOpenAndFailures) {
    ScopedCaptureLogger capture("%L %v");
    BlockletWriter w;
    // Close and closeDelete succeed on a writer that never opened; write and flush fail, logging
    // only at verbose level.
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(w.closeDelete(), 0);
    EXPECT_EQ(w.write("x", uint64_t{1}), -1);
    EXPECT_EQ(w.flush(), -1);
    EXPECT_TRUE(capture.lines().empty());  // only verbose lines

    const std::string missingDir = dir / "no/such/file";
    EXPECT_EQ(w.open(S(missingDir)), -1);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"W Failed to open " + missingDir + ", errno 2",
                                        "W Cannot open " + missingDir}));

    writeText(path, std::string(60, 's'));
    ASSERT_EQ(w.open(S(path)), 0);
    capture.sink().clear();
    char back[100];
    // Reading 100 bytes from a 60-byte file fails as a short read.
    EXPECT_EQ(w.read(back, 0, 100), -1);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"W Failed to read 100 from current stream"});

    // Removed by someone else: the close works, the removal fails.
    fs::remove(path);
    capture.sink().clear();
    // When the file was removed by someone else, closeDelete still closes the writer but returns
    // -1 for the failed unlink; writes fail afterwards.
    EXPECT_EQ(w.closeDelete(), -1);
    EXPECT_EQ(capture.lines().back(), "W Failed to unlink " + path);
    EXPECT_EQ(w.write("x", uint64_t{1}), -1);
    EXPECT_EQ(w.close(), 0);

    // Opening the removed path creates it again, and closeDelete then removes it.
    ASSERT_EQ(w.open(S(path)), 0);
    EXPECT_EQ(w.closeDelete(), 0);
    EXPECT_FALSE(fs::exists(path));
}

size_t openDescriptors() {
    // Counts the entries of /proc/self/fd; the iterator's own descriptor appears in every count,
    // so differences between counts are exact.
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The last handle of an open reader or writer closes its file; the file stays on disk.
TEST_F(WriterTest, LastHandleClosesTheFile) {
    const size_t before = openDescriptors();
    {
        BlockletWriter w;
        ASSERT_EQ(w.open(S(path)), 0);
        BlockletReader r;
        ASSERT_EQ(r.open(S(path)), 0);
        {
            BlockletWriter copy = w;
            BlockletReader readerCopy = r;
        }
        // Copies add no descriptors: there is one for the writer and one for the reader, however
        // many handles exist.
        EXPECT_EQ(openDescriptors(), before + 2);
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(WriterTest, ReaderReadsFromTheStart) {
    std::string content;
    for (int i = 0; i < 300; ++i) {
        content.push_back(static_cast<char>('A' + i % 26));
    }
    writeText(path, content);
    ScopedCaptureLogger capture("%L %v");
    BlockletReader r;
    EXPECT_EQ(r.open(nullptr), -1);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"W open cannot find file on local disk"});
    ASSERT_EQ(r.open(S(path)), 0);
    std::vector<char> buf(1000);
    for (int i = 0; i < 2; ++i) {
        // The plain read starts at offset 0 each time rather than continuing, so both reads return
        // the whole 300 bytes.
        ASSERT_EQ(r.read(buf.data(), uint64_t{1000}), 300);
        EXPECT_EQ(std::string(buf.data(), 300), content);
    }
    // A positional read past the end returns 0; one that crosses the end returns the 10 bytes
    // left.
    EXPECT_EQ(r.read(buf.data(), int64_t{500}, uint64_t{100}), 0);
    EXPECT_EQ(r.read(buf.data(), int64_t{290}, uint64_t{100}), 10);
    EXPECT_EQ(std::string(buf.data(), 10), content.substr(290));

    for (int i = 0; i < 2; ++i) {
        rpc::IOPortal portal;
        EXPECT_EQ(r.read(portal, 1000), 300);
        EXPECT_EQ(portal.to_string(), content);
    }
    rpc::IOPortal part;
    part.append("pre");
    // The portal read appends and returns the portal's total size: 3 bytes of "pre" plus 100 read
    // give 103.
    EXPECT_EQ(r.read(part, 100), 103);
    EXPECT_EQ(part.to_string(), "pre" + content.substr(0, 100));

    r.close();
    capture.sink().clear();
    // After close the descriptor is -1, so pread fails with errno 9 (bad descriptor) and a second
    // warning names the file; only the positional form logs the start offset.
    EXPECT_EQ(r.read(buf.data(), int64_t{5}, uint64_t{7}), -1);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"W Failed to pread from -1, errno 9",
                                        "W Error read 7 bytes start at 5 from file " + path}));
    capture.sink().clear();
    EXPECT_EQ(r.read(buf.data(), uint64_t{7}), -1);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"W Failed to pread from -1, errno 9",
                                        "W Error read 7 bytes from file " + path}));
}

}  // namespace
