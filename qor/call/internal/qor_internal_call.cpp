/*
 * Builds the shared pieces of the directory calls: status objects, readers of the failure map,
 * option sets for the prefix-link feature, and a flat paging walk over a prefix. Each listFlat
 * page uses a fresh ListObjectsCall and resumes from the reply's next marker. A page is handed to
 * the callback before the walk checks whether the listing can go on.
 */
#include "qor/call/internal/qor_internal_call.h"

#include "common/error_msg.h"

namespace qor {

std::string failureText(const QorStatus& status) {
    return ", errorCode: " + std::to_string(status.code) +
           ", errorMessage: " + show(status.message);
}

QorPrefixLinkOptions::QorPrefixLinkOptions(const std::shared_ptr<QorRequestOptions>& options)
    : source(options), destination(options) {
    // Without either header, both members hold the caller's own options object, not a copy.
    if (auto prefix = optionHeader(*options, PREFIX_COMMON_PREFIX_KEY)) {
        destination = prefixOptions(*options, prefix);
    }
    // The copy-source value is sent under the common-prefix header name, so source requests act as
    // if that prefix were the destination prefix.
    if (auto copySource = optionHeader(*options, PREFIX_COPY_SOURCE_PREFIX_KEY)) {
        source = prefixOptions(*options, copySource);
    }
}

QorStatusPtr okStatus() { return std::make_shared<QorStatus>(); }

QorStatusPtr makeStatus(int code, const std::string& message) {
    auto s = std::make_shared<QorStatus>();
    s->code = code;
    s->message = std::make_shared<std::string>(message);
    return s;
}

QorStatusPtr stalledListing(const StringPtr& bucket, const StringPtr& prefix,
                            const StringPtr& marker) {
    return makeStatus(ErrorCode::kQorOpError, "Listing of prefix " + text(prefix) + " in bucket " +
                                                  text(bucket) + " does not move on from marker " +
                                                  text(marker));
}

void recordFailure(QorFailureMap& failures, const QorStatus& status) {
    // Keys are StringPtr handles, so the same handle recorded twice keeps only the last code,
    // while two handles with equal text stay separate entries.
    failures.insert(status.message, status.code);
}

QorStatusPtr firstFailure(QorFailureMap& failures) {
    StringPtr message;
    int code = 0;
    // "First" follows std::map order over shared_ptr keys, which is the order of the string
    // addresses, not of the message text.
    if (!failures.first(message, code)) return nullptr;
    auto s = std::make_shared<QorStatus>();
    s->code = code;
    s->message = message;
    return s;
}

QorStatusPtr drainFailures(QorFailureMap& failures) {
    StringPtr message;
    int code = 0;
    bool any = false;
    std::string joined;
    // Pops in address order; the code left after the loop is the one from the last entry popped,
    // and a null message adds nothing to the text.
    while (failures.popFirst(message, code)) {
        any = true;
        joined += text(message);
    }
    if (!any) return nullptr;
    return makeStatus(code, joined);
}

StringPtr optionHeader(const QorRequestOptions& options, const std::string& name) {
    const auto& headers = options.getRequestHeaders();
    if (!headers) return nullptr;
    auto it = headers->find(name);
    if (it == headers->end()) return nullptr;
    // A header present with a null value yields empty text, so callers still see it as set and
    // send "" as the prefix.
    return it->second ? it->second : newText();
}

std::shared_ptr<QorRequestOptions> prefixOptions(const QorRequestOptions& options,
                                                 const StringPtr& prefixValue) {
    // Carries over only the endpoint, credential, retry, timeout, HTTPS and domain settings; any
    // other headers of the original are dropped.
    auto o = std::make_shared<QorRequestOptions>(options.getEndpoint(), options.getCredential(),
                                                 options.getRetryCount(), options.getTimeout(),
                                                 options.getConnectionTimeout());
    o->setEnableHttps(options.getEnableHttps());
    o->setSecondLevelDomain(options.getSecondLevelDomain());
    // The value goes into a new string, so later changes to prefixValue do not reach these
    // options.
    auto headers = std::make_shared<std::unordered_map<std::string, StringPtr>>();
    (*headers)[PREFIX_COMMON_PREFIX_KEY] = newText(text(prefixValue));
    o->setRequestHeaders(headers);
    return o;
}

}  // namespace qor

#include "qor/call/qor_list_calls.h"

namespace qor {

QorStatusPtr listFlat(const std::shared_ptr<QorRequestOptions>& options, const StringPtr& bucket,
                      const StringPtr& prefix, const char* source,
                      const std::function<void(const ObjectSummaryList&)>& onPage, int pageSize) {
    StringPtr marker = newText();
    // An empty delimiter groups nothing, so keys in every sub-directory come back as objects.
    const StringPtr delimiter = newText();
    for (bool truncated = true; truncated;) {
        ListObjectsCall list(options);
        list.getRequest()->setBucket(bucket);
        list.getRequest()->setPrefix(prefix);
        list.getRequest()->setMarker(marker);
        list.getRequest()->setMaxKeys(pageSize);
        list.getRequest()->setDelimter(delimiter);
        auto status = list.execute();
        if (status->code != 0) {
            QOR_VLOG(source, 98) << "Failed to list path " << show(prefix);
            return status;
        }
        const auto& page = list.getResponse();
        // The callback sees this page even when the check below then fails the walk.
        if (page->getObjectList()) onPage(*page->getObjectList());
        const StringPtr previous = marker;
        marker = newText(text(page->getNextMarker()));
        truncated = page->getIsTruncated();
        // Example: a truncated page read from marker "d/7" that returns next marker "d/7" or none
        // is reported as stalled.
        if (truncated && (marker->empty() || *marker == *previous)) {
            return stalledListing(bucket, prefix, previous);
        }
    }
    return okStatus();
}

}  // namespace qor
