#pragma once

// The continuation of one listing page: whether more entries follow and the marker to go on from.

#include "common/string_ptr.h"

struct ListPage {
    bool hasNext = false;
    StringPtr nextMarker;
};
