// The S3 input stream: ranged GETs through the S3 SDK.

#include "backend/object_input_stream_impl.h"
#include "backend/s3_request_options_builder.h"
#include "s3/call/base/s3_object_calls.h"
#include "s3/call/s3_request_options.h"

using object_stream::resultOf;

// The URL's host part is the endpoint unless the context names a non-empty one. Defaults come from
// a default-constructed S3OptionDefaults, not from any backend's conf.
std::shared_ptr<S3RequestOptions> S3StreamTraits::makeOptions(const QorOpContextPtr& context,
                                                              const ObjectUrlParts& parts) {
    StringPtr endpoint = parts.hostRest;
    if (context && context->getEndpoint() && !context->getEndpoint()->empty()) {
        endpoint = context->getEndpoint();
    }
    return makeS3RequestOptions(context, endpoint, S3OptionDefaults());
}

HandleCtxPtr S3StreamTraits::get(const std::shared_ptr<Options>& options,
                                 const QorOpContextPtr& context, const StringPtr& bucket,
                                 const StringPtr& object, int64_t first, int64_t last,
                                 IOBufPtr& data) {
    S3GetObjectCall call(options);
    call.request->setBucket(bucket);
    call.request->setObject(object);
    // The whole object needs no range: S3 refuses any range of an empty object.
    if (first > 0 || last >= first) setS3ReadRange(*call.request, first, last);
    // User headers from the context are copied onto this GET one by one; entries with a null value
    // are dropped.
    if (context && context->getUserRequestHeaders()) {
        for (const auto& [name, value] : *context->getUserRequestHeaders()) {
            if (value) call.request->setHeader(name, value);
        }
    }
    auto status = call.execute();
    // A 416 at the object's end counts as a successful empty read: data becomes an empty buffer
    // and a fresh HandleCtx is returned. For example, this happens when reading at offset 1000 of
    // a 1000-byte object.
    if (s3ReadAtEnd(*status, *call.response, first)) {
        data = std::make_shared<rpc::IOBuf>();
        return std::make_shared<HandleCtx>();
    }
    auto result = resultOf(status);
    if (result->code == 0) data = call.response->getObjectData();
    return result;
}

template class ObjectFileInputStream<S3StreamTraits>;
