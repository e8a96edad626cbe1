// The mount client's file streams on a cache-mode namespace whose URI is an hdfs one: the HDFS
// reader and writer are chosen, and the bytes go to and come from the local WebHDFS server.

#include <gtest/gtest.h>

#include <string>

#include "csdk/native_blocklet_stream.h"
#include "csdk/tests/mount_client_rig.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace kestrun::csdk_test {
namespace {

std::string hdfsBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 7;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string readBack(CacheModeClient& c, const std::string& path, int64_t size) {
    std::shared_ptr<InodeInfo> status;
    auto r = c.getObjectStatus(S(path), status);
    EXPECT_EQ(r.code, 0) << r.msg;
    if (!status) return {};
    EXPECT_EQ(status->size, size);
    std::shared_ptr<NativeBlockletReader> reader;
    r = c.openWithHalvexReader(S(path), status, reader);
    EXPECT_EQ(r.code, 0) << r.msg;
    if (!reader) return {};
    std::string back(static_cast<size_t>(size), '\0');
    for (int64_t off = 0; off < size; off += 1048576) {
        const long n = static_cast<long>(std::min<int64_t>(1048576, size - off));
        r = c.halvexReaderRead(reader, back.data() + off, static_cast<long>(off), n, false);
        EXPECT_EQ(r.code, 0) << r.msg << " at " << off;
        if (r.code != 0) break;
    }
    reader->close();
    return back;
}

TEST(HdfsModeNativeStreamsTest, HdfsNamespaceWritesAndReadsThroughHdfs) {
    hdfs_test::WebHdfsServer cluster;
    MountClientRig rig;
    rig.addNamespace("hns", "hdfs://hdfs@" + cluster.address() + "/",
                     pt::NamespaceMode::CACHE_MODE);
    auto c = rig.makeClient("hns");
    const std::string path = "vnf://hns/f";
    const std::string first = hdfsBytes((8u << 20) + 4321, 5);
    auto r = writeWithClient(*c, path, first);
    ASSERT_EQ(r.code, 0) << r.msg;
    EXPECT_TRUE(cluster.readFile("f") == first);
    EXPECT_TRUE(readBack(*c, path, static_cast<int64_t>(first.size())) == first);

    // An append continues the same HDFS file.
    const std::string second = hdfsBytes(1234, 6);
    c->inodeCache().invalidate(path);
    r = writeWithClient(*c, path, second, true);
    ASSERT_EQ(r.code, 0) << r.msg;
    EXPECT_TRUE(cluster.readFile("f") == first + second);
    EXPECT_EQ(rig.storeRequests(), 0u);  // nothing went to the object store
}

}  // namespace
}  // namespace kestrun::csdk_test
