#pragma once

// A listing request of a caller in this process that takes the listed entries as records.
//
// A listing call that answers from the storage backend builds one FileletStatus record per entry
// and would encode them all into one reply, only for the caller to decode them again. Given this
// request, such a call hands the records over in `statuses` and leaves `_data` null. Calls that
// do not know this request (a namespace service's listing, another mode's twin) answer with the
// encoded reply as for any request, so a caller reads `statuses` when it is set and `_data`
// otherwise.
//
// Threading: the call writes `statuses` before it completes; the caller reads it after the wait.

#include <memory>
#include <utility>
#include <vector>

#include "client/client_call_base.h"
#include "common/generated/protos_fwd.h"

class StatusListRequest : public SimpleRequest {
  public:
    using StatusList = std::vector<kestrun::protocol::type::FileletStatusProtoPtr>;

    template <typename RequestProto>
    explicit StatusListRequest(const std::shared_ptr<RequestProto>& request)
        : SimpleRequest(request) {}

    // The caller's records, or null where the call answered in `_data`.
    std::shared_ptr<StatusList> statuses;
};
