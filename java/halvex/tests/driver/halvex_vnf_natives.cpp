// Natives of HalvexVnfDriver: the peers of the block-mode scenarios in this process (the local Qor
// store holding the blocklets, the fake namespace service answering from its block-mode model with
// its administrative paths, and, for encrypted files, the key-management fake over TLS with a
// throw-away CA), request tables built with the generated wrappers, and what the peers saw.

#include <jni.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/generated/blocklet_id_list_proto.h"
#include "common/generated/clt_audit_log_info_request_proto.h"
#include "common/generated/clt_decommission_reply_proto.h"
#include "common/generated/clt_decommission_request_proto.h"
#include "common/generated/clt_dump_metadata_reply_proto.h"
#include "common/generated/clt_dump_metadata_request_proto.h"
#include "common/generated/clt_file_checksum_request_proto.h"
#include "common/generated/clt_meta_status_reply_proto.h"
#include "common/generated/clt_meta_status_request_proto.h"
#include "common/generated/clt_namespace_info_request_proto.h"
#include "common/generated/clt_reader_request_proto.h"
#include "common/generated/clt_task_status_request_proto.h"
#include "common/generated/clt_write_cache_request_proto.h"
#include "common/generated/common_j_request_proto.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/crypto_key_proto.h"
#include "common/generated/crypto_key_summary_list_proto.h"
#include "common/generated/crypto_key_summary_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/filelet_create_reply_proto.h"
#include "common/generated/filelet_open_reply_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/key_create_reply_proto.h"
#include "common/generated/key_create_request_proto.h"
#include "common/generated/key_list_reply_proto.h"
#include "common/generated/key_list_request_proto.h"
#include "common/generated/key_roll_request_proto.h"
#include "common/generated/manifest_records_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/ns_audit_log_info_proto.h"
#include "common/generated/nss_blocklet_fsck_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_close2_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_delete_request_proto.h"
#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/nss_filelet_fsck_request_proto.h"
#include "common/generated/nss_filelet_get_compression_request_proto.h"
#include "common/generated/nss_filelet_get_storage_policy_request_proto.h"
#include "common/generated/nss_filelet_get_xattr_request_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/nss_filelet_list_xattrs_request_proto.h"
#include "common/generated/nss_filelet_open_request_proto.h"
#include "common/generated/nss_filelet_remove_xattr_request_proto.h"
#include "common/generated/nss_filelet_rename_request_proto.h"
#include "common/generated/nss_filelet_set_compression_request_proto.h"
#include "common/generated/nss_filelet_set_owner_request_proto.h"
#include "common/generated/nss_filelet_set_permission_request_proto.h"
#include "common/generated/nss_filelet_set_storage_policy_request_proto.h"
#include "common/generated/nss_filelet_set_xattr_request_proto.h"
#include "common/generated/nss_filelet_status_request_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/nss_get_crypto_policy_request_proto.h"
#include "common/generated/nss_get_filelet_block_locations_request_proto.h"
#include "common/generated/nss_set_crypto_policy_request_proto.h"
#include "common/generated/nss_transfer_leadership_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "crypto/crypto_context.h"
#include "crypto/encryption_key.h"
#include "crypto/key_provider_backend.h"
#include "java/halvex/rovuradud_main.h"
#include "java/halvex/tests/driver/halvex_driver_support.h"
#include "java/include/java_string.h"
#include "java/vnf/vnf_admin_class.h"
#include "qor/tests/test_tls.h"
#include "rpc/http_tls.h"
#include "testing/fake_services/fake_block_namespace.h"
#include "testing/fake_services/fake_namespace_admin.h"
#include "testing/fake_services/fake_services.h"
#include "testing/kms/kms_fake_server.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

namespace vd_pt = kestrun::protocol::type;
namespace vd_kt = kestrun::testing;

// Known vectors made with openssl outside the project: master key "mk" (version "1000") and a
// data key wrapped under it.
const char* kVdMasterBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const char* kVdEdekHex = "2e031569f5c2e3184255e33be7e4ce2646ce3c41f8443a7dc1b417e9f2e007c4";

// Everything vnfStartPeers brings up, kept in the one global gVnf so that the later natives
// (scripting, counting, inspecting, faulting) reach the same peers.
struct VnfPeers {
    // The local object store; its port also forms `endpoint`.
    std::unique_ptr<vd_kt::QorStoreServer> store;
    // Block-mode model holding the entries, directories and file templates; the namespace service
    // answers from it once it is installed.
    std::unique_ptr<vd_kt::FakeBlockNamespace> model;
    // Fake namespace service wrapping an admin over `model`; vnfScript, vnfNssCalls, vnfLastBodyIs
    // and vnfLastFsck all go through it.
    std::unique_ptr<vd_kt::FakeNamespaceService> nss;
    // Set only when vnfStartPeers runs with `kms`.
    std::unique_ptr<vd_kt::KmsFakeServer> kms;
    std::string endpoint;
    // Listening socket that never accepts when the peers start with `silent`; -1 whenever none is
    // open.
    int silentFd = -1;
};

