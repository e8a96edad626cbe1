/*
 * Walks the rows of a range read page by page. The constructor copies the request and fetches
 * until it has rows or the range is done. Next hands out the buffered rows and refetches as soon
 * as the buffer empties, so an empty buffer means the range is exhausted.
 */
#include "lodo/coreimpl/row_range_iterator.h"

#include "lodo/coreimpl/lodo_client_interface.h"
#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/plain_buffer_builder.h"

namespace torrimo::cellvane {

RowRangeIterator::RowRangeIterator(ILodoClient& client, const GetRangeRequest& request)
    : mClient(client), mRequest(std::make_shared<GetRangeRequest>(request)) {
    MoveNextRange();
}

std::shared_ptr<Row> RowRangeIterator::Next() {
    if (mRows.empty()) {
        throw LODOClientException("No more row.");
    }
    std::shared_ptr<Row> row = mRows.front();
    mRows.pop_front();
    if (mRows.empty()) {
        MoveNextRange();
    }
    return row;
}

void RowRangeIterator::MoveNextRange() {
    // A page with no rows but a next start key is followed by another fetch.
    while (mRows.empty() && !mFinished) {
        std::shared_ptr<GetRangeResult> result = mClient.GetRange(mRequest);
        for (const auto& row : result->GetRows()) {
            mRows.push_back(row);
        }
        if (!result->HasNextStartPrimaryKey()) {
            mFinished = true;
            break;
        }
        const PrimaryKey& next = result->GetNextStartPrimaryKey();
        // An empty page whose next start key encodes to the same bytes as the key just sent would
        // repeat forever, so it throws.
        if (mRows.empty()) {
            const PrimaryKey& sent = mRequest->GetRowQueryCriteria().GetInclusiveStartPrimaryKey();
            if (PlainBufferBuilder::SerializePrimaryKey(next) ==
                PlainBufferBuilder::SerializePrimaryKey(sent)) {
                throw LODOClientException("The range read returned no row and the same start key.");
            }
        }
        mRequest->SetInclusiveStartPrimaryKey(next);
    }
}

}  // namespace torrimo::cellvane
