// By-hand figures, not a test: the S3 cache-mode writer and reader driven from C++ in the process
// of the "s3_bench" scenario, over the same root, peers and request tables as the natives beside
// them, so that the two sets of figures differ only by the binding. Each returns MB/s, or -1
// (with a line on stderr) when a step failed.

#include <jni.h>

#include <memory>

#include "client/libclient_read_context.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "java/halvex/tests/driver/halvex_bench_support.h"
#include "java/qor/halvex_stream_writer.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/halvex_reader_s3_impl.h"
#include "modes/s3/halvex_writer_s3_impl.h"
#include "modes/s3/lib_s3_main.h"

namespace s3b_pt = kestrun::protocol::type;
namespace s3b_mq = kestrun::modes::qor;
namespace s3b_ms3 = kestrun::modes::s3;

// Creates the file of `createRequest` (a NssCacheFileletCreateRequest), writes `total` bytes in
// writes of `block` bytes and finalizes it.
extern "C" JNIEXPORT jdouble JNICALL Java_HalvexS3Driver_s3BenchCppWrite(JNIEnv* env, jclass,
                                                                         jobject createRequest,
                                                                         jint block, jlong total) {
    std::shared_ptr<LibS3Main> root = currentGlobalLibS3Main();
    auto table = s3b_pt::NssCacheFileletCreateRequestProto::fromData(
        halvex_bench::capacityBytes(env, createRequest));
    if (!root || !table || block <= 0) return -1;
    auto main = root->getLibclientMain();
    std::shared_ptr<SimpleRequest> created;
    std::shared_ptr<ClientCallBase> create;
    auto inode =
        halvex_bench::statusOf<s3b_ms3::clS3CreateCall>(main, table, created, create, "create");
    if (!inode) return -1;
    auto context = kestrun::jni::createdWriteContext(inode, created->_requestHeader, *table,
                                                     table->getAttrInt5());
    auto writer = std::make_shared<s3b_ms3::HalvexWriterS3Impl>(root);
    return halvex_bench::writeBlocks(main, *writer, context, created->_requestHeader, block, total);
}

// Opens the file of `openRequest` (a NssCacheFileletOpenRequest) and reads `total` bytes from its
// start in random reads of `block` bytes.
extern "C" JNIEXPORT jdouble JNICALL Java_HalvexS3Driver_s3BenchCppRead(JNIEnv* env, jclass,
                                                                        jobject openRequest,
                                                                        jint block, jlong total) {
    std::shared_ptr<LibS3Main> root = currentGlobalLibS3Main();
    auto table = s3b_pt::NssCacheFileletOpenRequestProto::fromData(
        halvex_bench::capacityBytes(env, openRequest));
    if (!root || !table || block <= 0) return -1;
    auto main = root->getLibclientMain();
    std::shared_ptr<SimpleRequest> opened;
    std::shared_ptr<ClientCallBase> open;
    auto inode = halvex_bench::statusOf<s3b_ms3::clS3OpenObjectCall>(main, table, opened, open,
                                                                     "open", s3b_mq::kNssCacheOpen);
    if (!inode) return -1;
    auto context =
        std::make_shared<CacheReadContext>(main, inode->fileName, inode, opened->_requestHeader,
                                           table->getAttrFlag3(), table->getAttrInt4());
    auto reader = std::make_shared<s3b_ms3::HalvexReaderS3Impl>(root);
    const auto settings = ObjectStoreRequestSettings::fromHeader(opened->_requestHeader);
    return halvex_bench::readBlocks(main, *reader, context, opened->_requestHeader, block, total,
                                    &settings);
}
