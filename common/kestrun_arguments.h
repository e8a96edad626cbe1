#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/string_ptr.h"

// The command-line arguments of a program: every non-empty argument in command-line order, and
// an opaque context pointer given by the creator and never interpreted here.
class KestrunArguments {
  public:
    // Keeps the first `argc` entries of `argv`, leaving out null and empty ones. A count of 0
    // or less (or no array) gives an empty list.
    KestrunArguments(int argc, const char* const* argv, void* context = nullptr);

    // The kept argument at `index`; throws std::out_of_range outside the list.
    const char* arg(int index) const;
    int size() const { return static_cast<int>(argv->size()); }

    StringPtrListPtr argv;
    void* context;
};
