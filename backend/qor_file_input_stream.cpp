// The object-store input stream: ranged GETs through the object-store SDK.

#include "backend/object_input_stream_impl.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_request_options.h"
#include "qor/qor_status.h"

using object_stream::resultOf;

std::shared_ptr<QorRequestOptions> QorStreamTraits::makeOptions(const QorOpContextPtr& context,
                                                                const ObjectUrlParts&) {
    // The endpoint comes from the context alone; the request class falls back to its default.
    if (context) return context->getRequestOptions();
    return QorOpContext(emptyCredential()).getRequestOptions();
}

HandleCtxPtr QorStreamTraits::get(const std::shared_ptr<Options>& options, const QorOpContextPtr&,
                                  const StringPtr& bucket, const StringPtr& object, int64_t first,
                                  int64_t last, IOBufPtr& data) {
    GetObjectCall call(options);
    call.getRequest()->setBucket(bucket);
    call.getRequest()->setObject(object);
    call.getRequest()->setRange(first, last);
    auto status = call.execute();
    auto result = resultOf(status);
    if (result->code == 0) data = call.getResponse()->getObjectData();
    return result;
}

template class ObjectFileInputStream<QorStreamTraits>;
