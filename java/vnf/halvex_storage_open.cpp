// HalvexStorage.create and HalvexStorage.open, and the requests that complete them.

#include <exception>
#include <string>

#include "backend/handle_ctx.h"
#include "common/generated/filelet_create_reply_proto.h"
#include "common/generated/filelet_open_reply_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_open_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_logging.h"
#include "java/halvex/java_halvex_future.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/vnf/halvex_storage_class.h"
#include "java/vnf/halvex_vnf_reader.h"
#include "java/vnf/halvex_vnf_writer.h"
#include "java/vnf/vnf_native_call.h"
#include "java/vnf/vnf_open_requests.h"
#include "modes/vnf/block_read_context.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/call/block/block_calls.h"
#include "modes/vnf/inode_id_client.h"

namespace {

namespace open_pt = kestrun::protocol::type;
using kestrun::jni::JniRequest;

// Set as the problem when the create request parses cleanly but no file inode can be read from its
// status bytes, so the namespace is never asked about a file it cannot name.
constexpr const char* kNoStatusText = "the create request carries no file status";

StringPtr openText(const std::string& s) { return std::make_shared<std::string>(s); }

// Returns the handle's own message when there is one and it is non-empty; otherwise it returns the
// caller's fallback text, so a failure never reaches Java with an empty message.
std::string openMessageOf(const HandleCtx& handle, const char* fallback) {
    return handle.message && !handle.message->empty() ? *handle.message : std::string(fallback);
}

// Sends the request's own bytes to the namespace service and waits for the outcome; the RPC
// layer's time-outs bound the wait. The status bytes, or false with `code` and `message` set.
template <typename Call>
bool openNamespaceCall(const std::shared_ptr<LibclientMain>& runtime, const JniRequest& request,
                       StringPtr bytes, StringPtr& status, int32_t& code, StringPtr& message) {
    auto simple = std::make_shared<SimpleRequest>();
    simple->_request = std::move(bytes);
    // Copies the Java request's header onto the call so the namespace service sees the same
    // request identity.
    simple->_requestHeader = request._requestHeader;
    auto call =
        std::make_shared<Call>(runtime, std::static_pointer_cast<ClientRequestBase>(simple));
    call->execute();
    // Blocks the JNI thread until the call finishes, which keeps create and open synchronous for
    // their Java caller.
    call->_waiter.wait();
    if (simple->_errorCode != 0) {
        code = simple->_errorCode;
        message = simple->_errorMsg;
        return false;
    }
    // A successful call with no status bytes is still a failure: without a status the writer or
    // reader that follows has no inode to build its context from.
    if (!simple->_data || simple->_data->empty()) {
        code = kestrun::modes::vnf::kBadReplyCode;
        message = openText("the namespace service answered no file status");
        return false;
    }
    status = simple->_data;
    return true;
}

jobject openFailedNative(JNIEnv* env, const std::shared_ptr<JniRequest>& request,
                         const char* what) {
    KLOG(WARNING) << "HalvexStorage create or open failed: " << what;
    // Clears any pending Java exception first, because the JNI calls made by fail and futureLocal
    // must not run while one is pending.
    if (env->ExceptionCheck()) env->ExceptionClear();
    // The request is null only when its own construction threw; then no future exists, and Java
    // gets null.
    if (!request) return nullptr;
    request->fail(env, kestrun::jni::kParseFailed, what);
    return request->futureLocal(env);
}

}  // namespace

