#pragma once

// The method of an S3 request; the numbers are what the transport and the logs see.
enum HTTP_METHOD : int { S3_GET = 0, S3_HEAD = 1, S3_PUT = 2, S3_POST = 3, S3_DELETE = 4 };