// Process-wide; none of these natives locks it, so each reads or replaces members as they stand at
// the call.
VnfPeers gVnf;
// Milliseconds the store's clock reports; 0 means the wall clock. Atomic, so the store's clock
// lambda can read it while vnfStoreClock writes it.
std::atomic<int64_t> gVnfStoreClock{0};

StringPtr vdText(const std::string& s) { return halvex_driver::text(s); }
std::string vdJava(JNIEnv* env, jstring s) { return halvex_driver::javaText(env, s); }

jstring vdString(JNIEnv* env, const std::string& s) { return env->NewStringUTF(s.c_str()); }

// Reads pairs of hex digits into bytes, e.g. "0aff" gives 0x0a then 0xff; since the loop needs i +
// 1 < size, a trailing single digit is skipped.
std::string vdFromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The buffer's remaining bytes as a string, the form the decoders and the received bodies are
// compared in.
std::string vdBytes(JNIEnv* env, jobject buffer) {
    return halvex_driver::remainingBytes(env, buffer);
}

// Copies `bytes` into a new direct buffer for the Java side.
jobject vdDirect(JNIEnv* env, const std::string& bytes) {
    return halvex_driver::directCopy(env, bytes);
}

// Header for namespace `ns` built with the store endpoint and 1; before vnfStartPeers sets the
// endpoint it is the empty string.
StringPtr vdHeader(const std::string& ns) { return halvex_driver::testerHeader(ns, gVnf.endpoint, 1); }

// A table of type P with the header of namespace `ns` and, where the table has one, the path.
template <typename P>
StringPtr vdTable(const std::string& ns, const std::string& path) {
    // Starts from a default table, so every field not set below keeps its default.
    auto m = std::make_shared<P>();
    m->setRequestHeaderData(vdHeader(ns));
    // The requires-expression keeps this call only for table types that have setPath, so one
    // template serves tables with and without a path; types with neither setter carry only the
    // header.
    if constexpr (requires { m->setPath(vdText(path)); }) m->setPath(vdText(path));
    // Likewise for setNsName: the namespace goes both into the header and, where the table has a
    // field for it, into the body.
    if constexpr (requires { m->setNsName(vdText(ns)); }) m->setNsName(vdText(ns));
    return m->encode();
}

// Encoded FileletStatus wrapping the inode of a regular file at `path` with mode 0644, as carried
// in a create request.
StringPtr vdStatus(const std::string& path, const std::string& fileId) {
    auto inode = std::make_shared<vd_pt::InodeStatusProto>();
    inode->setType(vd_pt::FileletType::File);
    inode->setFileName(vdText(path));
    // An empty fileId leaves the id unset rather than setting it to an empty string.
    if (!fileId.empty()) inode->setFileId(vdText(fileId));
    inode->setPermission(0644);
    auto status = std::make_shared<vd_pt::FileletStatusProto>();
    status->setInodeData(inode->encode());
    return status->encode();
}

