#pragma once

// The shared body of the object input streams; included only by the two stream sources, each of
// which defines its traits (options type, one ranged GET) and instantiates the template.

#include <algorithm>
#include <string>

#include "backend/object_input_streams.h"
#include "common/kestrun_url.h"
#include "common/kestrun_util.h"
#include "rpc/iobuf.h"

namespace object_stream {

// A URL that does not parse reads as an empty host and path.
inline ObjectUrlParts splitUrl(const StringPtr& url) {
    KestrunUrl parsed(url ? *url : std::string());
    const std::string host = parsed.getHost();
    const size_t dot = host.find('.');
    ObjectUrlParts parts;
    parts.bucket = std::make_shared<std::string>(host.substr(0, dot));
    parts.hostRest =
        std::make_shared<std::string>(dot == std::string::npos ? "" : host.substr(dot + 1));
    const std::string raw = parsed.getRawPath();
    parts.object =
        KestrunUtil::pathToQorPath(std::make_shared<std::string>(raw.empty() ? "/" : raw));
    if (!parts.object) parts.object = std::make_shared<std::string>();
    return parts;
}

// Success, or the status's code and message.
template <class Status>
HandleCtxPtr resultOf(const std::shared_ptr<Status>& status) {
    auto result = std::make_shared<HandleCtx>();
    if (status && status->code != 0) {
        result->code = status->code;
        result->message = status->message;
    }
    return result;
}

}  // namespace object_stream

template <class Traits>
ObjectFileInputStream<Traits>::ObjectFileInputStream(const StringPtr& url,
                                                     const QorOpContextPtr& context)
    : context_(context) {
    ObjectUrlParts parts = object_stream::splitUrl(url);
    object_ = parts.object;
    bucket_ = parts.bucket;
    options_ = Traits::makeOptions(context, parts);
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::init() {
    return std::make_shared<HandleCtx>();
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::readAt(int64_t position, IOBufPtr& chain,
                                                   int64_t length) {
    // A length of 0 or less reads to the end of the object: an open range from `position`.
    const int64_t last = length > 0 ? position + length - 1 : -1;
    IOBufPtr data;
    auto result = Traits::get(options_, context_, bucket_, object_, position, last, data);
    if (result->code != 0) return result;
    if (!data) data = std::make_shared<rpc::IOBuf>();
    // A store that ignored the range sends more than was asked for, starting elsewhere than at
    // `position`: none of it can be handed out as the bytes asked for.
    if (length > 0 && data->size() > static_cast<size_t>(length)) {
        const std::string text = "Range not honoured: received " + std::to_string(data->size()) +
                                 " bytes for a read of " + std::to_string(length);
        return std::make_shared<HandleCtx>(kShortReadCode, text.c_str());
    }
    chain = data;
    return result;
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::readCurrent(IOBufPtr& chain, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    IOBufPtr data;
    auto result = readAt(position_, data, length);
    if (result->code == 0) {
        position_ += static_cast<int64_t>(data->size());
        chain = data;
    }
    return result;
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::copyOut(const HandleCtxPtr& result,
                                                    const IOBufPtr& chain, char* buffer,
                                                    int length) {
    if (result->code != 0 || length <= 0) return result;
    const size_t got = chain->copy_to(buffer, static_cast<size_t>(length));
    if (got < static_cast<size_t>(length)) {
        const std::string text = "Short read: received " + std::to_string(got) + " of " +
                                 std::to_string(length) + " bytes";
        return std::make_shared<HandleCtx>(kShortReadCode, text.c_str());
    }
    return result;
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::readFully(char* buffer, int length) {
    IOBufPtr chain;
    auto result = readCurrent(chain, length);
    return copyOut(result, chain, buffer, length);
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::readFully(IOBufPtr& chain, int length) {
    return readCurrent(chain, length);
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::seek(long position) {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = position;
    return std::make_shared<HandleCtx>();
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::readFully(long position, char* buffer, int length) {
    IOBufPtr chain;
    auto result = readAt(position, chain, length);
    return copyOut(result, chain, buffer, length);
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::readFully(long position, IOBufPtr& chain, int length) {
    return readAt(position, chain, length);
}

template <class Traits>
HandleCtxPtr ObjectFileInputStream<Traits>::readFully(IOBufPtr& chain) {
    return readAt(0, chain, 0);
}

template <class Traits>
long ObjectFileInputStream<Traits>::getPosition() {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}
