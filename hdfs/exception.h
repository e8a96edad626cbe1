// Exceptions of the HDFS client layer. Callers match them by exact type; every one carries the
// server's (or the layer's) detail text, returned by msg().
#pragma once

#include <stdexcept>
#include <string>

namespace Hdfs {

class HdfsException : public std::runtime_error {
  public:
    explicit HdfsException(const std::string& message) : std::runtime_error(message) {}
    const char* msg() const noexcept { return what(); }
};

#define HDFS_DECLARE_EXCEPTION(Name, Base)                           \
    class Name : public Base {                                       \
      public:                                                        \
        explicit Name(const std::string& message) : Base(message) {} \
    }

// Any failure of a request that has no more specific type, with the server's message.
HDFS_DECLARE_EXCEPTION(HdfsIOException, HdfsException);
HDFS_DECLARE_EXCEPTION(FileNotFoundException, HdfsException);
HDFS_DECLARE_EXCEPTION(AccessControlException, HdfsException);
HDFS_DECLARE_EXCEPTION(FileAlreadyExistsException, HdfsException);
HDFS_DECLARE_EXCEPTION(AlreadyBeingCreatedException, HdfsException);
// The name node is a standby; raised once every configured name node answered so.
HDFS_DECLARE_EXCEPTION(NameNodeStandbyException, HdfsException);
HDFS_DECLARE_EXCEPTION(UnsupportedOperationException, HdfsException);
// A read asked for bytes past the end of the file.
HDFS_DECLARE_EXCEPTION(HdfsEndOfStream, HdfsIOException);
// The request could not be built or sent (bad path, no name node reachable).
HDFS_DECLARE_EXCEPTION(HdfsNetworkException, HdfsIOException);
HDFS_DECLARE_EXCEPTION(InvalidParameter, HdfsException);

#undef HDFS_DECLARE_EXCEPTION

}  // namespace Hdfs