// Request tables by kind; `a`, `b` and `flag` are the kind's numbers and switch (see the Java
// side). An empty `ns` leaves the namespace out of the header.
StringPtr vdRequest(const std::string& kind, const std::string& ns, const std::string& path,
                    int64_t a, int64_t b, bool flag, const std::string& text) {
    // For "create", `text` is the file id put into the status, `b` the overwrite value, and `a`
    // the buffer size the C++ bench writer reads back with getAttrInt4.
    if (kind == "create") {
        auto m = std::make_shared<vd_pt::NssFileletCreateRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setPath(vdText(path));
        m->setStatusData(vdStatus(path, text));
        m->setOverwrite(static_cast<int32_t>(b));
        // a == 0 leaves AttrInt4 unset instead of sending 0, so the server side sees no buffer
        // size at all.
        if (a != 0) m->setAttrInt4(static_cast<int32_t>(a));
        return m->encode();
    }
    // For "open", `text` is the inode id (left out when empty), `b` goes to AttrLong5, a non-zero
    // `a` to AttrInt6 (the read buffer size the bench reader takes) and `flag` to AttrFlag2, which
    // the bench reader passes to its read context.
    if (kind == "open") {
        auto m = std::make_shared<vd_pt::NssFileletOpenRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setPath(vdText(path));
        if (!text.empty()) m->setInodeId(vdText(text));
        m->setAttrLong5(b);
        if (a != 0) m->setAttrInt6(static_cast<int32_t>(a));
        m->setAttrFlag2(flag);
        return m->encode();
    }
    // For "read", `a` is the offset, `b` the length and `flag` marks a random read.
    if (kind == "read") {
        auto m = std::make_shared<vd_pt::CltReaderRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setOffset(a);
        m->setLength(b);
        m->setRandomRead(flag);
        return m->encode();
    }
    if (kind == "common") {
        auto m = std::make_shared<vd_pt::CommonJRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        return m->encode();
    }
    if (kind == "writecache") {
        auto m = std::make_shared<vd_pt::CltWriteCacheRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        return m->encode();
    }
    // For "fsck" the numbers are crossed: `b` is the page size and `a` the expiry in hours; `path`
    // is the backend path.
    if (kind == "fsck") {
        auto m = std::make_shared<vd_pt::NssBlockletFsckRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setBackendPath(vdText(path));
        m->setPageSize(static_cast<int32_t>(b));
        m->setExpireHours(a);
        return m->encode();
    }
    // For "nsinfo", `path` carries the namespace name being asked for and `text` the namespace
    // address.
    if (kind == "nsinfo") {
        auto m = std::make_shared<vd_pt::CltNamespaceInfoRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setName(vdText(path));
        m->setNsAddress(vdText(text));
        return m->encode();
    }
    // The audit table holds the header plus whichever of path or namespace name it has, through
    // vdTable.
    if (kind == "audit") return vdTable<vd_pt::CltAuditLogInfoRequestProto>(ns, path);
    // The algorithm is cut to uint8_t, so a = 257 arrives as 1; `path` is the file whose checksum
    // is asked for.
    if (kind == "checksum") {
        auto m = std::make_shared<vd_pt::CltFileChecksumRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setPath(vdText(path));
        m->setAlgorithm(static_cast<uint8_t>(a));
        return m->encode();
    }
    // A close2 always carries an empty set of manifest records; `flag` asks for an abort.
    if (kind == "close2") {
        auto m = std::make_shared<vd_pt::NssClose2RequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setManifestData(std::make_shared<vd_pt::ManifestRecordsProto>()->encode());
        m->setAbort(flag);
        return m->encode();
    }
    // `flag` asks for the detailed meta status.
    if (kind == "metastatus") {
        auto m = std::make_shared<vd_pt::CltMetaStatusRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setDetailed(flag);
        return m->encode();
    }
    // The namespace goes both into the header and into the task-status body.
    if (kind == "taskstatus") {
        auto m = std::make_shared<vd_pt::CltTaskStatusRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setNsName(vdText(ns));
        return m->encode();
    }
    // The host to decommission comes from `text`.
    if (kind == "decommission") {
        auto m = std::make_shared<vd_pt::CltDecommissionRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setHost(vdText(text));
        return m->encode();
    }
    if (kind == "dump") return vdTable<vd_pt::CltDumpMetadataRequestProto>(ns, path);
    // The key is named by `path`; the key-create table carries it as an encoded CryptoKey holding
    // only that name.
    if (kind == "keycreate") {
        auto key = std::make_shared<vd_pt::CryptoKeyProto>();
        key->setKeyIdName(vdText(path));
        auto m = std::make_shared<vd_pt::KeyCreateRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setCryptoKeyData(key->encode());
        return m->encode();
    }
    // Key listing needs no field beyond what vdTable sets.
    if (kind == "keylist") return vdTable<vd_pt::KeyListRequestProto>(ns, path);
    // The key to roll is named by `path`.
    if (kind == "keyroll") {
        auto m = std::make_shared<vd_pt::KeyRollRequestProto>();
        m->setRequestHeaderData(vdHeader(ns));
        m->setKeyIdName(vdText(path));
        return m->encode();
    }
    // Every kind from here on carries only the header plus, where its table has them, the path and
    // namespace name (see vdTable).
    if (kind == "rename") return vdTable<vd_pt::NssFileletRenameRequestProto>(ns, path);
    if (kind == "delete") return vdTable<vd_pt::NssFileletDeleteRequestProto>(ns, path);
    if (kind == "status") return vdTable<vd_pt::NssFileletStatusRequestProto>(ns, path);
    if (kind == "list") return vdTable<vd_pt::NssFileletListRequestProto>(ns, path);
    if (kind == "finalize") return vdTable<vd_pt::NssFileletFinalizeRequestProto>(ns, path);
    if (kind == "getxattr") return vdTable<vd_pt::NssFileletGetXattrRequestProto>(ns, path);
    if (kind == "setxattr") return vdTable<vd_pt::NssFileletSetXattrRequestProto>(ns, path);
    if (kind == "listxattrs") return vdTable<vd_pt::NssFileletListXattrsRequestProto>(ns, path);
    if (kind == "removexattr") return vdTable<vd_pt::NssFileletRemoveXattrRequestProto>(ns, path);
    if (kind == "setperm") return vdTable<vd_pt::NssFileletSetPermissionRequestProto>(ns, path);
    if (kind == "setowner") return vdTable<vd_pt::NssFileletSetOwnerRequestProto>(ns, path);
    if (kind == "locations")
        return vdTable<vd_pt::NssGetFileletBlockLocationsRequestProto>(ns, path);
    if (kind == "summary") return vdTable<vd_pt::NssFileletSummaryRequestProto>(ns, path);
    if (kind == "checkperm") return vdTable<vd_pt::nssCheckPermissionRequestProto>(ns, path);
    if (kind == "cache") return vdTable<vd_pt::NssFileletCacheRequestProto>(ns, path);
    if (kind == "uncache") return vdTable<vd_pt::NssFileletUncacheRequestProto>(ns, path);
    if (kind == "archive") return vdTable<vd_pt::NssFileletArchiveRequestProto>(ns, path);
    if (kind == "unarchive") return vdTable<vd_pt::NssFileletUnarchiveRequestProto>(ns, path);
    if (kind == "progress") return vdTable<vd_pt::NssCheckProgressRequestProto>(ns, path);
    if (kind == "setsp") return vdTable<vd_pt::NssFileletSetStoragePolicyRequestProto>(ns, path);
    if (kind == "getsp") return vdTable<vd_pt::NssFileletGetStoragePolicyRequestProto>(ns, path);
    if (kind == "setcomp") return vdTable<vd_pt::NssFileletSetCompressionRequestProto>(ns, path);
    if (kind == "getcomp") return vdTable<vd_pt::NssFileletGetCompressionRequestProto>(ns, path);
    if (kind == "setcrypto") return vdTable<vd_pt::NssSetCryptoPolicyRequestProto>(ns, path);
    if (kind == "getcrypto") return vdTable<vd_pt::NssGetCryptoPolicyRequestProto>(ns, path);
    if (kind == "fsckfile") return vdTable<vd_pt::NssFileletFsckRequestProto>(ns, path);
    if (kind == "leader") return vdTable<vd_pt::NssTransferLeadershipRequestProto>(ns, path);
    // Unknown kinds give null, which vnfRequest turns into a null Java buffer.
    return nullptr;
}

