// Helpers of the generated wrapper code that need the flatbuffers headers. Included only by the
// generated translation units; the bulk of the work is out of line in message_support.cpp so
// that each wrapper method stays a few instructions.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <memory>
#include <string>
#include <vector>

#include "common/generated/message_support.h"

namespace kestrun::protocol::type::detail {

using StringPtr = std::shared_ptr<std::string>;
using StringList = std::vector<StringPtr>;
using StringListPtr = std::shared_ptr<StringList>;

// A string (or bytes) field copied out of a table; null when absent.
StringPtr readString(const void* table, flatbuffers::voffset_t field);
// A [string] field copied out of a table, one string per element; null when absent.
StringListPtr readStringVector(const void* table, flatbuffers::voffset_t field);
// Writes `size` bytes of `value` over the field when the table holds it; false when absent.
bool writeScalarInPlace(const void* table, flatbuffers::voffset_t field, const void* value,
                        size_t size);
// A string in the builder; a null offset (field left out) for a null value.
flatbuffers::Offset<flatbuffers::String> createString(flatbuffers::FlatBufferBuilder& builder,
                                                      const StringPtr& value);
// Each element (a null one as an empty string), then the vector; null offset for a null list.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>
createStringVector(flatbuffers::FlatBufferBuilder& builder, const StringListPtr& list);
// Offsets of the element tables of a [T] field; false when the field is absent.
bool readTableOffsets(const void* table, flatbuffers::voffset_t field,
                      std::vector<const void*>* elements);

template <typename W>
inline W readScalar(const void* table, flatbuffers::voffset_t field, W def) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->GetField<W>(field, def);
}

// Element wrappers of a [T] field, sharing the enclosing buffer; null when absent.
template <typename EP, typename E>
std::shared_ptr<std::vector<std::shared_ptr<EP>>> readTableVector(const StringPtr& data,
                                                                  const void* table,
                                                                  flatbuffers::voffset_t field) {
    std::vector<const void*> elements;
    if (!readTableOffsets(table, field, &elements)) return nullptr;
    auto list = std::make_shared<std::vector<std::shared_ptr<EP>>>();
    list->reserve(elements.size());
    for (const void* e : elements) list->push_back(EP::makeElement(data, static_cast<const E*>(e)));
    return list;
}

// Each element through its own toOffset (a null element as an empty table), then the vector.
template <typename EP, typename E>
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<E>>> createTableVector(
    flatbuffers::FlatBufferBuilder& builder,
    const std::shared_ptr<std::vector<std::shared_ptr<EP>>>& list) {
    if (!list) return 0;
    std::vector<flatbuffers::Offset<E>> offsets;
    offsets.reserve(list->size());
    for (const auto& e : *list)
        offsets.push_back(e ? e->toOffset(builder) : EP().toOffset(builder));
    return builder.CreateVector(offsets);
}

}  // namespace kestrun::protocol::type::detail
