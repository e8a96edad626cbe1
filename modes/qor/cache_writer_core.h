#pragma once

// CacheWriterCore: what the two object-store cache-mode writers share. Written bytes are staged in
// local part files of exactly 8 MiB ("qor-write-<tag>-<url hash>-<start ms>-<n>" in the temporary
// data directories, <tag> naming the process: see common/staging_owner.h); the first full part
// starts a multipart upload, recorded beside the part files until it is completed or aborted, and
// each full part goes to the file's part-upload task group. At close the object is made from the
// parts (completion), from the one open part file (a single put) or as an empty object, and
// registered with the namespace service when the metadata cache is on.
//
// Appending (a context with the append flag over a non-empty file): before the first new byte is
// staged, the present content is carried into the new object. Its whole 8 MiB parts are copied
// inside the store as the first parts of the upload; the rest is read back into the first part
// file, ahead of the new bytes. Every part but the last thus stays a full part, and the old object
// stays readable as it was until the commit at close replaces it. The file must still be the one
// the context describes (size and ETag) when it is carried over and when it is committed; a file
// changed by someone else in between fails the write or the close instead of losing their bytes
// or ours. A close without new bytes leaves the file untouched.
//
// Sound rules kept here for both writers: a part file leaves the local disk only once its bytes
// are in the store; every call operation completes its call; a writer that fails stays failed.
//
// Threading: no lock; the owner calls one operation at a time. Part uploads run on the upload pool
// and are read only through the task group.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modes/qor/cache_abstract_writer.h"
#include "qor/qor_records.h"

class BlockletWriter;
class BufferTokenRef;
class CacheQorUploadTaskGroup;
class CacheWriteContext;
class ClientCallBase;
class FsBackend;
class InodeInfo;
class LibQorMain;
class QorOpContext;

using QorPartInfoList = std::vector<std::shared_ptr<QorPartInfo>>;

class CacheWriterCore : public CacheAbstractWriter {
  public:
    static constexpr int64_t kPartSize = 8388608;
    static constexpr int32_t kBufferWaitSeconds = 30;
    // The largest range of the present content that one in-store part copy carries over.
    static constexpr int64_t kCopyPartSize = 16 * kPartSize;

    // Registers a finished file with the namespace service (the cache-mode namespace calls):
    // 0, or a failure code with its message.
    using NamespaceFinalizer =
        std::function<int32_t(const std::shared_ptr<ClientCallBase>& call, const StringPtr& path,
                              InodeInfo& status, StringPtr& message)>;
    // The object-store mode's registration, used by a writer that has no finalizer of its own.
    static void setNamespaceFinalizer(NamespaceFinalizer finalizer);

    // What differs between the stores whose files the core stages.
    struct Naming {
        // The store's name in log lines.
        const char* store = "QOR";
        // S3's storage-class names ("STANDARD", "STANDARD_IA", "GLACIER", "DEEP_ARCHIVE") instead
        // of the object store's ("Standard", "IA", "Archive", "ColdArchive").
        bool s3StorageClasses = false;
        // Part-file names: this prefix, "<url hash>-<start ms>-<n>"; empty gives the owner-tagged
        // object-store names.
        std::string partPrefix;
    };

    explicit CacheWriterCore(std::shared_ptr<LibQorMain> main);
    ~CacheWriterCore() override;

    // Deletes the local files that the task group was handed and a single-put file that was not
    // uploaded. A writer that aborts on failure and was not closed successfully also deletes its
    // open part file and, once its running part uploads have ended, aborts its multipart upload
    // (once); the recoverable writer leaves both for recovery.
    void cleanUp() override;
    // This writer's own registration with the namespace service (its mode's), in place of the
    // process's object-store one.
    void setFinalizer(NamespaceFinalizer own) { finalizer = std::move(own); }
    // The store's names; set before init.
    void setNaming(Naming names) { naming = std::move(names); }
    // How long init waits for the write-buffer quota (30 seconds); set before init.
    void setBufferWaitSeconds(int32_t seconds) { bufferWaitSeconds = seconds; }

    // Observers for tests.
    const StringPtr& getUploadId() const { return uploadId; }
    const StringPtr& getPartFilePath() const { return partFilePath; }
    const std::shared_ptr<CacheQorUploadTaskGroup>& getTaskGroup() const { return taskGroup; }
    bool hasFailed() const { return failed; }
    // The size of the present content still to be carried over ahead of the first new byte (0
    // when there is none or it has been carried over).
    int64_t pendingAppendBase() const { return appendPending ? appendBase : 0; }

  protected:
    // Steps shared by both writers' init up to the task group: context, backend URL, storage
    // class, checksum, URL text, part-file prefix, object key. 0, or -1 with the handle filled.
    // The context's storage-class code maps 1 "Standard", 2 "IA", 3 "Archive", 4 "ColdArchive";
    // any other code gives `otherClass`.
    int initFile(const std::shared_ptr<LibclientWriteContext>& context,
                 const std::shared_ptr<HandleCtx>& handle, const char* otherClass);
    // Makes the task group and takes the write-buffer quota; 0, or -1 with the handle filled.
    int initBuffer(const std::shared_ptr<HandleCtx>& handle);
    static void setHandleCtx(const std::shared_ptr<HandleCtx>& handle, const std::string& message);

