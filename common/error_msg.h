#pragma once

// The shared error codes. 0 is success; every other value a failure. ErrorMsg gives the default
// text of the 54 codes that have one; failure sites report a code with a message of their own.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/string_ptr.h"

// Code to default text; complete before main runs, read-only afterwards.
extern const std::unordered_map<int32_t, std::string> ErrorMsg;

// The default text of a code, or an empty text for a code that has none.
const std::string& errorMsgOf(int32_t code);

namespace ErrorCode {
inline constexpr int32_t kOk = 0;
// 22000-22999: allocation and table-service configuration
inline constexpr int32_t kFailedToAllocateObject = 22000;
inline constexpr int32_t kLodoConfigurationError = 22001;
inline constexpr int32_t kVornelTableGetError = 22002;
// 23000-23999: requests, servers, client components, local files, checksums, HDFS streams
inline constexpr int32_t kInvalidArguments = 23000;
inline constexpr int32_t kInternalServerError = 23001;
inline constexpr int32_t kServerLogicError = 23002;
inline constexpr int32_t kNoCredentials = 23004;
inline constexpr int32_t kComponentMissing = 23005;
inline constexpr int32_t kNoPermission = 23006;
inline constexpr int32_t kFlatbufferCorrupted = 23007;
inline constexpr int32_t kInvalidPath = 23008;
inline constexpr int32_t kLocalFileWriteError = 23009;
inline constexpr int32_t kLocalFileReadError = 23010;
inline constexpr int32_t kNoAvailableSlot = 23011;
inline constexpr int32_t kChecksumFileError = 23012;
inline constexpr int32_t kHdfsStreamError = 23013;
// 24000-24999: cache nodes, downloads and streams
inline constexpr int32_t kNodeDownloadError = 24000;
inline constexpr int32_t kQorDownloadError = 24001;
inline constexpr int32_t kNodeNotReady = 24002;
inline constexpr int32_t kClientNotRegisteredToNode = 24003;
inline constexpr int32_t kNodeCannotConnectServer = 24004;
inline constexpr int32_t kReplicaNotSufficient = 24005;
inline constexpr int32_t kQorFail = 24006;
inline constexpr int32_t kStreamAlreadyClosed = 24007;
inline constexpr int32_t kStreamNotCreated = 24008;
inline constexpr int32_t kStreamCloseError = 24009;
inline constexpr int32_t kAsyncUploadFlushError = 24010;
// 25000-25099: namespace and file operations
inline constexpr int32_t kFileExistsAsFile = 25000;
inline constexpr int32_t kFileExistsAsDirectory = 25001;
inline constexpr int32_t kFileNotFound = 25002;
inline constexpr int32_t kServerBackendDatabaseError = 25003;
inline constexpr int32_t kBuildPathError = 25004;
inline constexpr int32_t kFinalizeError = 25005;
inline constexpr int32_t kUnknownFileType = 25006;
inline constexpr int32_t kFileNotFinalized = 25007;
inline constexpr int32_t kDeleteNotAllowed = 25008;
inline constexpr int32_t kDirectoryNotEmpty = 25009;
inline constexpr int32_t kDestinationIsChildOfSource = 25010;
inline constexpr int32_t kParentOfDestinationIsFile = 25011;
inline constexpr int32_t kParentOfDestinationNotFound = 25012;
inline constexpr int32_t kParentOfDestinationExistsAsFile = 25013;
inline constexpr int32_t kSrcFileNotFound = 25014;
inline constexpr int32_t kDstExistsAsFile = 25015;
inline constexpr int32_t kNoPermissionToFile = 25016;
inline constexpr int32_t kUpdateBackendError = 25017;
inline constexpr int32_t kNodeNotRegistered = 25018;
inline constexpr int32_t kUpdateFilterError = 25019;
inline constexpr int32_t kGetFileIdError = 25020;
inline constexpr int32_t kRenameLockHeld = 25022;
inline constexpr int32_t kTieredOpNotAllowed = 25024;
inline constexpr int32_t kRenameOntoSourceDirectory = 25025;
inline constexpr int32_t kRenameOntoSourceFile = 25026;
inline constexpr int32_t kSourceNotResolved = 25027;
inline constexpr int32_t kMissingRequestHeader = 25030;
inline constexpr int32_t kMissingCredentials = 25031;
inline constexpr int32_t kInvalidTokenCredential = 25032;
inline constexpr int32_t kInvalidCredentialProvider = 25033;
// 25100-25199: extended attributes
inline constexpr int32_t kAttrInternalError = 25100;
inline constexpr int32_t kAttrNotFound = 25101;
inline constexpr int32_t kAttrSetError = 25102;
// 25200-25299: object-store operations, decompression, read time-outs
inline constexpr int32_t kQorOpError = 25201;
inline constexpr int32_t kOperationNotSupportedByStore = 25202;
inline constexpr int32_t kDecompressError = 25203;
inline constexpr int32_t kQorReadTimeout = 25206;
// 26000-26999: table-service updates
inline constexpr int32_t kUpdateLodoError = 26000;
inline constexpr int32_t kLodoConditionalUpdateError = 26001;
inline constexpr int32_t kLodoBatchTooLarge = 26002;
inline constexpr int32_t kLodoNoCredentialRefresh = 26006;
// 27000-27099: failures of internal RPC calls that callers retry
inline constexpr int32_t kRetriableRpcFirst = 27000;
inline constexpr int32_t kRetriableRpcLast = 27099;
// 28000: operation not supported
inline constexpr int32_t kOperationNotSupported = 28000;

inline constexpr bool isRetriableRpcError(int32_t code) {
    return code >= kRetriableRpcFirst && code <= kRetriableRpcLast;
}
}  // namespace ErrorCode

// Reserved names shared by every component. Inline, so that they are built before any static
// object of a file that includes this header.
inline const StringPtr CACHE_MODE_NS_NAME = std::make_shared<std::string>("cache_ns");
inline const StringPtr HDFS_NS_NAME = std::make_shared<std::string>("hdfs_ns");
inline const StringPtr UNKNOWN_NS_NAME = std::make_shared<std::string>("unknown_ns");
inline const StringPtr EMPTY_NS_NAME = std::make_shared<std::string>("empty_ns");
inline const StringPtr kSuperUser = std::make_shared<std::string>("hadoop");
