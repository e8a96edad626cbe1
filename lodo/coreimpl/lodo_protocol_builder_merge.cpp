// LODOProtocolBuilder: merging the replies of a batch call across retries of its failed rows.
//
// The merged reply keeps the shape of the first reply; each retry reply answers a request made
// of the rows that still failed and is folded in by swapping its rows into the failed places.
// A reply that does not fit the request it answers (more tables or rows than were sent, fewer
// rows than the table's failed rows) is refused, so nothing is read past either message.
#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/lodo_protocol_builder.h"

namespace torrimo::cellvane {

namespace {

constexpr char kMismatch[] = "The batch response does not match the request.";

template <typename Message>
std::shared_ptr<Message> Cast(const LODOProtocolBuilder::MessagePtr& handle) {
    auto message = std::dynamic_pointer_cast<Message>(handle);
    if (!message) {
        throw LODOClientException(kMismatch);
    }
    return message;
}

int RowCount(const pb::TableInBatchWriteRowRequest& table) { return table.rows_size(); }
int RowCount(const pb::TableInBatchGetRowRequest& table) { return table.primary_key_size(); }

template <typename Table>
int FailedRows(const Table& table) {
    int failed = 0;
    for (const auto& row : table.rows()) {
        if (!row.is_ok()) ++failed;
    }
    return failed;
}

// Checks that `reply` answers `request` and folds it into `merged` (which may be null for the
// first reply). Returns the merged reply.
template <typename Request, typename Reply>
std::shared_ptr<Reply> Fold(const Request& request, const std::shared_ptr<Reply>& merged,
                            const std::shared_ptr<Reply>& reply) {
    if (reply->tables_size() > request.tables_size()) {
        throw LODOClientException(kMismatch);
    }
    if (!merged) {
        for (int i = 0; i < reply->tables_size(); ++i) {
            if (reply->tables(i).rows_size() > RowCount(request.tables(i))) {
                throw LODOClientException(kMismatch);
            }
        }
        return reply;
    }
    int p = 0;
    for (int t = 0; t < merged->tables_size() && p < reply->tables_size(); ++t) {
        auto* table = merged->mutable_tables(t);
        auto* retry = reply->mutable_tables(p);
        if (table->table_name() != retry->table_name()) {
            continue;
        }
        if (retry->rows_size() != FailedRows(*table)) {
            throw LODOClientException(kMismatch);
        }
        int k = 0;
        for (auto& row : *table->mutable_rows()) {
            if (!row.is_ok()) {
                row.Swap(retry->mutable_rows(k++));
            }
        }
        ++p;
    }
    return merged;
}

void AddError(const pb::Error& error, std::vector<Error>* errors) {
    errors->emplace_back(error.code(), error.message());
}

// Clears the error list, records the first request, checks the reply against the request it
// answers and folds it into the merged reply, which both reply handles then share.
template <typename Request, typename Reply>
std::pair<std::shared_ptr<Request>, std::shared_ptr<Reply>> FoldReply(
    LODOProtocolBuilder::MessagePtr& firstRequest, LODOProtocolBuilder::MessagePtr& mergedResponse,
    LODOProtocolBuilder::MessagePtr& request, LODOProtocolBuilder::MessagePtr& response,
    std::vector<Error>* errors) {
    errors->clear();
    if (!firstRequest) {
        firstRequest = request;
    }
    auto first = Cast<Request>(firstRequest);
    auto answered = Cast<Request>(request);
    auto merged = mergedResponse ? Cast<Reply>(mergedResponse) : nullptr;
    merged = Fold(*answered, merged, Cast<Reply>(response));
    mergedResponse = merged;
    response = merged;
    return {first, merged};
}

// Calls `fn(i, j, firstOfTable)` for every failed row j of every table i of the merged reply,
// and adds the row's error to the list.
template <typename Reply, typename Fn>
void ForEachFailedRow(const Reply& merged, std::vector<Error>* errors, Fn&& fn) {
    for (int i = 0; i < merged.tables_size(); ++i) {
        const auto& table = merged.tables(i);
        bool firstOfTable = true;
        for (int j = 0; j < table.rows_size(); ++j) {
            if (table.rows(j).is_ok()) continue;
            fn(i, j, firstOfTable);
            firstOfTable = false;
            AddError(table.rows(j).error(), errors);
        }
    }
}

}  // namespace

void LODOProtocolBuilder::MergeBatchResponse(const std::string& actionName,
                                             MessagePtr& firstRequest, MessagePtr& mergedResponse,
                                             MessagePtr& request, MessagePtr& response,
                                             std::vector<Error>* errors) {
    if (actionName == "BatchGetRow") {
        MergeBatchGetRowResponse(firstRequest, mergedResponse, request, response, errors);
    } else if (actionName == "BatchWriteRow") {
        MergeBatchWriteRowResponse(firstRequest, mergedResponse, request, response, errors);
    }
}

void LODOProtocolBuilder::MergeBatchWriteRowResponse(MessagePtr& firstRequest,
                                                     MessagePtr& mergedResponse,
                                                     MessagePtr& request, MessagePtr& response,
                                                     std::vector<Error>* errors) {
    auto [first, merged] = FoldReply<pb::BatchWriteRowRequest, pb::BatchWriteRowResponse>(
        firstRequest, mergedResponse, request, response, errors);
    auto next = std::make_shared<pb::BatchWriteRowRequest>();
    ForEachFailedRow(*merged, errors, [&](int i, int j, bool firstOfTable) {
        const auto& firstTable = first->tables(i);
        if (firstOfTable) {
            next->add_tables()->set_table_name(firstTable.table_name());
        }
        next->mutable_tables(next->tables_size() - 1)->add_rows()->CopyFrom(firstTable.rows(j));
    });
    // The resend stays within the caller's transaction and atomicity.
    if (first->has_transaction_id()) {
        next->set_transaction_id(first->transaction_id());
    }
    if (first->has_is_atomic()) {
        next->set_is_atomic(first->is_atomic());
    }
    request = next;
}

void LODOProtocolBuilder::MergeBatchGetRowResponse(MessagePtr& firstRequest,
                                                   MessagePtr& mergedResponse, MessagePtr& request,
                                                   MessagePtr& response,
                                                   std::vector<Error>* errors) {
    auto [first, merged] = FoldReply<pb::BatchGetRowRequest, pb::BatchGetRowResponse>(
        firstRequest, mergedResponse, request, response, errors);
    auto next = std::make_shared<pb::BatchGetRowRequest>();
    ForEachFailedRow(*merged, errors, [&](int i, int j, bool firstOfTable) {
        const auto& firstTable = first->tables(i);
        if (firstOfTable) {
            pb::TableInBatchGetRowRequest* entry = next->add_tables();
            entry->set_table_name(firstTable.table_name());
            for (const auto& name : firstTable.columns_to_get()) {
                entry->add_columns_to_get(name);
            }
            if (firstTable.has_time_range()) {
                entry->mutable_time_range()->CopyFrom(firstTable.time_range());
            }
            if (firstTable.has_max_versions()) {
                entry->set_max_versions(firstTable.max_versions());
            }
            if (firstTable.has_cache_blocks()) {
                entry->set_cache_blocks(firstTable.cache_blocks());
            }
            if (firstTable.has_filter()) {
                entry->set_filter(firstTable.filter());
            }
        }
        next->mutable_tables(next->tables_size() - 1)->add_primary_key(firstTable.primary_key(j));
    });
    request = next;
}

}  // namespace torrimo::cellvane