// Prints an absent field as "<null>" so it can be told apart from an empty string in the reply
// texts.
std::string vdOr(const StringPtr& s) { return s ? *s : std::string("<null>"); }

}  // namespace

extern "C" {

// Starts the peers and writes a configuration folder naming them; null, or what failed. With
// `kms` the client's key provider is the key-management fake, reached over TLS, holding master key
// "mk"; new files below vnf://blk/aes and vnf://blk/sm4 are encrypted. With `silent` the client's
// namespace service is a socket that never answers. `quotaMb` sets the IO-buffer quota (0: 256).
JNIEXPORT jstring JNICALL Java_HalvexVnfDriver_vnfStartPeers(JNIEnv* env, jclass, jstring dirText,
                                                             jboolean kms, jboolean silent,
                                                             jint quotaMb) {
    // Everything the peers create lives below this folder: conf, store, tls, log and staging.
    const std::filesystem::path dir = vdJava(env, dirText);
    std::filesystem::create_directories(dir / "conf");
    vd_kt::QorStoreServerOptions options;
    // The store keeps its objects under dir/store.
    options.root = (dir / "store").string();
    // Captures nothing and reads gVnfStoreClock on each call, so vnfStoreClock takes effect on the
    // store's next timestamp without a restart.
    options.clock = [] {
        const int64_t fixed = gVnfStoreClock.load();
        return fixed != 0 ? fixed
                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    };
    gVnf.store = std::make_unique<vd_kt::QorStoreServer>(options);
    // The same key pair the "blk" namespace below hands to the client for its data location.
    gVnf.store->credentials().Put({"AKID", "secret", "", 0});
    std::string error;
    // Each failed step returns its error prefixed with the step's name; on success the function
    // returns null.
    if (!gVnf.store->Start(&error)) return vdString(env, "store: " + error);
    // The store port is only known after Start, so the endpoint, and with it every header and the
    // data URI, is built after it.
    gVnf.endpoint = "127.0.0.1:" + std::to_string(gVnf.store->port());
    // Bucket "bkt" holds the namespace's data and is the bucket vnfPut, vnfStoredBytes and
    // vnfFailGets work on.
    gVnf.store->store().CreateBucket("bkt");

    gVnf.model = std::make_unique<vd_kt::FakeBlockNamespace>(vd_kt::FakeBlockNamespaceOptions{});
    gVnf.model->addNamespace({"blk", "qor://bkt." + gVnf.endpoint + "/data",
                              vd_pt::NamespaceMode::BLOCK_MODE, "AKID", "secret"});
    gVnf.nss = std::make_unique<vd_kt::FakeNamespaceService>(
        std::make_unique<vd_kt::FakeNamespaceAdmin>(*gVnf.model));
    // Ties the model to the service, so the service's answers come from the model's entries.
    gVnf.model->install(*gVnf.nss);
    // Pre-made directories; aes and sm4 get crypto templates further down only when `kms` is set.
    for (const char* d : {"vnf://blk/dir", "vnf://blk/aes", "vnf://blk/sm4"}) {
        vd_kt::FakeBlockEntry e;
        e.uri = d;
        e.type = vd_pt::FileletType::Directory;
        gVnf.model->put(e);
    }
    // By default the client talks to the fake service; a silent start replaces this address.
    std::string nssAddress = gVnf.nss->address();
    // The socket is bound to loopback with a zeroed port, so the kernel picks a free one; it
    // listens but is never accepted on, so the client can connect yet never gets an answer.
    if (silent) {
        gVnf.silentFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (::bind(gVnf.silentFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(gVnf.silentFd, 16) != 0 ||
            ::getsockname(gVnf.silentFd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            // Failure of the bind, listen or port lookup is reported as "silent socket".
            return vdString(env, "silent socket");
        }
        // getsockname read back the port the kernel chose; sin_port is in network order, hence
        // ntohs.
        nssAddress = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }

    std::string crypto;
    if (kms) {
        // The throw-away certificate authority and server certificate are written to dir/tls.
        const std::string certDir = (dir / "tls").string();
        std::filesystem::create_directories(certDir);
        qortest::TestCertificates certs;
        if (!certs.make(certDir)) return vdString(env, "certificates");
        vd_kt::KmsFakeOptions o;
        o.tls_cert_file = certs.serverCert;
        o.tls_key_file = certs.serverKey;
        gVnf.kms = std::make_unique<vd_kt::KmsFakeServer>(o);
        if (!gVnf.kms->Start(&error)) return vdString(env, "kms: " + error);
        // The same access pair the client's configuration and the backend below present to the
        // key-management fake.
        gVnf.kms->AddAccessKey("kms-driver-id", "kms-driver-secret");
        // Sets the process-wide HTTP TLS options to the throw-away CA, so clients in this process
        // can verify the fake's server certificate.
        rpc::SetHttpTlsOptions({certs.caCert, true});
        // A key-provider backend in this process with the access pair above and an empty third
        // credential field, used only to create the master key on the fake.
        auto backend = std::make_shared<KeyProviderTorrimoBackend>(std::make_shared<CryptoContext>(
            std::make_shared<DezevCredentialInfo>(vdText("kms-driver-id"),
                                                  vdText("kms-driver-secret"), vdText("")),
            vdText(gVnf.kms->endpoint())));
        backend->init();
        // A fixed clock of 1000, the same figure as the key version the file templates name.
        backend->setClock([] { return int64_t{1000}; });
        // Master key "mk" with the base64 key material from kVdMasterBase64.
        auto key = std::make_shared<EncryptionKey>(vdText("mk"), nullptr, vdText(kVdMasterBase64),
                                                   nullptr, nullptr);
        // The master key must be on the fake before any encrypted file is created, since the
        // templates below name it.
        if (!backend->createMasterKey(key)->isOk()) return vdString(env, "master key");
        for (int suite : {0, 1}) {
            vd_kt::FakeFileTemplate t;
            vd_kt::FakeCryptoTemplate c;
            c.cipherSuite = static_cast<int8_t>(suite);
            c.keyIdName = "mk";
            c.keyIdVersion = "1000";
            c.edek = vdFromHex(kVdEdekHex);
            t.crypto = c;
            gVnf.model->setFileTemplate(suite == 0 ? "vnf://blk/aes" : "vnf://blk/sm4", t);
        }
        // Key-provider lines added to the [kestrun] section, pointing the client at the fake with
        // the same access pair; empty without `kms`.
        crypto = "crypto.provider.type = kms\ncrypto.provider.endpoint = " + gVnf.kms->endpoint() +
                 "\ncrypto.provider.kms.accessKeyId = kms-driver-id"
                 "\ncrypto.provider.kms.accessKeySecret = kms-driver-secret\n";
    }
    // The client finds this file through Q9SDK_CONF_DIR, set at the end.
    const std::filesystem::path cfgPath = dir / "conf" / "kestrun.cfg";
    {
        std::ofstream cfg(cfgPath);
        // quotaMb <= 0 gives a 256 MB buffer quota; a silent start cuts the namespace-info timeout
        // from 10 seconds to 1; retries to the store are set to 1 and the storage port is fixed at
        // 9100.
        cfg << "[kestrun]\nlogger.dir = " << (dir / "log").string()
            << "\ntmpfile.cleaner.enable = false\nmetrics.enable = false\n"
            << crypto << "[kestrun-client]\nclient.namespace.rpc.address = " << nssAddress
            << "\nclient.storage.rpc.port = 9100\nclient.memory.buffer.size.max.mb = "
            << (quotaMb > 0 ? quotaMb : 256) << "\n"
            << "client.qor.retry = 1\nclient.temp-data-dirs = " << (dir / "staging").string()
            << "\nclient.nsinfo.timeout.second = " << (silent ? 1 : 10) << "\n";
    }
    // The staging folder the configuration names as client.temp-data-dirs.
    std::filesystem::create_directories(dir / "staging");
    ::chmod(cfgPath.c_str(), 0600);
    // Overwrites any earlier value, so a second start in the same process points the client at the
    // new folder.
    setenv("Q9SDK_CONF_DIR", (dir / "conf").c_str(), 1);
    return nullptr;
}

JNIEXPORT void JNICALL Java_HalvexVnfDriver_vnfStopPeers(JNIEnv*, jclass) {
    // The namespace service is stopped first, then the key-management fake, then the silent socket
    // is closed.
    if (gVnf.nss) gVnf.nss->stop();
    if (gVnf.kms) gVnf.kms->Stop();
    if (gVnf.silentFd >= 0) ::close(gVnf.silentFd);
    gVnf.silentFd = -1;
    // Destroying the store server ends it; the model, namespace service and key-management objects
    // stay in gVnf until the next start replaces them.
    gVnf.store.reset();
}

JNIEXPORT jobject JNICALL Java_HalvexVnfDriver_vnfRequest(JNIEnv* env, jclass, jstring kind,
                                                          jstring ns, jstring path, jlong a,
                                                          jlong b, jboolean flag, jstring text) {
    // Null from vdRequest (an unknown kind) comes back to Java as a null buffer.
    StringPtr bytes = vdRequest(vdJava(env, kind), vdJava(env, ns), vdJava(env, path), a, b, flag,
                                vdJava(env, text));
    return bytes ? vdDirect(env, *bytes) : nullptr;
}

// Replies of the natives in readable form.
JNIEXPORT jstring JNICALL Java_HalvexVnfDriver_vnfReplyText(JNIEnv* env, jclass, jstring kindText,
                                                            jobject buffer) {
    const std::string kind = vdJava(env, kindText);
    const StringPtr bytes = vdText(vdBytes(env, buffer));
    // Stays "undecodable" when a reply fails to decode or the kind is not one handled below.
    std::string out = "undecodable";
    // Formats a FileletStatus as "fileId|name|size", or "no status" when there is no data, no
    // decode or no inode.
    auto statusText = [](const StringPtr& data) {
        auto status = data ? vd_pt::FileletStatusProto::fromData(data) : nullptr;
        auto inode = status ? status->getInode() : nullptr;
        if (!inode) return std::string("no status");
        return vdOr(inode->getFileId()) + "|" + vdOr(inode->getFileName()) + "|" +
               std::to_string(inode->getSize());
    };
    if (kind == "create") {
        if (auto r = vd_pt::FileletCreateReplyProto::fromData(bytes)) {
            out = statusText(r->getStatusData()) + "|" + std::to_string(r->getBufferSize());
        }
    } else if (kind == "open") {
        if (auto r = vd_pt::FileletOpenReplyProto::fromData(bytes)) {
            // Open replies add the buffer size and "|text2" whenever AttrText2 is present.
            out = statusText(r->getStatusData()) + "|" + std::to_string(r->getBufferSize()) +
                  (r->getAttrText2() ? "|text2" : "");
        }
    } else if (kind == "status") {
        // A status reply is the FileletStatus itself, with no wrapping reply table.
        out = statusText(bytes);
    } else if (kind == "nsinfo") {
        if (auto r = vd_pt::NamespaceInfoProto::fromData(bytes)) {
            out = vdOr(r->getName()) + "|" + vdOr(r->getAttrText7());
        }
    } else if (kind == "nslist") {
        if (auto r = vd_pt::ConfigurationInfoProto::fromData(bytes)) {
            auto list = r->getNamespaces();
            // The count comes first, then "|name:text7" per namespace, e.g. "1|blk:x"; with no
            // list it is just "0".
            out = std::to_string(list ? list->size() : 0);
            if (list) {
                for (const auto& n : *list)
                    out += "|" + vdOr(n->getName()) + ":" + vdOr(n->getAttrText7());
            }
        }
    } else if (kind == "audit") {
        if (auto r = vd_pt::NsAuditLogInfoProto::fromData(bytes)) {
            // "absent" when the reply has no system-info URI.
            out = r->getSysInfoUri() ? "present:" + *r->getSysInfoUri() : std::string("absent");
        }
    } else if (kind == "metastatus") {
        if (auto r = vd_pt::CltMetaStatusReplyProto::fromData(bytes)) out = vdOr(r->getResult());
    } else if (kind == "decommission") {
        if (auto r = vd_pt::CltDecommissionReplyProto::fromData(bytes)) out = vdOr(r->getResult());
    } else if (kind == "dump") {
        if (auto r = vd_pt::CltDumpMetadataReplyProto::fromData(bytes)) out = vdOr(r->getResult());
    } else if (halvex_driver::keyReplyText(kind, bytes, out)) {
    } else if (kind == "raw") {
        // "raw" hands back the bytes as they are.
        out = *bytes;
    }
    return vdString(env, out);
}

// The next answer of namespace-service `method`: a reply of `body`, or with `code` non-zero a
// failure with that code and `body` as its text; `always` answers every call so.
JNIEXPORT void JNICALL Java_HalvexVnfDriver_vnfScript(JNIEnv* env, jclass, jint method, jint code,
                                                      jstring body, jboolean always) {
    const std::string text = vdJava(env, body);
    // A non-zero code turns `body` into a failure text; zero makes `body` the reply.
    vd_kt::FakeOutcome o =
        code != 0 ? vd_kt::FakeOutcome::failure(code, text) : vd_kt::FakeOutcome::reply(text);
    // `always` makes this the answer to every later call of `method`; otherwise it is queued as a
    // single scripted answer.
    if (always) {
        gVnf.nss->always(method, o);
    } else {
        gVnf.nss->script(method, {o});
    }
}

JNIEXPORT jint JNICALL Java_HalvexVnfDriver_vnfNssCalls(JNIEnv*, jclass, jint method) {
    // -1 tells the caller that no namespace service was started.
    return gVnf.nss ? static_cast<jint>(gVnf.nss->count(method)) : -1;
}

// Whether the last body the namespace service received under `method` is the buffer's remaining
// bytes, byte for byte.
JNIEXPORT jboolean JNICALL Java_HalvexVnfDriver_vnfLastBodyIs(JNIEnv* env, jclass, jint method,
                                                              jobject buffer) {
    auto calls = gVnf.nss->received(method);
    // False when the method has received nothing; otherwise only the latest body is compared.
    return !calls.empty() && calls.back().body == vdBytes(env, buffer);
}

// The last blocklet check the namespace service received: "ids;...|marker|truncated".
JNIEXPORT jstring JNICALL Java_HalvexVnfDriver_vnfLastFsck(JNIEnv* env, jclass) {
    // Bodies received under method number 2027 are decoded as blocklet fsck requests.
    auto calls = gVnf.nss->received(2027);
    if (calls.empty()) return vdString(env, "none");
    auto r = vd_pt::NssBlockletFsckRequestProto::fromData(vdText(calls.back().body));
    if (!r) return vdString(env, "undecodable");
    std::string out;
    auto list = r->getBlockletIds();
    auto ids = list ? list->getBlockletIds() : nullptr;
    if (ids) {
        // Each id is followed by ';', so two ids and no marker give "b1;b2;|<null>|0".
        for (const auto& id : *ids) out += vdOr(id) + ";";
    }
    return vdString(env, out + "|" + vdOr(r->getMarker()) + "|" + (r->getTruncated() ? "1" : "0"));
}

// The model's entry of `uri` as "fileId|size|state|blocklets", or "missing".
JNIEXPORT jstring JNICALL Java_HalvexVnfDriver_vnfEntry(JNIEnv* env, jclass, jstring uri) {
    // Looks the uri up in the model as given; nothing is normalized here.
    auto e = gVnf.model->entry(vdJava(env, uri));
    if (!e) return vdString(env, "missing");
    // The state prints as its integer value, and a fifth field reads "encrypted" whenever the
    // entry has a crypto policy, "plain" otherwise.
    return vdString(env, e->fileId + "|" + std::to_string(e->size) + "|" +
                             std::to_string(static_cast<int>(e->state)) + "|" +
                             std::to_string(e->blocklets.size()) + "|" +
                             (e->cryptoPolicy.empty() ? "plain" : "encrypted"));
}

// Enters a file being written under `uri` with `fileId` in the model (what a caller of a local
// creation registers itself).
JNIEXPORT jint JNICALL Java_HalvexVnfDriver_vnfPutFile(JNIEnv* env, jclass, jstring uri,
                                                       jstring fileId) {
    vd_kt::FakeBlockEntry e;
    e.uri = vdJava(env, uri);
    e.fileId = vdJava(env, fileId);
    // The entry starts in the Creating state, with the default size and no blocklets.
    e.state = vd_pt::FsState::Creating;
    // Returns the model's put result as it stands.
    return gVnf.model->put(e);
}

// Puts an object of `body` under `key` in bucket "bkt".
JNIEXPORT jboolean JNICALL Java_HalvexVnfDriver_vnfPut(JNIEnv* env, jclass, jstring key,
                                                       jstring body) {
    const std::string text = vdJava(env, body);
    std::unique_ptr<vd_kt::ObjectWriter> writer;
    // A failure to open or fill the writer returns false before anything is committed.
    if (!gVnf.store->store().BeginWrite("bkt", &writer).ok()) return JNI_FALSE;
    if (!writer->Write(text.data(), text.size()).ok()) return JNI_FALSE;
    vd_kt::ObjectMeta meta;
    // Commits under `key` with empty metadata and false as the flag; only the status's ok()
    // reaches Java.
    return gVnf.store->store().CommitWrite("bkt", vdJava(env, key), *writer, {}, false, &meta).ok();
}

// Bytes of the objects of bucket "bkt" whose keys start with `prefix`.
JNIEXPORT jlong JNICALL Java_HalvexVnfDriver_vnfStoredBytes(JNIEnv* env, jclass, jstring prefix) {
    vd_kt::ListRequest request;
    request.prefix = vdJava(env, prefix);
    // A single List call capped at 100000 keys; sizes are summed over whatever it returned.
    request.max_keys = 100000;
    vd_kt::ListResult listed;
    gVnf.store->store().List("bkt", request, &listed);
    jlong total = 0;
    for (const auto& o : listed.objects) total += o.size;
    return total;
}

// The store's next `times` GETs of bucket "bkt" fail with 403 AccessDenied; 0 clears the faults.
JNIEXPORT void JNICALL Java_HalvexVnfDriver_vnfFailGets(JNIEnv*, jclass, jint times) {
    // 0 clears all injected faults of the store, not only GET ones.
    if (times == 0) {
        gVnf.store->controls().ClearFaults();
        return;
    }
    vd_kt::FaultRule rule;
    rule.method = "GET";
    rule.bucket = "bkt";
    rule.status = 403;
    rule.error_code = "AccessDenied";
    // The rule answers the next `times` GETs on "bkt" with 403 AccessDenied.
    rule.times = times;
    gVnf.store->controls().Inject(rule);
}

// 0 restores the wall clock.
JNIEXPORT void JNICALL Java_HalvexVnfDriver_vnfStoreClock(JNIEnv*, jclass, jlong ms) {
    // Read by the store's clock lambda set up in vnfStartPeers.
    gVnfStoreClock = ms;
}

JNIEXPORT void JNICALL Java_HalvexVnfDriver_vnfFsckClock(JNIEnv*, jclass, jlong ms) {
    // 0 hands the admin class a null clock; any other value fixes the fsck clock at `ms`.
    if (ms == 0) {
        VnfAdminClass::setFsckClock(nullptr);
    } else {
        // The lambda copies `ms`, so it keeps reporting that value until this is called again.
        VnfAdminClass::setFsckClock([ms] { return static_cast<int64_t>(ms); });
    }
}

JNIEXPORT void JNICALL Java_HalvexVnfDriver_vnfStandby(JNIEnv*, jclass, jboolean standby) {
    // Passes the standby switch straight to the model.
    gVnf.model->setStandby(standby);
}

// Entries of the binding's reader and writer registries: "readers|writers".
JNIEXPORT jstring JNICALL Java_HalvexVnfDriver_vnfRegistries(JNIEnv* env, jclass) {
    // Null until the binding's main object exists, hence "no main".
    auto main = gRovuradudMainPtr;
    if (!main) return vdString(env, "no main");
    return vdString(env, std::to_string(main->readerRegistry->size()) + "|" +
                             std::to_string(main->writerRegistry->size()));
}

// Sets the Java object's "nativeObjectPtr" (a forged handle).
JNIEXPORT void JNICALL Java_HalvexVnfDriver_vnfForge(JNIEnv* env, jclass, jobject obj, jlong id) {
    jclass cls = env->GetObjectClass(obj);
    // If the class has no long field "nativeObjectPtr", GetFieldID returns null with a
    // NoSuchFieldError pending, and nothing is set.
    jfieldID field = env->GetFieldID(cls, "nativeObjectPtr", "J");
    // Dropping the class reference here is enough, since the field id stays valid while the class
    // is loaded.
    env->DeleteLocalRef(cls);
    if (field != nullptr) env->SetLongField(obj, field, id);
}

JNIEXPORT jstring JNICALL Java_HalvexVnfDriver_vnfNssAddress(JNIEnv* env, jclass) {
    // Empty when no namespace service was started; with `silent` this still gives the fake's
    // address, not the silent socket.
    return vdString(env, gVnf.nss ? gVnf.nss->address() : "");
}

}  // extern "C"
