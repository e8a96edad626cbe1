// Helpers of the generated wrapper code that need the flatbuffers headers. Included only by the
// generated translation units.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <memory>
#include <string>
#include <vector>

#include "common/generated/message_support.h"

namespace kestrun::protocol::type::detail {

using StringList = std::vector<std::shared_ptr<std::string>>;

// Writes each element (a null element as an empty string), then the vector of their offsets.
inline flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>
createStringVector(flatbuffers::FlatBufferBuilder& builder, const StringList& list) {
    std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
    offsets.reserve(list.size());
    for (const auto& s : list) {
        offsets.push_back(s ? builder.CreateString(s->data(), s->size())
                            : builder.CreateString("", 0));
    }
    return builder.CreateVector(offsets);
}

// Copies a [string] field out of a table; null when the field is absent.
inline std::shared_ptr<StringList> readStringVector(const flatbuffers::Table* table,
                                                    flatbuffers::voffset_t field) {
    using Strings = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;
    const auto* v = table->GetPointer<const Strings*>(field);
    if (v == nullptr) return nullptr;
    auto list = std::make_shared<StringList>();
    list->reserve(v->size());
    for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) list->push_back(toStrPtr(v->Get(i)));
    return list;
}

}  // namespace kestrun::protocol::type::detail