    // Completes the call with an error; `failed` is set when asked.
    void failCall(const std::shared_ptr<ClientCallBase>& call, int32_t code,
                  const StringPtr& message, bool setFailed = true);
    void failCall(const std::shared_ptr<ClientCallBase>& call, int32_t code,
                  const std::string& message, bool setFailed = true);
    // Fails the call with a backend operation's failure (a missing result counts as one).
    void failCall(const std::shared_ptr<ClientCallBase>& call,
                  const std::shared_ptr<HandleCtx>& result);
    static void replyEmpty(const std::shared_ptr<ClientCallBase>& call);

    // Takes the append flag and the present content's size and ETag from the context; -1 with
    // the handle filled when an append has no status of the file.
    int initAppend(const std::shared_ptr<HandleCtx>& handle);
    // Carries the present content over (see above); 0, or -1 with the call failed.
    int carryOverBase(const std::shared_ptr<ClientCallBase>& call);
    // Whether the file in the store still is the one being appended to; 0, or -1 with the call
    // failed.
    int checkBaseUnchanged(const std::shared_ptr<ClientCallBase>& call);

    // Opens the next part file: with fail-over, every directory from the one the clock picks;
    // else only that one. 0, or -1 (`partFilePath` names the last path tried; no directory at all
    // is -1 too). A part file is a new file (0600, never through a link, never one that exists);
    // directories are not made: a missing one counts as unwritable.
    int initTempWriter(bool failOver);
    // The staging part of a write: refuses after a failure or a failed part upload, opens a part
    // file, appends, hands a full part over. 0, or -1 with the call completed. `handedOver` tells
    // whether a full part went to the task group.
    int stageWrite(const std::shared_ptr<BlockletWriterWriteCall>& call, const char* data,
                   uint64_t length, bool failOver, bool& handedOver);
    virtual std::string openFailureMessage() const = 0;
    // Closes and drops the open part file; -1 with the call failed.
    int closePartFile(const std::shared_ptr<ClientCallBase>& call);
    bool tryToInitUploadId(const std::shared_ptr<ClientCallBase>& call);
    void submitTask();
    // Every task's outcome in submission order; the first failed part aborts the upload and fails
    // the call (-1). The parts' infos go to `parts` when given.
    int collectParts(const std::shared_ptr<ClientCallBase>& call, QorPartInfoList* parts);
    int waitForAllPartUploaded(const std::shared_ptr<ClientCallBase>& call);
    // Makes the object at close: completion, single put or empty object. -1 with the call
    // failed.
    int makeObject(const std::shared_ptr<ClientCallBase>& call);
    // With the metadata cache on: status of the object and registration with the namespace
    // service. -1 with the call failed, also when the status cannot be had (nothing is
    // registered then).
    int registerWithNamespace(const std::shared_ptr<ClientCallBase>& call);
    // One put of `length` bytes to `path`, with the file's storage class and checksum when asked;
    // the ETag and version id land in `putResult`.
    std::shared_ptr<HandleCtx> putObject(const StringPtr& path, const char* data, int64_t length,
                                         bool withAttributes);
    // The first steps of close shared by both writers: refusal after a failure, the object made,
    // the namespace registration. 0, or -1 with the call completed.
    int makeAndRegister(const std::shared_ptr<ClientCallBase>& call);
    // Completes the close with the object's ETag and version id, and the request id when given.
    void replyClose(const std::shared_ptr<ClientCallBase>& call, const StringPtr& request);
    // Aborts the open multipart upload once (nothing when none was started), after the part
    // uploads still running have ended and those not started were dropped.
    void abortUpload();
    // Records the started upload beside the part files, so that a successor process can abort
    // it when this one ends without closing the file; dropped once completed or aborted.
    void recordUpload();
    void dropUploadRecord();
    // Whether a failure aborts the open upload (a recoverable file keeps it for recovery).
    bool abortOnFailure = true;
    // Whether a write may cross into the next part file; otherwise such a write is refused.
    bool splitAcrossParts = false;
    Naming naming;
    NamespaceFinalizer finalizer;
    // Set once a close completed its call with success.
    bool closeCompleted = false;
    int32_t bufferWaitSeconds = kBufferWaitSeconds;

  public:
    std::shared_ptr<LibQorMain> main;
    std::shared_ptr<CacheWriteContext> context;
    StringPtrListPtr tempDirs;
    StringPtr partFilePrefix;
    // "<url hash>-<start ms>": names the part files and the upload record of this file.
    std::string partFileStem;
    StringPtr uploadRecordPath;
    StringPtr filePath;
    StringPtr url;
    StringPtr objectKey;
    StringPtr uploadId;
    StringPtr partFilePath;
    std::shared_ptr<BlockletWriter> partWriter;
    bool directUploaded = false;
    int64_t partCounter = 0;
    int64_t partBytes = 0;
    std::shared_ptr<FsBackend> backend;
    std::shared_ptr<QorOpContext> opContext;
    StringPtr storageClass;
    StringPtr checksum;
    int32_t maxPendingTasks = 10;
    std::shared_ptr<CacheQorUploadTaskGroup> taskGroup;
    bool failed = false;
    bool uploadAborted = false;
    bool uploadCompleted = false;
    std::shared_ptr<BufferTokenRef> bufferToken;
    StringPtr requestId;
    QorPutResult putResult;
    // A single-put part file that is still on disk (its put did not succeed).
    StringPtr pendingLocalFile;
    // Appending: the present content's size and ETag, whether it still has to be carried over,
    // and the parts copied inside the store (they come before the task group's parts).
    bool append = false;
    bool appendPending = false;
    int64_t appendBase = 0;
    StringPtr appendEtag;
    QorPartInfoList copiedParts;
};

// The URL text as it may be logged (user info masked).
std::string shownUrl(const StringPtr& url);
