#pragma once

// clBlockClose2Call: the close of a writer's manifest (method 2039). Commit: the request goes
// unchanged to the namespace service and its answer to the request, as for a plain call. Abort:
// the service is not asked; the stored data of every manifest file (below the namespace URI, "/"
// and the file id) is removed from the object store, one file after the other in manifest order,
// and the call ends with an empty data result, or with the first failed removal's status (later
// files are left alone).
//
// Before anything is sent or removed the request and its manifest must decode (23007) and every
// record must name a file; in abort mode every file id must be a single name (not empty, no "/",
// no "..", no NUL), so that each removal stays on `<uri>/<id>` and below it (23000).
// Abort runs wholly inside `execute`, on the caller's thread.

#include <memory>
#include <utility>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "modes/vnf/call/block/block_calls.h"

class InodeInfo;

namespace kestrun::modes::vnf {

class clBlockClose2Call : public BlockCallBase {
  public:
    clBlockClose2Call(std::shared_ptr<LibclientMain> main,
                      std::shared_ptr<ClientRequestBase> request)
        : BlockCallBase(std::move(main), std::move(request), kNssBlockClose2) {}
    clBlockClose2Call(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                      const StringPtr& nsAddress)
        : BlockCallBase(std::move(main), nsName, nsAddress, kNssBlockClose2) {}

    void execute() override;
    // Removes the data of the listed files and ends the call.
    void clearQorBlocks(const std::shared_ptr<std::vector<std::shared_ptr<InodeInfo>>>& files);

    // A file id that names exactly one entry below the namespace URI.
    static bool safeFileId(const StringPtr& id);

    StringPtr _nsName;
    std::shared_ptr<kestrun::protocol::type::ManifestRecordsProto> _manifestRecords;
};

}  // namespace kestrun::modes::vnf