jobject JNICALL HalvexStorageClass::jni_createFilelet(JNIEnv* env, jobject, jobject request,
                                                      jobject writer) {
    std::shared_ptr<JniVnfOpenWriterRequest> jniRequest;
    try {
        jniRequest = std::make_shared<JniVnfOpenWriterRequest>();
        // Without a future there is nothing to report an outcome through, so the native returns
        // null.
        if (!jniRequest->makeFuture(env)) return nullptr;
        // Takes the whole root, not just the runtime, because the local-create path below needs
        // the root's entry-id client.
        std::shared_ptr<LibVnfMain> root = kestrun::jni::currentVnfRoot();
        std::shared_ptr<LibclientMain> runtime = root ? root->getLibclientMain() : nullptr;
        if (!runtime) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kestrun::jni::kStorageNotReadyText);
            return jniRequest->futureLocal(env);
        }
        kestrun::jni::RequestProblem problem;
        std::shared_ptr<open_pt::NssFileletCreateRequestProto> table;
        // Fills `problem` with a nonzero code when the Java request cannot be read; `table` holds
        // the decoded create request.
        kestrun::jni::createJniRequest<open_pt::NssFileletCreateRequestProto>(
            env, request, nullptr, problem, &table, jniRequest);
        auto status = table && table->getStatusData() && !table->getStatusData()->empty()
                          ? open_pt::FileletStatusProto::fromData(table->getStatusData())
                          : nullptr;
        auto inode = status ? status->getInode() : nullptr;
        // An earlier parse problem takes precedence; the missing-inode problem is set only when
        // nothing else went wrong.
        if (problem.code == 0 && !inode) problem = {kestrun::jni::kParseFailed, kNoStatusText};
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        // Buffer size and overwrite are kept on the request until the result handler copies them
        // into the BlockWriteContext.
        jniRequest->_bufferSize = table->getAttrInt4();
        jniRequest->_overwrite = table->getOverwrite() != 0;
        // A null writer is allowed here: no object is bound, and the result handler then falls
        // back to the plain JniRequest result, which carries only the status bytes.
        if (writer != nullptr) {
            auto object = HalvexVnfWriterObject::createWriter();
            // Binding goes through a new local reference. If binding fails, the object is dropped,
            // so its registry entry does not outlive the failed create.
            if (!object || !object->persist(env, env->NewLocalRef(writer))) {
                if (object) object->drop(env);
                jniRequest->fail(env, kVnfBindFailed, kVnfBindFailedText);
                return jniRequest->futureLocal(env);
            }
            jniRequest->_writerObject = object;
        }
        // A non-empty file id in the caller's status selects local creation. That id is replaced
        // by a fresh entry id before the status is returned.
        const StringPtr fileId = inode->getFileId();
        if (fileId && !fileId->empty()) {
            // Local creation: the file id comes from the entry-id client; no create request.
            KLOG(INFO) << "Create filelet with existing file id " << *fileId;
            auto handle = std::make_shared<HandleCtx>();
            StringPtr next;
            auto ids = root->getInodeIdClient();
            // A root without an entry-id client fails the create as not ready instead of sending
            // it to the namespace.
            if (!ids) {
                handle->code = kestrun::jni::kNotReady;
                handle->message = openText("the entry-id client is not initialized");
            } else {
                ids->getNextEntryId(handle, jniRequest->_requestHeader, next);
            }
            // If the client reports no code but also gives no id, kNotReady is used, so the future
            // never completes with code 0 and no file.
            if (handle->code != 0 || !next) {
                jniRequest->fail(env, handle->code != 0 ? handle->code : kestrun::jni::kNotReady,
                                 openMessageOf(*handle, "no entry id"));
                return jniRequest->futureLocal(env);
            }
            // The new id goes into the inode, and the inode is re-encoded into the status, so the
            // returned bytes name the new id.
            inode->setFileId(next);
            status->setInodeData(inode->encode());
            StringPtr encoded = std::make_shared<std::string>(*status->encode());
            jniRequest->complete(env, encoded, true);
            return jniRequest->futureLocal(env);
        }
        StringPtr fileStatus;
        int32_t code = 0;
        StringPtr message;
        // The bytes from prepareRequest are sent unchanged to the namespace service. On failure,
        // the service's code and message are passed on to the future.
        if (!openNamespaceCall<kestrun::modes::vnf::clBlockCreateFileletCall>(
                runtime, *jniRequest, jniRequest->prepareRequest(), fileStatus, code, message)) {
            jniRequest->fail(env, code, message ? *message : std::string());
            return jniRequest->futureLocal(env);
        }
        jniRequest->complete(env, fileStatus, false);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        // Any C++ exception becomes a failed future (or null, if no request exists yet), so no
        // exception crosses the JNI boundary.
        return openFailedNative(env, jniRequest, e.what());
    } catch (...) {
        return openFailedNative(env, jniRequest, "unexpected failure");
    }
}

