#pragma once

// InodeInfoSummary: the content summary of a directory tree (its path, the total length of its
// files, the number of files and of directories), carried as a FileletSummary message.
//
// Threading: the three counters are atomic and may be added to and read from any thread; the
// path is written only while one thread owns the summary (construction and decode).
// Failure rule: decode returns false, logs, and leaves the summary unchanged.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class InodeInfoSummary;
using InodeInfoSummaryPtr = std::shared_ptr<InodeInfoSummary>;

class InodeInfoSummary {
  public:
    InodeInfoSummary();

    // Fills the summary from FileletSummary bytes. An absent path reads as empty.
    bool decode(const std::string& data);
    // A new summary decoded from the bytes; returned also when decoding failed (then all zero).
    static InodeInfoSummaryPtr decodeFrom(const std::string& data);

    kestrun::protocol::type::FileletSummaryProtoPtr toFileletSummaryProto() const;
    StringPtr encode() const;

    std::string path;
    std::atomic<int64_t> fileSize{0};
    std::atomic<int64_t> fileCount{0};
    std::atomic<int64_t> dirCount{0};
};

// "InodeInfoSummary [ fileSize: <n>, fileCount : <n>, DirCount <n>, Path <path> ]"
std::ostream& operator<<(std::ostream& os, const InodeInfoSummary& summary);
