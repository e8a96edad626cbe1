/*
 * Supplies the HDFS values to the shared stream reader. The reader mode constant ties together the
 * Java class, the HDFS root runtime, the not-initialized text and the header-missing answer.
 * makeBackend builds an HDFS reader over the current root, and kHdfsOpenReaderMode builds the open
 * call that HalvexHdfs.open runs.
 */
#include "java/hdfs/halvex_hdfs_reader.h"

#include "java/hdfs/halvex_hdfs_runtime.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/hdfs/stream/halvex_reader_hdfs_impl.h"
#include "modes/qor/call/cache/cache_call_common.h"

namespace {

// The value is never read. Initializing it registers the reader class for JNI init at load time.
[[maybe_unused]] const int kHdfsReaderRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexHdfsReaderClass>();

std::shared_ptr<ClientCallBase> makeHdfsOpenCall(const std::shared_ptr<LibclientMain>&,
                                                 const std::shared_ptr<ClientRequestBase>& request) {
    // The call is built over the current global root rather than the runtime passed in. Its method
    // id is the shared cache-open id.
    auto call = std::make_shared<kestrun::modes::hdfs::clHdfsOpenFileCall>(
        currentGlobalLibHdfsMain(), request);
    call->setMethodId(kestrun::modes::qor::kNssCacheOpen);
    return call;
}

}  // namespace

namespace kestrun::jni {

const StreamReaderMode HdfsReaderMode::kMode{
    &HalvexHdfsReaderClass::javaClass, kHdfsRootRuntime,
    "Native object HalvexHdfsReaderObject is not initialized properly", kHeaderMissing,
    kHeaderMissingText};

std::shared_ptr<HalvexReaderImpl> HdfsReaderMode::makeBackend() {
    std::shared_ptr<LibHdfsMain> root = currentGlobalLibHdfsMain();
    // Returns null before the root exists, so callers get no backend rather than one over a null
    // root.
    return root ? std::make_shared<modes::hdfs::HalvexReaderHdfsImpl>(root) : nullptr;
}

// The trailing true is a StreamOpenMode flag that the writer's open mode leaves at its default.
const StreamOpenMode kHdfsOpenReaderMode{kHdfsRootRuntime, &makeHdfsOpenCall, kHeaderMissing,
                                         kHeaderMissingText, true};

}  // namespace kestrun::jni
