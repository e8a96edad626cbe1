/*
 * Implements the reader object that every storage mode shares and the bodies of its natives. An
 * open goes through openStreamReader, which copies the open request's flags into a
 * JniStreamOpenReaderRequest and hands an entered reader object to openStreamObject. When the open
 * call replies, handleBufferDataResult builds a read context from the returned file status,
 * initialises the backend under the object's call mutex and answers a FileletOpenReply. After
 * that, streamReaderRead finds the object by the Java reader's id and passes a
 * BlockletReaderReadCall to the backend under the same mutex, and streamReaderDestroy retires the
 * object; a failed open retires it too.
 */
#include "java/qor/halvex_stream_reader.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/halvex_reader_impl.h"
#include "client/libclient_read_context.h"
#include "common/generated/clt_reader_request_proto.h"
#include "common/generated/filelet_open_reply_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_logging.h"
#include "java/halvex/java_halvex_future.h"
#include "java/halvex/rovuradud_main.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/native_class.h"
#include "java/qor/halvex_stream_open.h"
#include "java/vnf/stream_native_common.h"

namespace pt = kestrun::protocol::type;

using kestrun::jni::bindingReaderRegistry;

HalvexStreamReaderObject::HalvexStreamReaderObject(std::shared_ptr<NativeClass> cls,
                                                   Backend make)
    : NativeObject(std::move(cls)), makeBackend(make) {}

// The backend is closed when the last shared owner lets go, whether or not destroy ran first.
HalvexStreamReaderObject::~HalvexStreamReaderObject() { close(); }

bool HalvexStreamReaderObject::enter(const std::shared_ptr<HalvexStreamReaderObject>& object) {
    // With no reader registry nothing is entered, so createReader answers empty and the open fails
    // with the runtime's missing text.
    NativeObjectRegistry* registry = bindingReaderRegistry();
    if (registry == nullptr || !object) return false;
    // Entered as the shared base, so that any reader found by id converts back safely.
    object->setId(registry->put(std::static_pointer_cast<NativeObject>(object)));
    return true;
}

// Erasing when there is no registry does nothing.
void HalvexStreamReaderObject::removeReader(int64_t id) {
    if (NativeObjectRegistry* registry = bindingReaderRegistry()) registry->erase(id);
}

std::shared_ptr<HalvexStreamReaderObject> HalvexStreamReaderObject::find(JNIEnv* env,
                                                                         jobject self,
                                                                         const NativeClass& cls) {
    auto found = NativeObject::find<NativeObject>(env, self, cls, bindingReaderRegistry());
    // The cast gives null for a registry entry that is not a reader object, so a stale or foreign
    // id ends as null.
    auto reader = std::dynamic_pointer_cast<HalvexStreamReaderObject>(found);
    // A reader of another mode's class is not this Java reader's object.
    if (!reader || reader->getJavaClass().get() != &cls) return nullptr;
    return reader;
}

int HalvexStreamReaderObject::init(const std::shared_ptr<LibclientReadContext>& context,
                                   const std::shared_ptr<HandleCtx>& handle) {
    // A fresh backend is made on each init; a missing factory, or one that returns null, fails
    // with a message that initStreamBackend passes on as the open's failure text.
    reader = makeBackend ? makeBackend() : nullptr;
    if (!reader) {
        if (handle) handle->message = std::make_shared<std::string>("the mode is not started");
        return -1;
    }
    // Kept before the backend's own init runs; with no inode in the context it stays -1, and reads
    // then place their full length.
    size = context && context->inode ? context->inode->size : -1;
    return reader->init(context, handle);
}

// Runs under the call mutex that streamReaderRead holds, and only after isOpen has confirmed that
// a backend exists.
void HalvexStreamReaderObject::read(const std::shared_ptr<BlockletReaderReadCall>& call) {
    kestrun::jni::readFrom(*reader, call);
}

void HalvexStreamReaderObject::close() { kestrun::jni::closeBackend(reader); }

