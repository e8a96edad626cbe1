/*
 * Supplies the HDFS values to the shared stream writer, in the same shape as the reader: a writer
 * mode constant, a backend factory over the current root, and the open mode HalvexHdfs.create
 * uses. Unlike the reader's open call, the create call gets no method id here.
 */
#include "java/hdfs/halvex_hdfs_writer.h"

#include "java/hdfs/halvex_hdfs_runtime.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/hdfs/stream/halvex_writer_hdfs_impl.h"

namespace {

[[maybe_unused]] const int kHdfsWriterRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexHdfsWriterClass>();

std::shared_ptr<ClientCallBase> makeHdfsCreateCall(const std::shared_ptr<LibclientMain>&,
                                                   const std::shared_ptr<ClientRequestBase>& request) {
    // The LibclientMain argument is ignored, and the call is built over the current global root.
    return std::make_shared<kestrun::modes::hdfs::clHdfsCreateCall>(currentGlobalLibHdfsMain(),
                                                                     request);
}

}  // namespace

namespace kestrun::jni {

const StreamWriterMode HdfsWriterMode::kMode{
    &HalvexHdfsWriterClass::javaClass, kHdfsRootRuntime,
    "Native object HalvexHdfsWriterObject is not initialized properly", kHeaderMissing,
    kHeaderMissingText};

std::shared_ptr<HalvexWriterImpl> HdfsWriterMode::makeBackend() {
    std::shared_ptr<LibHdfsMain> root = currentGlobalLibHdfsMain();
    // Returns null before the root exists.
    return root ? std::make_shared<modes::hdfs::HalvexWriterHdfsImpl>(root) : nullptr;
}

// Omits the final flag the reader's open mode sets to true, so it takes StreamOpenMode's default.
const StreamOpenMode kHdfsOpenWriterMode{kHdfsRootRuntime, &makeHdfsCreateCall, kHeaderMissing,
                                         kHeaderMissingText};

}  // namespace kestrun::jni
