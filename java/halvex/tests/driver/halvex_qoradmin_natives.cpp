// Natives of HalvexQorAdminDriver: the peers of the cache-management and administration scenarios
// in this process (the local Qor store, the fake namespace service with one storage node, the
// key-management fake over TLS with a throw-away CA, the scripted cache connector), request tables
// built with the generated wrappers, scripts of the fakes, and what the fakes and the store saw.

#include <jni.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/crc64.h"
#include "client/crypto_key_service.h"
#include "client/libclient_main.h"
#include "client/namespace_manager.h"
#include "common/generated/clt_archive_dir_reply_proto.h"
#include "common/generated/clt_archive_dir_request_proto.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/clt_recover_reply_proto.h"
#include "common/generated/clt_recover_request_proto.h"
#include "common/generated/clt_restore_dir_reply_proto.h"
#include "common/generated/clt_restore_dir_request_proto.h"
#include "common/generated/clt_unarchive_dir_reply_proto.h"
#include "common/generated/clt_unarchive_dir_request_proto.h"
#include "common/generated/common_j_request_proto.h"
#include "common/generated/crypto_key_proto.h"
#include "common/generated/crypto_key_summary_list_proto.h"
#include "common/generated/crypto_key_summary_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/flush_info_proto.h"
#include "common/generated/key_create_reply_proto.h"
#include "common/generated/key_create_request_proto.h"
#include "common/generated/key_list_reply_proto.h"
#include "common/generated/key_list_request_proto.h"
#include "common/generated/key_roll_reply_proto.h"
#include "common/generated/key_roll_request_proto.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/generated/nss_check_progress_reply_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_diff_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/nss_report_summary_reply_proto.h"
#include "common/generated/nss_report_summary_request_proto.h"
#include "common/generated/recover_info_list_proto.h"
#include "common/generated/recover_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/tests/time_scale.h"
#include "crypto/crypto_key_provider.h"
#include "crypto/key_provider_backend.h"
#include "java/halvex/rovuradud_main.h"
#include "java/halvex/tests/driver/halvex_driver_support.h"
#include "java/include/java_string.h"
#include "java/qor/qor_admin_class.h"
#include "qor/tests/test_tls.h"
#include "rpc/http_tls.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"
#include "testing/fake_services/fake_services.h"
#include "testing/kms/kms_fake_server.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

namespace adm_pt = kestrun::protocol::type;
namespace adm_kt = kestrun::testing;

// Global state shared by all the natives below: adminStartPeers fills it, and adminStopPeers stops
// the services and drops the store. adminScript, adminLastBodyIs, adminPut and the store queries
// use nss or store directly, so they need a successful adminStartPeers before them.
struct AdminPeers {
    std::unique_ptr<adm_kt::QorStoreServer> store;
    std::unique_ptr<adm_kt::FakeNamespaceService> nss;
    std::unique_ptr<adm_kt::FakeStorageService> sts;
    std::unique_ptr<adm_kt::KmsFakeServer> kms;
    std::string endpoint;
    // Seconds handed to the ticking key clock. Each read returns the current value and then adds
    // one, so two key versions made back to back get distinct times.
    int64_t keyClock = 1797379200;
};

// One instance for the process, so repeated starts replace the peers held here.
AdminPeers gAdmin;

// Thin wrappers over halvex_driver that keep the natives short. adminBytes reads a buffer's
// remaining bytes, and adminDirect hands bytes back to Java as a direct buffer.
StringPtr adminText(const std::string& s) { return halvex_driver::text(s); }
std::string adminJava(JNIEnv* env, jstring s) { return halvex_driver::javaText(env, s); }
std::string adminBytes(JNIEnv* env, jobject buffer) {
    return halvex_driver::remainingBytes(env, buffer);
}
jobject adminDirect(JNIEnv* env, const std::string& bytes) {
    return halvex_driver::directCopy(env, bytes);
}

// NewStringUTF reads the text up to the first NUL of c_str, so a string with an embedded zero byte
// reaches Java cut short.
jstring adminString(JNIEnv* env, const std::string& s) { return env->NewStringUTF(s.c_str()); }

