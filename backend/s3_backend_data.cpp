// S3 backend: ranged reads, puts, multipart uploads and checksums.

#include "backend/object_backend_data_flow.h"
#include "backend/s3_backend_sdk.h"

namespace {

using S3DataFlow = object_backend::DataFlow<S3Sdk>;
using S3DataFlowBase = object_backend::Flow<S3Sdk>;

}  // namespace

// Each data operation hands the request to DataFlow<S3Sdk>, which uses S3Sdk's hooks. For example,
// setReadRange turns offset 100 and length 50 into the inclusive range 100 to 149.
S3Backend::S3StatusPtr S3Backend::read(std::shared_ptr<BeReadRequest> request) {
    return S3DataFlow::read(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::put(std::shared_ptr<BePutRequest> request) {
    return S3DataFlow::put(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::initUpload(std::shared_ptr<BeInitUploadRequest> request) {
    return S3DataFlow::initUpload(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::uploadPart(std::shared_ptr<BeUploadPartRequest> request) {
    return S3DataFlow::uploadPart(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::copyPart(std::shared_ptr<BeCopyPartRequest> request) {
    return S3DataFlow::copyPart(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::completeUpload(std::shared_ptr<BeCompleteUploadRequest> request) {
    return S3DataFlow::completeUpload(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::abortUpload(std::shared_ptr<BeAbortUploadRequest> request) {
    return S3DataFlow::abortUpload(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::listMultipartUpload(
    std::shared_ptr<BeListMultipartUploadRequest> request) {
    return S3DataFlow::listMultipartUpload(*this, *request);
}

// The checksum methods use the base Flow rather than DataFlow. The lambda picks which field of the
// HEAD reply becomes the checksum; here it is the ETag.
S3Backend::S3StatusPtr S3Backend::getFileChecksum(std::shared_ptr<BeChecksumRequest> request) {
    return S3DataFlowBase::headChecksum(*this, *request, "GetFileChecksum ", " checksum ",
                                        [](const S3HeadObjectResponse& r) { return r.getEtag(); });
}

// The same HEAD flow as above, but returning the CRC-32 field and logging under the checksum2
// labels.
S3Backend::S3StatusPtr S3Backend::getFileChecksum2(std::shared_ptr<BeChecksumRequest> request) {
    return S3DataFlowBase::headChecksum(
        *this, *request, "GetFileChecksum2 ", " checksum2 ",
        [](const S3HeadObjectResponse& r) { return r.getChecksumCrc32(); });
}
