#pragma once

// The continuation of one listing page: whether more entries follow and the marker to go on from.

#include <memory>
#include <vector>

#include "common/string_ptr.h"

namespace kestrun::protocol::type {
class FileletStatusProto;
}
// One listing page in the form the content summary walks.
using FileletStatusProtoList =
    std::vector<std::shared_ptr<kestrun::protocol::type::FileletStatusProto>>;

struct ListPage {
    bool hasNext = false;
    StringPtr nextMarker;
};
