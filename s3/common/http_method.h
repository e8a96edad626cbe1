#pragma once

// The method of an S3 request; the numbers are what the transport and the logs see. The type lives
// in namespace s3 because the object-store SDK has a method type of the same name; the values are
// named S3_* and are used unqualified.
namespace s3 {
enum HTTP_METHOD : int { S3_GET = 0, S3_HEAD = 1, S3_PUT = 2, S3_POST = 3, S3_DELETE = 4 };
}  // namespace s3

using s3::S3_DELETE;
using s3::S3_GET;
using s3::S3_HEAD;
using s3::S3_POST;
using s3::S3_PUT;
