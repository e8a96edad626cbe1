// RowRangeIterator: one walk over every row of a range read, page by page. It reads with its
// own copy of the request through the client (which must outlive it), hands rows out one by one
// and reads the next page from the next start key when its buffer runs empty. A failed read
// propagates and stops the walk; an empty page that would send the same start key again is
// refused, so a misbehaving reply cannot loop forever. One thread at a time.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "lodo/coreimpl/lodo_row_request.h"

namespace torrimo::cellvane {

class ILodoClient;

template <typename T>
class Iterator {
  public:
    virtual ~Iterator() = default;
    virtual bool HasNext() = 0;
    virtual T Next() = 0;
};

class RowRangeIterator : public Iterator<std::shared_ptr<Row>> {
  public:
    // Reads the first page; its failure leaves the constructor.
    RowRangeIterator(ILodoClient& client, const GetRangeRequest& request);

    bool HasNext() override { return !mRows.empty(); }
    // Throws "No more row." when nothing is buffered.
    std::shared_ptr<Row> Next() override;

  private:
    void MoveNextRange();

    ILodoClient& mClient;
    std::shared_ptr<GetRangeRequest> mRequest;
    std::deque<std::shared_ptr<Row>> mRows;
    bool mFinished = false;
};

}  // namespace torrimo::cellvane