// Caller credentials and the store's endpoint: the calls reach the local store directly.
StringPtr adminHeader() { return halvex_driver::testerHeader("ns1", gAdmin.endpoint, 1); }

// Flush info nested as an encoded field in the recover and staged-create requests; only the
// enabled switch varies, and the staging path is always "/stage".
StringPtr adminFlushInfo(bool enabled) {
    auto info = std::make_shared<adm_pt::FlushInfoProto>();
    info->setFlushEnabled(enabled);
    info->setStagingPath(adminText("/stage"));
    return info->encode();
}

// A new request of type Proto. With header true it carries adminHeader (namespace ns1 and the
// store endpoint); with false the header field is left unset.
template <typename Proto>
std::shared_ptr<Proto> withHeader(bool header) {
    auto m = std::make_shared<Proto>();
    if (header) m->setRequestHeaderData(adminHeader());
    return m;
}

// A request table of `kind`; `flag` is the kind's switch (see the Java side).
StringPtr adminTable(const std::string& kind, const std::string& path, bool flag, bool header) {
    // The path is encoded once and shared by whichever branch matches the kind.
    const StringPtr p = adminText(path);
    // The cache kind maps flag to syncCache, and its replica is fixed at 2.
    if (kind == "cache") {
        auto m = withHeader<adm_pt::NssFileletCacheRequestProto>(header);
        m->setPath(p);
        m->setSyncCache(flag);
        m->setReplica(2);
        return m->encode();
    }
    // uncache, archive, unarchive, diff and restoredir carry only the path, with no switch.
    if (kind == "uncache") {
        auto m = withHeader<adm_pt::NssFileletUncacheRequestProto>(header);
        m->setPath(p);
        return m->encode();
    }
    if (kind == "archive") {
        auto m = withHeader<adm_pt::NssFileletArchiveRequestProto>(header);
        m->setPath(p);
        return m->encode();
    }
    if (kind == "unarchive") {
        auto m = withHeader<adm_pt::NssFileletUnarchiveRequestProto>(header);
        m->setPath(p);
        return m->encode();
    }
    // The progress request holds the path in attrText1, not in a path field.
    if (kind == "progress") {
        auto m = withHeader<adm_pt::NssCheckProgressRequestProto>(header);
        m->setAttrText1(p);
        return m->encode();
    }
    if (kind == "diff") {
        auto m = withHeader<adm_pt::NssFileletDiffRequestProto>(header);
        m->setPath(p);
        return m->encode();
    }
    // For sync, flag becomes progressable.
    if (kind == "sync") {
        auto m = withHeader<adm_pt::NssFileletSyncRequestProto>(header);
        m->setPath(p);
        m->setProgressable(flag);
        return m->encode();
    }
    // For atomic, flag becomes recursive. Its replica is 3 against cache's 2, so the replica the
    // connector records shows which of the two requests reached it.
    if (kind == "atomic") {
        auto m = withHeader<adm_pt::CltAtomicCacheRequestProto>(header);
        m->setPath(p);
        m->setRecursive(flag);
        m->setReplica(3);
        return m->encode();
    }
    // The directory archive asks for policy AR; unarchivedir below asks for IA.
    if (kind == "archivedir") {
        auto m = withHeader<adm_pt::CltArchiveDirRequestProto>(header);
        m->setPath(p);
        m->setStoragePolicy(adm_pt::StoragePolicy::AR);
        return m->encode();
    }
    if (kind == "unarchivedir") {
        auto m = withHeader<adm_pt::CltUnarchiveDirRequestProto>(header);
        m->setPath(p);
        m->setStoragePolicy(adm_pt::StoragePolicy::IA);
        return m->encode();
    }
    if (kind == "restoredir") {
        auto m = withHeader<adm_pt::CltRestoreDirRequestProto>(header);
        m->setPath(p);
        return m->encode();
    }
    // Both kinds build the same table; only the flush switch differs, on for "recover" and off for
    // "recovernoflush". An empty path leaves the path field unset rather than set to an empty
    // string, and flag becomes recursive.
    if (kind == "recover" || kind == "recovernoflush") {
        auto m = withHeader<adm_pt::CltRecoverRequestProto>(header);
        if (!path.empty()) m->setPath(p);
        m->setRecursive(flag);
        m->setFlushInfoData(adminFlushInfo(kind == "recover"));
        return m->encode();
    }
    // A staged create always carries flush info with flushing on, and attrInt5 set to 1 << 20,
    // which is 1048576.
    if (kind == "stagedcreate") {
        auto m = withHeader<adm_pt::NssCacheFileletCreateRequestProto>(header);
        m->setPath(p);
        m->setFlushInfoData(adminFlushInfo(true));
        m->setAttrInt5(1 << 20);
        return m->encode();
    }
    // The path serves as the key's id name inside a nested CryptoKeyProto, which is encoded and
    // stored as the request's crypto key data.
    if (kind == "keycreate") {
        auto key = std::make_shared<adm_pt::CryptoKeyProto>();
        key->setKeyIdName(p);
        key->setDescription(adminText("made by the driver"));
        auto m = withHeader<adm_pt::KeyCreateRequestProto>(header);
        m->setCryptoKeyData(key->encode());
        return m->encode();
    }
    // common and keylist carry nothing but the optional header, so with header false they encode
    // an empty table.
    if (kind == "common") return withHeader<adm_pt::CommonJRequestProto>(header)->encode();
    if (kind == "keylist") return withHeader<adm_pt::KeyListRequestProto>(header)->encode();
    // keyroll names the key to roll through the path argument.
    if (kind == "keyroll") {
        auto m = withHeader<adm_pt::KeyRollRequestProto>(header);
        m->setKeyIdName(p);
        return m->encode();
    }
    if (kind == "summary")
        return withHeader<adm_pt::NssReportSummaryRequestProto>(header)->encode();
    // An unknown kind yields null, which adminRequest returns to Java as a null buffer.
    return nullptr;
}

