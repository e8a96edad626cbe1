/*
 * Holds a Hadoop status as either a null buffer, meaning OK, or one heap buffer laid out as a
 * 4-byte message length in native byte order, one code byte and then the message bytes. The
 * constructor builds the buffer, CopyState duplicates it for copies, and code() and ToString()
 * read it back; GetHadoopExceptionClass maps a code to a Java exception class name.
 */
#include "rpc/hadoop/hadoop_response_status.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace rpc::policy {
namespace {

// memcpy reads the length from the start of the buffer without needing it to be aligned.
uint32_t MessageLength(const char* state) {
    uint32_t len;
    std::memcpy(&len, state, sizeof(len));
    return len;
}

const char* Prefix(int code) {
    switch (code) {
        case 2:
            return "Corruption: ";
        case 3:
            return "Not implemented: ";
        case 4:
            return "Invalid argument: ";
        case 5:
            return "IO error: ";
        case 15:
            return "Already being created";
        case 20:
            return "Parent not directory";
        // Unlisted codes, e.g. 1, print the message with no prefix.
        default:
            return "";
    }
}

}  // namespace

HadoopResponseStatus::HadoopResponseStatus(Code code, std::string_view msg, std::string_view msg2) {
    // kOk is never stored, since OK is the null buffer.
    if (code == kOk) throw std::invalid_argument("code != kOk");
    // Example: msg "abc" and msg2 "de" give len 7, a 12-byte buffer and the text "abc: de"; with
    // msg2 empty the ": " is left out.
    size_t len = msg.size() + (msg2.empty() ? 0 : 2 + msg2.size());
    // The length must fit the 4-byte field at the start of the buffer.
    if (len > UINT32_MAX) throw std::length_error("status message too long");
    state_.reset(new char[len + 5]);
    uint32_t len32 = static_cast<uint32_t>(len);
    std::memcpy(state_.get(), &len32, sizeof(len32));
    // code() reads this byte back as unsigned char, so codes 0 to 255 come back unchanged.
    state_[4] = static_cast<char>(code);
    char* p = state_.get() + 5;
    std::memcpy(p, msg.data(), msg.size());
    if (!msg2.empty()) {
        p += msg.size();
        p[0] = ':';
        p[1] = ' ';
        std::memcpy(p + 2, msg2.data(), msg2.size());
    }
}

HadoopResponseStatus::HadoopResponseStatus(const HadoopResponseStatus& other)
    : state_(CopyState(other.state_.get())) {}

HadoopResponseStatus& HadoopResponseStatus::operator=(const HadoopResponseStatus& other) {
    // Self-assignment is skipped; otherwise the old buffer is freed as state_ takes the copy.
    if (this != &other) state_ = CopyState(other.state_.get());
    return *this;
}

HadoopResponseStatus::Code HadoopResponseStatus::code() const {
    // A null buffer reads as kOk.
    return state_ ? static_cast<Code>(static_cast<unsigned char>(state_[4])) : kOk;
}

std::unique_ptr<char[]> HadoopResponseStatus::CopyState(const char* state) {
    if (state == nullptr) return nullptr;
    // The copy spans the 5 header bytes plus the stored length, the same size the constructor
    // allocated.
    size_t size = MessageLength(state) + 5;
    std::unique_ptr<char[]> copy(new char[size]);
    std::memcpy(copy.get(), state, size);
    return copy;
}

std::string HadoopResponseStatus::ToString() const {
    if (!state_) return "OK";
    // The prefix of the code comes before the stored message, e.g. code 4 with "x" gives "Invalid
    // argument: x".
    std::string out = Prefix(code());
    out.append(state_.get() + 5, MessageLength(state_.get()));
    return out;
}

const char* HadoopResponseStatus::GetHadoopExceptionClass(int code) {
    switch (code) {
        case 1:
            return "java.io.FileNotFoundException";
        case 2:
        // Codes 2 and 3 share one class.
        case 3:
            return "org.apache.hadoop.hdfs.server.namenode.CorruptionException";
        case 4:
            return "org.apache.hadoop.HadoopIllegalArgumentException";
        case 6:
            return "org.apache.hadoop.hdfs.server.namenode.NotReplicatedYetException";
        case 7:
            return "org.apache.hadoop.fs.InvalidPathException";
        case 8:
            return "org.apache.hadoop.ipc.StandbyException";
        case 10:
            return "org.apache.hadoop.hdfs.server.blockmanagement.NotEnoughReplicasException";
        case 11:
            return "org.apache.hadoop.hdfs.protocol.UnregisteredNodeException";
        case 13:
            return "org.apache.hadoop.hdfs.server.namenode.LeaseExpiredException";
        case 14:
            return "java.lang.UnsupportedOperationException";
        case 15:
            return "org.apache.hadoop.hdfs.protocol.AlreadyBeingCreatedException";
        case 16:
            return "org.apache.hadoop.hdfs.protocol.RecoveryInProgressException";
        case 17:
            return "org.apache.hadoop.ipc.RetriableException";
        case 18:
            return "org.apache.hadoop.security.AccessControlException";
        case 19:
            return "org.apache.hadoop.hdfs.protocol.UnresolvedPathException";
        case 20:
            return "org.apache.hadoop.fs.ParentNotDirectoryException";
        case 21:
            return "org.apache.hadoop.hdfs.server.namenode.TraverseAccessControlException";
        case 22:
            return "org.apache.hadoop.hdfs.protocol.AclException";
        case 23:
            return "org.apache.hadoop.net.InvalidTopologyException";
        case 24:
            return "org.apache.hadoop.hdfs.server.blockmanagement.UnresolvedTopologyException";
        case 25:
            return "org.apache.hadoop.hdfs.server.protocol.DisallowedDatanodeException";
        case 26:
            return "org.apache.hadoop.fs.FileAlreadyExistsException";
        case 29:
            return "org.apache.hadoop.hdfs.protocol.SnapshotException";
        case 34:
            return "org.apache.hadoop.hdfs.protocol.SnapshotAccessControlException";
        default:
            // Codes with no class of their own, e.g. 5, get the generic RemoteException.
            return "org.apache.hadoop.ipc.RemoteException";
    }
}

}  // namespace rpc::policy