jobject JNICALL HalvexStorageClass::jni_open(JNIEnv* env, jobject, jobject request,
                                             jobject reader) {
    std::shared_ptr<JniVnfOpenReaderRequest> jniRequest;
    try {
        jniRequest = std::make_shared<JniVnfOpenReaderRequest>();
        if (!jniRequest->makeFuture(env)) return nullptr;
        // Open needs only the runtime, because the local path below builds its file status without
        // an entry-id client.
        std::shared_ptr<LibclientMain> runtime = kestrun::jni::vnfRuntime();
        if (!runtime) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kestrun::jni::kStorageNotReadyText);
            return jniRequest->futureLocal(env);
        }
        kestrun::jni::RequestProblem problem;
        std::shared_ptr<open_pt::NssFileletOpenRequestProto> table;
        kestrun::jni::createJniRequest<open_pt::NssFileletOpenRequestProto>(
            env, request, nullptr, problem, &table, jniRequest);
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        // The block and context flags and the read buffer size are kept on the request until the
        // reader result handler builds its BlockReadContext from them.
        jniRequest->_blockFlag = table->getAttrFlag2();
        jniRequest->_contextFlag = table->getAttrFlag3();
        jniRequest->_bufferSize = table->getAttrInt6();
        // Unlike create, open requires a reader: a null reader fails as a bind failure before any
        // namespace work.
        auto object = reader != nullptr ? HalvexVnfReaderObject::createReader() : nullptr;
        if (!object || !object->persist(env, env->NewLocalRef(reader))) {
            if (object) object->drop(env);
            jniRequest->fail(env, kVnfBindFailed, kVnfBindFailedText);
            return jniRequest->futureLocal(env);
        }
        jniRequest->_readerObject = object;
        const StringPtr inodeId = table->getInodeId();
        // A non-empty inode id selects a local open. The status is built from the request's path,
        // that id and its declared size (attrLong5), so no namespace round trip occurs.
        if (inodeId && !inodeId->empty()) {
            // Local open: the caller knows the file; nothing goes to the namespace service.
            KLOG(INFO) << "Open filelet with existing file id " << *inodeId << ", size "
                       << table->getAttrLong5();
            InodeInfo info;
            info.fileName = table->getPath();
            info.fileId = inodeId;
            info.size = table->getAttrLong5();
            jniRequest->complete(env, info.encodeForRpc());
            return jniRequest->futureLocal(env);
        }
        StringPtr fileStatus;
        int32_t code = 0;
        StringPtr message;
        if (!openNamespaceCall<kestrun::modes::vnf::clBlockOpenFileletCall>(
                runtime, *jniRequest, jniRequest->prepareRequest(), fileStatus, code, message)) {
            jniRequest->fail(env, code, message ? *message : std::string());
            return jniRequest->futureLocal(env);
        }
        jniRequest->complete(env, fileStatus);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return openFailedNative(env, jniRequest, e.what());
    } catch (...) {
        return openFailedNative(env, jniRequest, "unexpected failure");
    }
}

// The single-argument form is the namespace path's entry, with `directClose` false.
bool JniVnfOpenWriterRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& status) {
    return handleBufferDataResult(env, status, false);
}