// Folder of the throw-away TLS certificates; it is set only when adminStartPeers runs with kms and
// keeps its value after that call.
std::string adminKmsCertDir;

}  // namespace

extern "C" {

// Starts the peers and writes a configuration folder naming them; null, or what failed. With
// `kms` the client's key provider is the key-management fake, reached over TLS.
JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminStartPeers(JNIEnv* env, jclass,
                                                                    jstring dirText, jboolean kms) {
    // The folder comes from Java. conf is created first because the configuration file is written
    // there at the end.
    const std::filesystem::path dir = adminJava(env, dirText);
    std::filesystem::create_directories(dir / "conf");
    adm_kt::QorStoreServerOptions options;
    options.root = (dir / "store").string();
    options.restore_delay_ms = 0;  // a restore completes at once
    gAdmin.store = std::make_unique<adm_kt::QorStoreServer>(options);
    // The store accepts the pair AKID / secret, the same pair the ns1 configuration below gives
    // the client for its store calls.
    gAdmin.store->credentials().Put({"AKID", "secret", "", 0});
    std::string error;
    // Returning early leaves whatever was already created in gAdmin, which adminStopPeers can
    // still stop.
    if (!gAdmin.store->Start(&error)) return adminString(env, "store: " + error);
    // The port is only known after Start, so the endpoint is built here and not before.
    gAdmin.endpoint = "127.0.0.1:" + std::to_string(gAdmin.store->port());

    // The storage node answers every 1003 (destroy) with an empty reply unless adminStorageFailure
    // queues a failure for the next one.
    gAdmin.sts = std::make_unique<adm_kt::FakeStorageService>();
    gAdmin.sts->always(1003, adm_kt::FakeOutcome::reply(""));
    gAdmin.nss = std::make_unique<adm_kt::FakeNamespaceService>();
    adm_kt::FakeClusterView view;
    // One namespace, ns1, is mounted on bucket bkt under prefix in cache mode. This is why
    // adminPut, adminStorageClass and adminStoredCrc address keys as "prefix/" + key in "bkt".
    view.configuration = adm_kt::FakeNamespaceService::makeConfigurationOf(
        1, {{"ns1", "qor://bkt/prefix", adm_pt::NamespaceMode::CACHE_MODE, "AKID", "secret"}});
    // The view lists a single storage node, the fake started above.
    view.storageNodes = {gAdmin.sts->address()};
    gAdmin.nss->setView(view);
    gAdmin.nss->always(3008, adm_kt::FakeOutcome::reply(""));  // every permission question: yes
    // Method 1011 also always gets an empty reply; scripted outcomes from adminScript come on top
    // of these standing answers.
    gAdmin.nss->always(1011, adm_kt::FakeOutcome::reply(""));

    // Installed before the configuration is written, which selects client.data-cache.type = fake.
    // adminConnectorCall later finds this fake through the default namespace connector.
    adm_kt::FakeCacheConnectorPlugin::install();
    std::string crypto;
    if (kms) {
        // Certificates go to dir/tls. A failure to make them returns "certificates" before any
        // key-management server exists.
        adminKmsCertDir = (dir / "tls").string();
        std::filesystem::create_directories(adminKmsCertDir);
        qortest::TestCertificates certs;
        if (!certs.make(adminKmsCertDir)) return adminString(env, "certificates");
        adm_kt::KmsFakeOptions o;
        o.tls_cert_file = certs.serverCert;
        o.tls_key_file = certs.serverKey;
        gAdmin.kms = std::make_unique<adm_kt::KmsFakeServer>(o);
        if (!gAdmin.kms->Start(&error)) return adminString(env, "kms: " + error);
        // The fake accepts this access key, and the same id and secret are written into the crypto
        // provider lines below.
        gAdmin.kms->AddAccessKey("kms-driver-id", "kms-driver-secret");
        // The client's HTTP TLS settings take the test CA certificate, so its connections to the
        // fake's server certificate are checked against that CA.
        rpc::SetHttpTlsOptions({certs.caCert, true});
        // Lines appended to the [kestrun] section; without kms crypto stays empty and no provider
        // is configured.
        crypto =
            "crypto.provider.type = kms\ncrypto.provider.endpoint = " + gAdmin.kms->endpoint() +
            "\ncrypto.provider.kms.accessKeyId = kms-driver-id"
            "\ncrypto.provider.kms.accessKeySecret = kms-driver-secret\n";
    }
    const std::filesystem::path cfgPath = dir / "conf" / "kestrun.cfg";
    {
        // The stream lives in the inner block so it is closed and flushed before the file's mode
        // is set to 0600 and the folder is published.
        std::ofstream cfg(cfgPath);
        // The client section points the namespace RPC at the fake service's address and selects
        // the fake data cache.
        cfg << "[kestrun]\nlogger.dir = " << (dir / "log").string()
            << "\ntmpfile.cleaner.enable = false\nmetrics.enable = false\n"
            << crypto
            << "[kestrun-client]\nclient.namespace.rpc.address = " << gAdmin.nss->address()
            << "\nclient.storage.rpc.port = 9100\nclient.memory.buffer.size.max.mb = 256\n"
            << "client.qor.retry = 1\nclient.data-cache.type = fake\n"
            << "client.nsinfo.timeout.second = 10\n";
    }
    ::chmod(cfgPath.c_str(), 0600);
    // The last argument 1 replaces any earlier value, so a second start points at the new folder.
    setenv("Q9SDK_CONF_DIR", (dir / "conf").c_str(), 1);
    // Null tells Java that every peer started.
    return nullptr;
}

// The services are stopped but their objects stay in gAdmin; only the store is destroyed. Each
// step checks for null, so calling this after a partial start still works.
JNIEXPORT void JNICALL Java_HalvexQorAdminDriver_adminStopPeers(JNIEnv*, jclass) {
    if (gAdmin.nss) gAdmin.nss->stop();
    if (gAdmin.sts) gAdmin.sts->stop();
    if (gAdmin.kms) gAdmin.kms->Stop();
    gAdmin.store.reset();
}

JNIEXPORT jobject JNICALL Java_HalvexQorAdminDriver_adminRequest(JNIEnv* env, jclass,
                                                                 jstring kindText, jstring pathText,
                                                                 jboolean flag, jboolean header) {
    // Kind and path come from Java; flag and header pass straight through to adminTable.
    StringPtr bytes = adminTable(adminJava(env, kindText), adminJava(env, pathText), flag, header);
    // A null table, meaning an unknown kind, gives Java null instead of a buffer.
    return bytes ? adminDirect(env, *bytes) : nullptr;
}

// The next answer of namespace-service `method`: a reply of `body`, or with `code` non-zero a
// failure with that code and `body` as its text. `delayMs` holds the answer back.
JNIEXPORT void JNICALL Java_HalvexQorAdminDriver_adminScript(JNIEnv* env, jclass, jint method,
                                                             jint code, jstring body,
                                                             jint delayMs) {
    // code 0 means a reply whose body is the text; any other code is a failure carrying that code,
    // with the same text as its message.
    const std::string text = adminJava(env, body);
    adm_kt::FakeOutcome o =
        code != 0 ? adm_kt::FakeOutcome::failure(code, text) : adm_kt::FakeOutcome::reply(text);
    o.delayMs = delayMs;
    // A one-entry script, so only the method's next call gets this outcome.
    gAdmin.nss->script(method, {o});
}

// Scripts the progress reply carrying `text` (3018).
JNIEXPORT void JNICALL Java_HalvexQorAdminDriver_adminScriptProgress(JNIEnv* env, jclass,
                                                                     jstring text) {
    // The progress string is wrapped in a check-progress reply, encoded, and queued for method
    // 3018.
    auto reply = std::make_shared<adm_pt::NssCheckProgressReplyProto>();
    reply->setProgress(adminText(adminJava(env, text)));
    gAdmin.nss->script(3018, {adm_kt::FakeOutcome::reply(*reply->encode())});
}

// Scripts the status of a regular file of `size` bytes (3009).
JNIEXPORT void JNICALL Java_HalvexQorAdminDriver_adminScriptFileStatus(JNIEnv* env, jclass,
                                                                       jstring path, jlong size) {
    // The status is built as an InodeInfo with type 1 and the given size, then turned into a
    // filelet status table and nested in the reply.
    InodeInfo info;
    info.fileName = adminText(adminJava(env, path));
    info.type = 1;
    info.size = size;
    auto reply = std::make_shared<adm_pt::NssFileletStatusReplyProto>();
    reply->setStatusData(info.toFileletStatusProto()->encode());
    gAdmin.nss->script(3009, {adm_kt::FakeOutcome::reply(*reply->encode())});
}

// Scripts a summary report reply (1010) whose fields the client must overwrite, held back
// `delayMs` (scaled for slow builds).
JNIEXPORT void JNICALL Java_HalvexQorAdminDriver_adminScriptSummary(JNIEnv*, jclass, jint delayMs) {
    // The three fields hold markers that the client must replace. adminReplyText prints them as
    // "address|mode|attrInt1", so a reply still showing 41 or these strings was not overwritten.
    auto reply = std::make_shared<adm_pt::NssReportSummaryReplyProto>();
    reply->setNamespaceAddress(adminText("the service's own address"));
    reply->setDataMode(adminText("the service's own mode"));
    reply->setAttrInt1(41);
    adm_kt::FakeOutcome o = adm_kt::FakeOutcome::reply(*reply->encode());
    // The delay goes through scaledMs, so slower builds wait longer than the raw value.
    o.delayMs = kestrun::testing::scaledMs(delayMs);
    gAdmin.nss->script(1010, {o});
}

// The storage node's next destroy (1003) fails with `code` and `text`.
JNIEXPORT void JNICALL Java_HalvexQorAdminDriver_adminStorageFailure(JNIEnv* env, jclass, jint code,
                                                                     jstring text) {
    // A single failure for the next destroy; later destroys fall back to the standing empty reply.
    gAdmin.sts->script(1003, {adm_kt::FakeOutcome::failure(code, adminJava(env, text))});
}

JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminStorageAddress(JNIEnv* env, jclass) {
    // An empty string when no storage service was created.
    return adminString(env, gAdmin.sts ? gAdmin.sts->address() : "");
}

JNIEXPORT jint JNICALL Java_HalvexQorAdminDriver_adminNssCalls(JNIEnv*, jclass, jint method) {
    // -1 separates "no peers" from a method that was called zero times.
    return gAdmin.nss ? static_cast<jint>(gAdmin.nss->count(method)) : -1;
}

JNIEXPORT jint JNICALL Java_HalvexQorAdminDriver_adminStorageCalls(JNIEnv*, jclass, jint method) {
    return gAdmin.sts ? static_cast<jint>(gAdmin.sts->count(method)) : -1;
}

// Whether the last body the namespace service received under `method` is the buffer's remaining
// bytes, byte for byte.
JNIEXPORT jboolean JNICALL Java_HalvexQorAdminDriver_adminLastBodyIs(JNIEnv* env, jclass,
                                                                     jint method, jobject buffer) {
    // False when the method has seen no call; otherwise only the most recent body is compared.
    auto calls = gAdmin.nss->received(method);
    return !calls.empty() && calls.back().body == adminBytes(env, buffer);
}

// The last call of the cache connector's operation `op` as "path|flag|replica|user", or "none";
// `count` answers the number of calls instead.
JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminConnectorCall(JNIEnv* env, jclass,
                                                                       jstring opText,
                                                                       jboolean count) {
    // Each link of the chain may be missing; any gap ends in "no fake connector" instead of a
    // count or call text.
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    auto manager = runtime ? runtime->getNamespaceManager() : nullptr;
    auto connector = manager ? manager->getDefaultNamespaceConnector() : nullptr;
    auto fake = connector ? adm_kt::FakeCacheConnector::of(*connector) : nullptr;
    if (!fake) return adminString(env, "no fake connector");
    const std::string op = adminJava(env, opText);
    // Any name other than the three listed, including a misspelled one, selects the plain Cache
    // operation.
    adm_kt::FakeCacheOp which = op == "metaSync"      ? adm_kt::FakeCacheOp::MetaSync
                                : op == "atomicCache" ? adm_kt::FakeCacheOp::AtomicCache
                                : op == "slicelet"    ? adm_kt::FakeCacheOp::SliceletCache
                                                      : adm_kt::FakeCacheOp::Cache;
    auto calls = fake->received(which);
    // With count set, the number of calls is returned as text, for example "2".
    if (count) return adminString(env, std::to_string(calls.size()));
    if (calls.empty()) return adminString(env, "none");
    const auto& c = calls.back();
    std::string path = c.path;
    // A call recorded with names but no path shows its first name instead. With path "/d", flag
    // set, replica 3 and user "u", the text is "/d|1|3|u".
    if (path.empty() && !c.names.empty()) path = c.names.front();
    return adminString(env, path + "|" + (c.flag ? "1" : "0") + "|" + std::to_string(c.replica) +
                                "|" + c.headerUser);
}

// Puts an object of `body` under "prefix/" + `key` in the store.
JNIEXPORT jboolean JNICALL Java_HalvexQorAdminDriver_adminPut(JNIEnv* env, jclass, jstring key,
                                                              jstring body) {
    // Each step, BeginWrite, Write and CommitWrite, can fail, and any failure returns false; no
    // partial object is reported as written.
    const std::string text = adminJava(env, body);
    std::unique_ptr<adm_kt::ObjectWriter> writer;
    if (!gAdmin.store->store().BeginWrite("bkt", &writer).ok()) return JNI_FALSE;
    if (!writer->Write(text.data(), text.size()).ok()) return JNI_FALSE;
    adm_kt::ObjectMeta meta;
    return gAdmin.store->store()
        .CommitWrite("bkt", "prefix/" + adminJava(env, key), *writer, {}, false, &meta)
        .ok();
}

// The storage class of "prefix/" + `key`, or "<missing>".
JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminStorageClass(JNIEnv* env, jclass,
                                                                      jstring key) {
    adm_kt::ObjectMeta meta;
    // Head reads only the metadata; a failed lookup is reported as "<missing>".
    if (!gAdmin.store->store().Head("bkt", "prefix/" + adminJava(env, key), &meta).ok()) {
        return adminString(env, "<missing>");
    }
    // When a restore was requested, the storage class gets "+restore" appended, so a class "C"
    // reads "C+restore".
    return adminString(env, meta.storage_class + (meta.restore_requested ? "+restore" : ""));
}

// The CRC-64 (as the recovery reports it) of a buffer's remaining bytes.
JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminCrc(JNIEnv* env, jclass, jobject buffer) {
    const std::string bytes = adminBytes(env, buffer);
    // Seed 0, the same one adminStoredCrc uses, so the two strings can be compared directly.
    return adminString(env, std::to_string(CRC64::CalcCRC(0, bytes.data(), bytes.size())));
}

// The CRC-64 of the stored object "prefix/" + `key`, or "<missing>".
JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminStoredCrc(JNIEnv* env, jclass,
                                                                   jstring key) {
    adm_kt::ObjectMeta meta;
    adm_kt::UniqueFd fd;
    // Open returns the object's metadata and a descriptor; the whole object is then read into a
    // buffer sized from meta.size.
    if (!gAdmin.store->store().Open("bkt", "prefix/" + adminJava(env, key), &meta, &fd).ok()) {
        return adminString(env, "<missing>");
    }
    std::string out(static_cast<size_t>(meta.size), '\0');
    size_t done = 0;
    // pread at offset done keeps reading until the buffer is full. For 10 bytes, a first read of 6
    // leaves 4, read at offset 6. A zero or negative return ends the call with "<read failed>".
    while (done < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done, done);
        if (n <= 0) return adminString(env, "<read failed>");
        done += static_cast<size_t>(n);
    }
    return adminString(env, std::to_string(CRC64::CalcCRC(0, out.data(), out.size())));
}

