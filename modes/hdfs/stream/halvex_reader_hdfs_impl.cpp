// The HDFS-mode blocklet reader.

#include "modes/hdfs/stream/halvex_reader_hdfs_impl.h"

#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/hdfs/stream/hdfs_reader.h"

namespace kestrun::modes::hdfs {

// A null root passes a null runtime to the base. The variant pairs HdfsReader's flavour with
// false.
HalvexReaderHdfsImpl::HalvexReaderHdfsImpl(const std::shared_ptr<LibHdfsMain>& root)
    : HalvexReaderQorImpl(root ? root->getLibclientMain() : nullptr,
                          Variant{HdfsReader::flavour(), false}) {}

}  // namespace kestrun::modes::hdfs