namespace kestrun::jni {

jobject streamReaderRead(JNIEnv* env, jobject self, jobject request, jobject data,
                         const StreamReaderMode& mode) {
    std::shared_ptr<JniPlacedReadRequest> jniRequest;
    try {
        std::shared_ptr<NativeClass> cls = mode.javaClass(env);
        jniRequest = std::make_shared<JniPlacedReadRequest>();
        // A read always needs the Java data buffer, so the data check is on.
        const StreamNativeChecks checks{mode.runtime, mode.notReadyText, true, mode.noHeaderCode,
                                        mode.noHeaderText};
        RequestProblem problem;
        std::shared_ptr<pt::CltReaderRequestProto> table;
        std::shared_ptr<HalvexStreamReaderObject> object;
        std::shared_ptr<LibclientMain> main = checkStreamNative(
            env, request, data, checks, jniRequest, &table,
            [&] { return HalvexStreamReaderObject::find(env, self, *cls); }, object, problem);
        // No runtime and no problem means there is no future to complete, so Java gets null.
        if (!main && problem.code == 0) return nullptr;
        // The requested length must fit the buffer: a capacity of 4096 with a length of 8192 fails
        // with kParseFailed and the text "Buf capacity 4096, length 8192".
        if (problem.code == 0 &&
            (table->getLength() < 0 || table->getLength() > jniRequest->dataCapacity())) {
            problem = {kParseFailed, "Buf capacity " + std::to_string(jniRequest->dataCapacity()) +
                                         ", length " + std::to_string(table->getLength())};
        }
        if (problem.code != 0) return failStreamCheck(env, jniRequest, problem);
        // Holding the call mutex serialises this read with other reads and with destroy; isOpen is
        // checked after locking because the backend exists only once the open's reply has
        // initialised it.
        std::lock_guard<std::mutex> guard(object->callMutex());
        if (!object->isOpen()) {
            jniRequest->fail(env, kNotReady, mode.notReadyText);
            return jniRequest->futureLocal(env);
        }
        auto call = std::make_shared<BlockletReaderReadCall>(
            main, std::static_pointer_cast<ClientRequestBase>(jniRequest));
        call->offset = table->getOffset();
        call->length = table->getLength();
        call->readerFlag = table->getBypassCache();
        call->randomRead = table->getRandomRead();
        call->settings = ObjectStoreRequestSettings::fromHeader(jniRequest->_requestHeader);
        // A range past the end of the file places only the bytes up to the end.
        const int64_t size = object->fileSize();
        // For example, with a size of 100, an offset of 80 and a length of 50, min(50, 20) places
        // 20 bytes; with an offset of 120, min(50, -20) is clamped to 0.
        jniRequest->placed = size >= 0
                                 ? std::max<int64_t>(0, std::min(call->length, size - call->offset))
                                 : call->length;
        char* destination = nullptr;
        // The destination points into the Java buffer, so the backend's read fills it directly.
        jniRequest->getReadBuffer(destination);
        call->destination = destination;
        object->read(call);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        // Any exception completes the future with a failure instead of leaving the native.
        return failStreamNative(env, jniRequest, "Halvex stream reader native failed", e.what());
    } catch (...) {
        return failStreamNative(env, jniRequest, "Halvex stream reader native failed",
                                "unexpected failure");
    }
}

void streamReaderDestroy(JNIEnv* env, jobject self, const StreamReaderMode& mode) {
    guardStreamDestroy(env, "Halvex reader destroy failed", [&] {
        KVLOG(99) << "Halvex blocklet reader destroy";
        std::shared_ptr<NativeClass> cls = mode.javaClass(env);
        auto object = HalvexStreamReaderObject::find(env, self, *cls);
        // A Java reader whose id finds nothing is left as it is.
        if (object) retireStreamObject(env, *object, &HalvexStreamReaderObject::removeReader);
    });
}

bool JniStreamOpenReaderRequest::drop(JNIEnv* env, int32_t code, const std::string& message) {
    // The error is reported first, then the reader is retired, so the Java field is cleared and
    // the entry erased on every failed open.
    const bool ok = handleCallError(env, code, std::make_shared<std::string>(message));
    retireStreamObject(env, *reader, &HalvexStreamReaderObject::removeReader);
    return ok;
}

bool JniStreamOpenReaderRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& reply) {
    _data = reply;
    _errorCode = 0;
    // A request with no reader attached falls back to the plain buffer answer.
    if (!reader) return JniRequest::handleBufferDataResult(env, reply);
    auto status = reply ? pt::FileletStatusProto::fromData(reply) : nullptr;
    auto inode = status ? InodeInfo::convertFrom(status) : nullptr;
    // A missing reply, or one that does not decode as a file status with an inode, drops the
    // reader.
    if (!inode) return drop(env, kParseFailed, "the open answered no file status");
    // The read context runs over the binding's runtime, whichever mode opened the file.
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    auto runtime = main ? main->getLibclientMain() : nullptr;
    // The flags and buffer size copied from the open request at open time feed the context here.
    auto context = std::make_shared<CacheReadContext>(runtime, inode->fileName, inode,
                                                      _requestHeader, contextFlag, readBufferSize);
    context->dataVerify = dataVerify;
    if (auto failed = initStreamBackend(*reader, context, "the reader could not be opened")) {
        return drop(env, kStreamOpenFailed, *failed);
    }
    // The buffer size is read back from the context after init, not taken from the request.
    KVLOG(99) << "Return read buffer size " << context->readBufferSize;
    auto answer = std::make_shared<pt::FileletOpenReplyProto>();
    answer->setStatusData(reply);
    answer->setBufferSize(context->readBufferSize);
    // The store's id of the open's status request, for the caller to quote; absent when the
    // namespace service answered the open.
    answer->setAttrText2(getBackendRequestId());
    auto buffer = JavaByteBuffer::make(JniRefPolicy::LOCAL, answer->encode(), env);
    // The answer is false when there is no future to take the encoded reply.
    return _future && _future->handleResult(env, buffer ? buffer->getJavaObject() : nullptr);
}

jobject openStreamReader(JNIEnv* env, jobject request, jobject javaReader,
                         const StreamOpenMode& mode,
                         std::shared_ptr<HalvexStreamReaderObject> (*create)()) {
    return openStreamObject<pt::NssCacheFileletOpenRequestProto>(
        env, request, javaReader, mode, create, &JniStreamOpenReaderRequest::reader,
        &HalvexStreamReaderObject::removeReader,
        [&mode](JniStreamOpenReaderRequest& open, pt::NssCacheFileletOpenRequestProto& table) {
            // With contextFlagInThird the third flag is the context flag and dataVerify keeps its
            // default of true; otherwise the second flag is the context flag and the third sets
            // dataVerify.
            if (mode.contextFlagInThird) {
                open.contextFlag = table.getAttrFlag3();
            } else {
                open.contextFlag = table.getAttrFlag2();
                open.dataVerify = table.getAttrFlag3();
            }
            // The requested read buffer size comes from the fourth int attribute, defaulting to 0
            // in the request.
            open.readBufferSize = table.getAttrInt4();
        },
        "Halvex open failed");
}

}  // namespace kestrun::jni