// Keys of the bucket that start with `prefix`.
JNIEXPORT jint JNICALL Java_HalvexQorAdminDriver_adminKeysBelow(JNIEnv* env, jclass,
                                                                jstring prefix) {
    adm_kt::ListRequest request;
    request.prefix = adminJava(env, prefix);
    // Listing is capped at 100000 keys, so the count returned never exceeds that.
    request.max_keys = 100000;
    adm_kt::ListResult listed;
    gAdmin.store->store().List("bkt", request, &listed);
    return static_cast<jint>(listed.objects.size());
}

// Readable forms of the replies: "kind:fields".
JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminReplyText(JNIEnv* env, jclass,
                                                                   jstring kindText,
                                                                   jobject buffer) {
    const std::string kind = adminJava(env, kindText);
    // The remaining bytes are wrapped once and decoded by whichever reply type the kind selects.
    const StringPtr bytes = adminText(adminBytes(env, buffer));
    // A missing list counts as "0", and a missing string prints as "<null>".
    auto size = [](const auto& list) { return std::to_string(list ? list->size() : 0); };
    auto textOf = [](const StringPtr& s) { return s ? *s : std::string("<null>"); };
    // Stays "undecodable" when the kind is unknown or its reply fails to decode.
    std::string out = "undecodable";
    if (kind == "archivedir") {
        if (auto r = adm_pt::CltArchiveDirReplyProto::fromData(bytes)) {
            out = size(r->getArchiveResultList()) + " archived, " + size(r->getSkipResultList()) +
                  " skipped";
        }
    } else if (kind == "unarchivedir") {
        if (auto r = adm_pt::CltUnarchiveDirReplyProto::fromData(bytes)) {
            out = size(r->getUnarchiveResultList()) + " unarchived, " +
                  size(r->getSkipResultList()) + " skipped";
        }
    } else if (kind == "restoredir") {
        if (auto r = adm_pt::CltRestoreDirReplyProto::fromData(bytes)) {
            out = size(r->getRestoreResultList()) + " restored, " + size(r->getSkipResultList()) +
                  " skipped";
        }
    } else if (kind == "recover") {
        if (auto r = adm_pt::CltRecoverReplyProto::fromData(bytes)) {
            // Cleared once decoding succeeds, so a reply without infos gives "" and not
            // "undecodable". Two infos give text like "/a|c1;/b|c2;".
            out.clear();
            auto list = r->getRecoverInfoList();
            auto infos = list ? list->getRecoverInfos() : nullptr;
            if (infos) {
                for (const auto& info : *infos) {
                    out += textOf(info->getPath()) + "|" + textOf(info->getChecksum()) + ";";
                }
            }
        }
    } else if (halvex_driver::keyReplyText(kind, bytes, out)) {
    } else if (kind == "summary") {
        // Prints the three fields the summary script filled, so Java can check that the client
        // replaced them.
        if (auto r = adm_pt::NssReportSummaryReplyProto::fromData(bytes)) {
            out = textOf(r->getNamespaceAddress()) + "|" + textOf(r->getDataMode()) + "|" +
                  std::to_string(r->getAttrInt1());
        }
    }
    return adminString(env, out);
}

