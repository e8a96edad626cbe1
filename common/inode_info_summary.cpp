/*
 * Converts a directory-tree content summary to and from FileletSummary messages and prints it.
 * decode parses the bytes into a message and copies its path and three counts into the members;
 * toFileletSummaryProto builds a new message from the members, and encode serializes that message.
 * decodeFrom pairs a new summary with decode.
 */
#include "common/inode_info_summary.h"

#include <ostream>

#include "common/generated/filelet_summary_proto.h"
#include "common/kestrun_log_message.h"

using kestrun::protocol::type::FileletSummaryProto;

InodeInfoSummary::InodeInfoSummary() {
    fileCount.store(0);
    dirCount.store(0);
    fileSize.store(0);
    path.clear();
}

bool InodeInfoSummary::decode(const std::string& data) {
    // fromData takes a shared string, so the bytes are first copied into a new one that the parsed
    // message may keep.
    auto proto = FileletSummaryProto::fromData(std::make_shared<std::string>(data));
    if (!proto) {
        KLOG(ERROR) << "Corruption flatbuffer " << data.size();
        return false;
    }
    const StringPtr& text = proto->getPath();
    if (text) {
        path = *text;
    } else {
        path.clear();
    }
    // The counters are stored one at a time, so a thread reading during decode can see new and old
    // counts mixed.
    fileCount.store(proto->getFileCount());
    fileSize.store(proto->getLength());
    dirCount.store(proto->getDirectoryCount());
    return true;
}

InodeInfoSummaryPtr InodeInfoSummary::decodeFrom(const std::string& data) {
    auto summary = std::make_shared<InodeInfoSummary>();
    // The result of decode is dropped, so a caller cannot tell failed bytes from an empty tree:
    // both give path "" and zero counts.
    summary->decode(data);
    return summary;
}

kestrun::protocol::type::FileletSummaryProtoPtr InodeInfoSummary::toFileletSummaryProto() const {
    auto proto = std::make_shared<FileletSummaryProto>();
    proto->setDirectoryCount(dirCount.load());
    proto->setFileCount(fileCount.load());
    proto->setLength(fileSize.load());
    // The path is copied, so later changes to the member do not reach the message.
    proto->setPath(std::make_shared<std::string>(path));
    return proto;
}

StringPtr InodeInfoSummary::encode() const { return toFileletSummaryProto()->encode(); }

std::ostream& operator<<(std::ostream& os, const InodeInfoSummary& summary) {
    os << "InodeInfoSummary [ fileSize: " << summary.fileSize.load()
       << ", fileCount : " << summary.fileCount.load() << ", DirCount " << summary.dirCount.load()
       << ", Path ";
    // Written with its length rather than as a C string, so a path with embedded zero bytes is
    // printed whole.
    os.write(summary.path.data(), static_cast<std::streamsize>(summary.path.size()));
    os << " ]";
    return os;
}
