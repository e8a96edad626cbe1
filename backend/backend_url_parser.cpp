/*
 * Parses an object-store URL into bucket, endpoint, object key and credentials for either status
 * type, recording failures in the parser's status instead of throwing. The constructor checks URL
 * shape, bucket, user info and wildcards in that order. Only the first check returns early, so a
 * later failure overwrites the code and message of an earlier one.
 */
#include "backend/backend_url_parser.h"

#include <type_traits>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "common/secret_mask.h"
#include "common/str_util.h"
#include "qor/qor_status.h"
#include "s3/model/s3_records.h"

namespace {

// Warning texts of the two parsers.
struct ParserTexts {
    const char* invalid;
    const char* emptyBucket;
    bool emptyBucketWithUrl;
    const char* wildcard;
};

template <class Status>
constexpr ParserTexts textsFor() {
    if constexpr (std::is_same_v<Status, QorStatus>) {
        return {"Invalid QOR path: ", "Failed parse QOR path due to bucket is empty: ", true,
                "Invalid qor path "};
    } else {
        return {"Invalid path ", "Failed due to empty bucket", false, "Invalid path "};
    }
}

}  // namespace

std::string displayUrl(const std::string& url) { return maskUrlUserInfo(url); }

// A null pointer gives the placeholder text instead of being dereferenced.
std::string displayUrl(const StringPtr& url) { return url ? displayUrl(*url) : "<null>"; }

template <class Status>
bool BackendUrlParser<Status>::ok() const {
    return status->code == 0;
}

template <class Status>
void BackendUrlParser<Status>::fail(int code, const std::string& message) {
    status->code = code;
    status->message = std::make_shared<std::string>(message);
}

template <class Status>
BackendUrlParser<Status>::BackendUrlParser(const std::string& text)
    : url(text), status(std::make_shared<Status>()) {
    constexpr ParserTexts texts = textsFor<Status>();
    const std::string shown = displayUrl(text);
    // Without a scheme or host no bucket can be named, so parsing stops here and every other field
    // stays null.
    if (!url.isValid() || url.getScheme().empty() || url.getHost().empty()) {
        KLOG(WARNING) << texts.invalid << shown;
        fail(ErrorCode::kInvalidPath, "Invalid url for the path " + shown);
        return;
    }
    // An empty raw path becomes "/" so that isBucketRoot holds for a bare bucket URL.
    rawPath = std::make_shared<std::string>(url.getRawPath().empty() ? "/" : url.getRawPath());

    const std::string host = url.getHost();
    const size_t dot = host.find('.');
    // The host splits at its first dot: "data.region.store" gives bucket "data" and endpoint
    // "region.store"; "data" alone gives an empty endpoint.
    bucket = std::make_shared<std::string>(host.substr(0, dot));
    endpoint = std::make_shared<std::string>(dot == std::string::npos ? "" : host.substr(dot + 1));
    if (bucket->empty()) {
        if (texts.emptyBucketWithUrl) {
            KLOG(WARNING) << texts.emptyBucket << shown;
        } else {
            KLOG(WARNING) << texts.emptyBucket;
        }
        fail(ErrorCode::kInvalidArguments, "Empty bucket");
    }

    StringPtrList pieces;
    StrUtil::splitString(url.getUserInfo(), ":", pieces);
    // No user info yields three empty strings, and two parts leave securityToken null. One part,
    // or four or more, fail.
    if (pieces.empty()) {
        accessKeyId = std::make_shared<std::string>();
        accessKeySecret = std::make_shared<std::string>();
        securityToken = std::make_shared<std::string>();
    } else if (pieces.size() == 2 || pieces.size() == 3) {
        accessKeyId = pieces[0];
        accessKeySecret = pieces[1];
        if (pieces.size() == 3) securityToken = pieces[2];
    } else {
        KLOG(WARNING) << "Invalid user info";
        fail(ErrorCode::kInvalidPath, "Invalid user info");
    }

    objectKey = KestrunUtil::pathToQorPath(rawPath);

    const std::string path = url.getPath();
    if (path.find('*') != std::string::npos) {
        StringPtrListPtr components =
            KestrunUtil::getComponents(std::make_shared<std::string>(path));
        for (size_t i = 0; components && i + 1 < components->size(); ++i) {
            if ((*components)[i]->find('*') != std::string::npos) {
                KLOG(WARNING) << texts.wildcard << shown;
                fail(ErrorCode::kInvalidPath, "Invalid url for the path " + shown);
                break;
            }
        }
    }
}

template class BackendUrlParser<QorStatus>;
template class BackendUrlParser<S3Status>;
