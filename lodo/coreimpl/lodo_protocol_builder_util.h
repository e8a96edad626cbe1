// Pieces shared by the files of LODOProtocolBuilder: creating a message into a handle, taking
// the concrete message back, and decoding one row of the row encoding.
#pragma once

#include <memory>
#include <string>

#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/lodo_protocol_builder.h"
#include "lodo/coreimpl/plain_buffer_stream.h"

namespace torrimo::cellvane::builder_util {

// Creates the message, stores it in the handle (releasing what it held) and returns it.
template <typename Message>
Message* Create(LODOProtocolBuilder::MessagePtr* out) {
    auto message = std::make_shared<Message>();
    *out = message;
    return message.get();
}

// The concrete message, or null for an empty handle; a message of another type is refused.
template <typename Message>
const Message* As(const LODOProtocolBuilder::MessagePtr& handle) {
    if (!handle) {
        return nullptr;
    }
    auto* message = dynamic_cast<const Message*>(handle.get());
    if (message == nullptr) {
        throw LODOClientException("Invalid response body.");
    }
    return message;
}

inline std::shared_ptr<Row> DecodeRow(const std::string& bytes) {
    PlainBufferInputStream input(bytes);
    PlainBufferCodedInputStream coded(&input);
    return coded.ReadRow();
}

inline ConsumedCapacity Consumed(const pb::ConsumedCapacity& consumed) {
    ConsumedCapacity out;
    LODOProtocolBuilder::ToConsumedCapacity(consumed, &out);
    return out;
}

// Fills the result of one row of a batch reply: capacity and row when it succeeded, its error
// (empty when absent) when it failed.
template <typename RowResult, typename ReplyRow>
void FillRowResult(const ReplyRow& row, RowResult* result) {
    if (row.is_ok()) {
        result->SetIsSuccessful(true);
        result->SetConsumedCapacity(Consumed(row.consumed()));
        if (row.has_row() && !row.row().empty()) {
            result->SetRow(DecodeRow(row.row()));
        }
    } else {
        result->SetIsSuccessful(false);
        Error error;
        LODOProtocolBuilder::ToError(row.error(), &error);
        result->SetError(error);
    }
}

}  // namespace torrimo::cellvane::builder_util