// The client's namespace-service address, as the summary report must carry it.
JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminNssAddress(JNIEnv* env, jclass) {
    // Empty when the fake namespace service was never created.
    return adminString(env, gAdmin.nss ? gAdmin.nss->address() : "");
}

// Gives the key provider a clock that moves a second per version, so a roll right after a create
// gets a version of its own. False when the binding has no key-management provider.
JNIEXPORT jboolean JNICALL Java_HalvexQorAdminDriver_adminTickingKeyClock(JNIEnv*, jclass) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    auto service = runtime ? runtime->getCryptoKeyService() : nullptr;
    auto provider = service ? service->getCryptoKeyProvider() : nullptr;
    // Only a backend of type KeyProviderTorrimoBackend accepts a clock; any other backend, or a
    // gap in the chain, returns false.
    auto backend =
        provider ? std::dynamic_pointer_cast<KeyProviderTorrimoBackend>(provider->getBackend())
                 : nullptr;
    if (!backend) return JNI_FALSE;
    // Post-increment hands out the current value and advances it, so successive key versions get
    // times one second apart.
    backend->setClock([] { return gAdmin.keyClock++; });
    return JNI_TRUE;
}

// The key material the fake keeps for the first version of `name` ("" when none).
JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminKeyMaterial(JNIEnv* env, jclass,
                                                                     jstring name) {
    // Each version is a pair whose second half is the material; "" when there is no fake or the
    // name has no versions.
    auto versions = gAdmin.kms ? gAdmin.kms->Versions(adminJava(env, name))
                               : std::vector<std::pair<std::string, std::string>>();
    return adminString(env, versions.empty() ? "" : versions.front().second);
}

// Requests the key-management fake received.
JNIEXPORT jint JNICALL Java_HalvexQorAdminDriver_adminKmsRequests(JNIEnv*, jclass) {
    // -1 when the key-management fake was not started.
    return gAdmin.kms ? static_cast<jint>(gAdmin.kms->Journal().size()) : -1;
}

// getINodeIdFromPath of `path`, or null.
JNIEXPORT jstring JNICALL Java_HalvexQorAdminDriver_adminINodeId(JNIEnv* env, jclass,
                                                                 jstring path) {
    // A null Java string becomes an empty StringPtr rather than text, and a null id becomes a null
    // jstring.
    StringPtr id = QorAdminClass::getINodeIdFromPath(
        path == nullptr ? StringPtr() : adminText(adminJava(env, path)));
    return id ? adminString(env, *id) : nullptr;
}

}  // extern "C"