// Stores the status and clears the error before building the writer. Without a bound writer, the
// base handler completes the future with the raw status.
bool JniVnfOpenWriterRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& status,
                                                     bool directClose) {
    _data = status;
    _errorCode = 0;
    if (!_writerObject) return JniRequest::handleBufferDataResult(env, status);
    // A status that is absent or cannot be decoded leaves `inode` null and `rc` at -1, so it
    // follows the init-failure path with the fallback message.
    auto decoded = status ? open_pt::FileletStatusProto::fromData(status) : nullptr;
    auto inode = decoded ? InodeInfo::convertFrom(decoded) : nullptr;
    auto handle = std::make_shared<HandleCtx>();
    int rc = -1;
    std::shared_ptr<BlockWriteContext> context;
    if (inode) {
        context = std::make_shared<BlockWriteContext>(inode->fileName, _requestHeader, inode);
        context->bufferSize = _bufferSize;
        context->overwrite = _overwrite;
        context->directClose = directClose;
        // The writer's call mutex is held during init; the writer natives take the same mutex, so
        // none of them can run against a half-built writer.
        std::lock_guard<std::mutex> guard(_writerObject->callMutex());
        rc = _writerObject->init(context, handle);
    }
    // On init failure the error goes to the future as kVnfOpenInitFailed, and the writer object is
    // dropped so Java cannot use it.
    if (rc != 0) {
        const bool ok = handleCallError(
            env, kVnfOpenInitFailed,
            openText(openMessageOf(*handle, "the writer could not be initialized")));
        _writerObject->drop(env);
        return ok;
    }
    // The reply carries the context's buffer size as it stands after init, not necessarily the
    // size Java asked for.
    KVLOG(99) << "Return write buffer size " << context->bufferSize;
    auto answer = std::make_shared<open_pt::FileletCreateReplyProto>();
    answer->setStatusData(status);
    answer->setBufferSize(context->bufferSize);
    // The reply is wrapped in a local ByteBuffer. The result is false when there is no future, and
    // the future gets null if the buffer cannot be made.
    auto buffer = JavaByteBuffer::make(JniRefPolicy::LOCAL, answer->encode(), env);
    return _future && _future->handleResult(env, buffer ? buffer->getJavaObject() : nullptr);
}

// The reader counterpart of the writer handler. Here a missing reader object also leaves `rc` at
// -1 and fails the open.
bool JniVnfOpenReaderRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& status) {
    _data = status;
    _errorCode = 0;
    auto decoded = status ? open_pt::FileletStatusProto::fromData(status) : nullptr;
    auto inode = decoded ? InodeInfo::convertFrom(decoded) : nullptr;
    auto handle = std::make_shared<HandleCtx>();
    int rc = -1;
    std::shared_ptr<BlockReadContext> context;
    // The reader is built over the current block-mode root. Init runs under the reader's call
    // mutex, so a read or destroy cannot overlap it.
    if (inode && _readerObject) {
        context = std::make_shared<BlockReadContext>(kestrun::jni::currentVnfRoot(),
                                                     inode->fileName, inode, _blockFlag,
                                                     _contextFlag, false, _requestHeader);
        context->readBufferSize = _bufferSize;
        std::lock_guard<std::mutex> guard(_readerObject->callMutex());
        rc = _readerObject->init(context, handle);
    }
    if (rc != 0) {
        const bool ok = handleCallError(
            env, kVnfOpenInitFailed,
            openText(openMessageOf(*handle, "the reader could not be initialized")));
        // The reader is dropped only if one exists, because this path can also be reached with no
        // reader bound.
        if (_readerObject) _readerObject->drop(env);
        return ok;
    }
    KVLOG(99) << "Return read buffer size " << context->readBufferSize;
    auto answer = std::make_shared<open_pt::FileletOpenReplyProto>();
    answer->setStatusData(status);
    answer->setBufferSize(context->readBufferSize);
    auto buffer = JavaByteBuffer::make(JniRefPolicy::LOCAL, answer->encode(), env);
    return _future && _future->handleResult(env, buffer ? buffer->getJavaObject() : nullptr);
}
