// By-hand figures, not a test: the block-mode writer and reader driven from C++ in the process of
// the "vnf_bench" scenario, over the same root, peers and request tables as the natives beside
// them, so that the two sets of figures differ only by the binding. Each returns MB/s, or -1 (with
// a line on stderr) when a step failed.

#include <jni.h>

#include <memory>

#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_open_request_proto.h"
#include "java/halvex/tests/driver/halvex_bench_support.h"
#include "modes/vnf/block_read_context.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/call/block/block_calls.h"
#include "modes/vnf/halvex_vnf_impl.h"
#include "modes/vnf/lib_vnf_main.h"

namespace vb_pt = kestrun::protocol::type;
namespace vb_vnf = kestrun::modes::vnf;

// Creates the file of `createRequest` (a NssFileletCreateRequest), writes `total` bytes in writes
// of `block` bytes and finalizes it.
extern "C" JNIEXPORT jdouble JNICALL Java_HalvexVnfDriver_vnfBenchCppWrite(JNIEnv* env, jclass,
                                                                           jobject createRequest,
                                                                           jint block,
                                                                           jlong total) {
    std::shared_ptr<LibVnfMain> root = vb_vnf::obtainLibVnfMain();
    auto table = vb_pt::NssFileletCreateRequestProto::fromData(
        halvex_bench::capacityBytes(env, createRequest));
    if (!root || !table || block <= 0) return -1;
    auto main = root->getLibclientMain();
    std::shared_ptr<SimpleRequest> created;
    std::shared_ptr<ClientCallBase> create;
    auto inode = halvex_bench::statusOf<vb_vnf::clBlockCreateFileletCall>(main, table, created,
                                                                          create, "create");
    if (!inode) return -1;
    auto context =
        std::make_shared<BlockWriteContext>(inode->fileName, created->_requestHeader, inode);
    context->bufferSize = table->getAttrInt4();
    auto writer = std::make_shared<HalvexWriterVnfImpl>(root);
    return halvex_bench::writeBlocks(main, *writer, context, created->_requestHeader, block, total);
}

// Opens the file of `openRequest` (a NssFileletOpenRequest) and reads `total` bytes from its
// start in positional reads of `block` bytes.
extern "C" JNIEXPORT jdouble JNICALL Java_HalvexVnfDriver_vnfBenchCppRead(JNIEnv* env, jclass,
                                                                          jobject openRequest,
                                                                          jint block, jlong total) {
    std::shared_ptr<LibVnfMain> root = vb_vnf::obtainLibVnfMain();
    auto table =
        vb_pt::NssFileletOpenRequestProto::fromData(halvex_bench::capacityBytes(env, openRequest));
    if (!root || !table || block <= 0) return -1;
    auto main = root->getLibclientMain();
    std::shared_ptr<SimpleRequest> opened;
    std::shared_ptr<ClientCallBase> open;
    auto inode =
        halvex_bench::statusOf<vb_vnf::clBlockOpenFileletCall>(main, table, opened, open, "open");
    if (!inode) return -1;
    auto context =
        std::make_shared<BlockReadContext>(root, inode->fileName, inode, table->getAttrFlag2(),
                                           table->getAttrFlag3(), false, opened->_requestHeader);
    context->readBufferSize = table->getAttrInt6();
    auto reader = std::make_shared<HalvexReaderVnfImpl>(root);
    return halvex_bench::readBlocks(main, *reader, context, opened->_requestHeader, block, total);
}
