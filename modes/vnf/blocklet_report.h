#pragma once

// The blocklet report of the block-mode writers: tells the namespace service (method 1006) which
// blocklets of a file are now stored in the object store, with their sizes and compression. The
// object-store replica writer and the local-replica policy writer build their lists differently
// (from the upload group's task table, or from the file's length) and send them the same way.
//
// Threading: on the writer's thread, after the group's wait (no upload of the file unfinished).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class BlockQorUploadTaskGroup;
class ClientCallBase;
class LibclientMain;

namespace kestrun::modes::vnf {

using BlockletInfoList = std::vector<kestrun::protocol::type::AddBlockletInfoProtoPtr>;

// One record per task of the group's table, in table order; when `verbose`, one level-99 record
// per blocklet.
BlockletInfoList blockletInfosFromTasks(const BlockQorUploadTaskGroup& group, bool verbose);

// One record: backed, with the compression the blocklet was stored with.
kestrun::protocol::type::AddBlockletInfoProtoPtr blockletInfo(const StringPtr& id, int64_t size,
                                                              bool compressed,
                                                              int32_t compressionType);

// Sends the list and waits for the answer; the finished call, or null when the list is empty (no
// request). `announce` opens the info record, followed by the file name and the count.
std::shared_ptr<ClientCallBase> sendBlockletReport(
    const std::shared_ptr<LibclientMain>& main,
    const kestrun::protocol::type::RequestHeaderProtoPtr& header, const BlockletInfoList& infos,
    const StringPtr& fileName, const char* announce);

}  // namespace kestrun::modes::vnf
