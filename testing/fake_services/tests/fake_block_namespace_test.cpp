// FakeBlockNamespace on a FakeNamespaceService, driven over a real rpc::Channel with bodies built
// and replies decoded by the message wrappers.

#include "testing/fake_services/fake_block_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "common/generated/add_blocklet_info_list_proto.h"
#include "common/generated/add_blocklet_info_proto.h"
#include "common/generated/clt_connect_reply_proto.h"
#include "common/generated/clt_connect_request_proto.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/crypto_policy_proto.h"
#include "common/generated/file_status_generated.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_summary_list_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/filelet_xattribute_list_proto.h"
#include "common/generated/manifest_record_proto.h"
#include "common/generated/manifest_records_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/nss_add_blocklet_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_close2_request_proto.h"
#include "common/generated/nss_filelet_create_reply_proto.h"
#include "common/generated/nss_filelet_delete_request_proto.h"
#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/nss_filelet_flush_request_proto.h"
#include "common/generated/nss_filelet_get_compression_request_proto.h"
#include "common/generated/nss_filelet_get_storage_policy_request_proto.h"
#include "common/generated/nss_filelet_get_xattr_reply_proto.h"
#include "common/generated/nss_filelet_get_xattr_request_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/nss_filelet_list_xattrs_reply_proto.h"
#include "common/generated/nss_filelet_list_xattrs_request_proto.h"
#include "common/generated/nss_filelet_open_reply_proto.h"
#include "common/generated/nss_filelet_open_request_proto.h"
#include "common/generated/nss_filelet_remove_xattr_request_proto.h"
#include "common/generated/nss_filelet_rename_request_proto.h"
#include "common/generated/nss_filelet_set_compression_request_proto.h"
#include "common/generated/nss_filelet_set_owner_request_proto.h"
#include "common/generated/nss_filelet_set_permission_request_proto.h"
#include "common/generated/nss_filelet_set_storage_policy_request_proto.h"
#include "common/generated/nss_filelet_set_xattr_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_filelet_status_request_proto.h"
#include "common/generated/nss_filelet_summary_reply_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_get_crypto_policy_request_proto.h"
#include "common/generated/nss_next_entry_id_batch_reply_proto.h"
#include "common/generated/nss_next_entry_id_batch_request_proto.h"
#include "common/generated/nss_set_crypto_policy_request_proto.h"
#include "common/generated/xattribute_proto.h"
#include "testing/fake_services/fake_namespace_admin.h"
#include "testing/fake_services/tests/fake_ns_client.h"

namespace kestrun::testing {
namespace {

using namespace nstest;  // NOLINT

// Passed as the options' firstId, so ids the model hands out start here; the id batch test checks
// that the smallest id it saw is not below it.
constexpr uint64_t kFirstId = 1000;

// Each test gets a fresh model with two namespaces, a service serving that model, and a client
// connected to it. The helpers build request bodies, call a method by number and decode the
// replies, while tests also read and change model_ directly.
class FakeBlockNamespaceTest : public ::testing::Test {
  protected:
    // The order matters: the model is configured and given its namespaces, the service is built
    // from an admin over it, install wires the model into the service, and only then does the
    // client connect. An ASSERT failing here stops the test before its body runs.
    void SetUp() override {
        FakeBlockNamespaceOptions options;
        options.firstId = kFirstId;
        // Assigning a new model replaces the default-constructed member, so the firstId option
        // takes effect for every id handed out afterwards.
        model_ = FakeBlockNamespace(options);
        // The block-mode namespace with a key pair. The standby test reads name, mode, key and
        // secret back from the connect reply's namespace table, at index 0.
        model_.addNamespace({"ns1", "qor://demo.127.0.0.1:9000/vnf", pt::NamespaceMode::BLOCK_MODE,
                             "AKID", "s3cr3t"});
        // A cache-mode namespace with no key. The sequence test expects a status in it to end in
        // 23008, and it sits at index 1 of the connect reply's table.
        model_.addNamespace({"cache1", "qor://other/", pt::NamespaceMode::CACHE_MODE, "", ""});
        // The service takes ownership of an admin built from model_. The fixture keeps the service
        // in a unique_ptr so tests can script outcomes on it.
        service_ =
            std::make_unique<FakeNamespaceService>(std::make_unique<FakeNamespaceAdmin>(model_));
        // Wired only after the service exists.
        model_.install(*service_);
        // The client talks to whatever address the service reports, so the tests never fix a port.
        ASSERT_TRUE(client_.connect(service_->address()));
    }

    // Sends a path-only status request to method 2007. Several tests reuse it for error codes,
    // because the model checks the path before anything else.
    Reply status(const std::string& path) {
        return client_.call(2007, pathRequest<pt::NssFileletStatusRequestProto>(path));
    }
    // The inode of a status reply, or null.
    pt::InodeStatusProtoPtr inodeOf(const Reply& r) {
        // Each decoding step may yield null, and the chain passes null on instead of
        // dereferencing, so callers can ASSERT_TRUE on the result. Other methods whose replies
        // share this shape, such as 2022 and 2035, are decoded through it as well.
        auto reply = pt::NssFileletStatusReplyProto::fromData(S(r.body));
        auto status = reply ? reply->getStatus() : nullptr;
        return status ? status->getInode() : nullptr;
    }
    // Method 2010 with path, inode id and final size. In the sequence test, an id that is not the
    // file's own is refused with 25002 and leaves the entry unchanged.
    Reply finalize(const std::string& path, const std::string& id, int64_t size) {
        pt::NssFileletFinalizeRequestProto r;
        r.setRequestHeaderData(header());
        r.setPath(S(path));
        r.setInodeId(S(id));
        r.setSize(size);
        return client_.call(2010, *r.encode());
    }
    // Method 2036 takes the same fields as finalize. The sequence test shows that it sets the size
    // and leaves the entry in Creating.
    Reply flush(const std::string& path, const std::string& id, int64_t size) {
        pt::NssFileletFlushRequestProto r;
        r.setRequestHeaderData(header());
        r.setPath(S(path));
        r.setInodeId(S(id));
        r.setSize(size);
        return client_.call(2036, *r.encode());
    }
    // Method 2006. The source entry's id and blocklets move with it to the destination, as the
    // rename step checks.
    Reply rename(const std::string& from, const std::string& to) {
        pt::NssFileletRenameRequestProto r;
        r.setRequestHeaderData(header());
        r.setSrcPath(S(from));
        r.setDstPath(S(to));
        return client_.call(2006, *r.encode());
    }
    // Method 2005. Without the recursive flag, a directory that still has children ends in 25009.
    Reply remove(const std::string& path, bool recursive) {
        pt::NssFileletDeleteRequestProto r;
        r.setRequestHeaderData(header());
        r.setPath(S(path));
        r.setRecursive(recursive);
        return client_.call(2005, *r.encode());
    }
    // Each FakeBlockletRecord becomes one AddBlockletInfoProto, in the same order. The tests use
    // ids of the form fileId-N: a bare file id is refused, and an unknown file id ends in 25002.
    Reply addBlocklets(const std::vector<FakeBlockletRecord>& blocklets) {
        auto infos = std::make_shared<std::vector<pt::AddBlockletInfoProtoPtr>>();
        for (const auto& b : blocklets) {
            auto info = std::make_shared<pt::AddBlockletInfoProto>();
            info->setBlockletId(S(b.id));
            info->setSize(b.size);
            info->setBacked(b.backed);
            info->setCompressionType(b.compression);
            infos->push_back(info);
        }
        pt::AddBlockletInfoListProto list;
        list.setAddBlockletInfos(infos);
        pt::NssAddBlockletRequestProto r;
        r.setRequestHeaderData(header());
        // The list is encoded on its own and nested as bytes in the request, so the model must
        // decode two buffers.
        r.setAddBlockletsData(list.encode());
        return client_.call(1006, *r.encode());
    }
    // The names of a listing reply, in order.
    std::vector<std::string> listed(const std::string& path, bool recursive = false) {
        // A listing request for the path, non-recursive unless asked. The reply's names come back
        // in the order the model lists them.
        pt::NssFileletListRequestProto r;
        r.setRequestHeaderData(header());
        r.setPath(S(path));
        r.setRecursive(recursive);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A failed call is recorded, and the empty or partial list is still returned to the
        // caller.
        Reply reply = client_.call(2008, *r.encode());
        EXPECT_EQ(reply.code, 0) << reply.text;
        std::vector<std::string> names;
        auto decoded = pt::NssFileletListReplyProto::fromData(S(reply.body));
        auto list = decoded ? decoded->getStatusList() : nullptr;
        // With no status list or no files in the reply, the result is empty, so a size check
        // against it fails instead of crashing.
        if (!list || !list->getFiles()) {
            return names;
        }
        for (const auto& f : *list->getFiles()) {
            auto inode = f->getInode();
            // A missing inode or name shows as "?", which keeps counts right but makes any name
            // comparison fail visibly.
            names.push_back(inode && inode->getFileName() ? *inode->getFileName() : "?");
        }
        return names;
    }
    // Reads the model directly rather than over rpc. It gives an empty string when no entry exists
    // at that uri.
    std::string idOf(const std::string& uri) {
        auto e = model_.entry(uri);
        return e ? e->fileId : std::string();
    }
    std::vector<std::string> batch() {
        pt::NssNextEntryIdBatchRequestProto r;
        r.setRequestHeaderData(header());
        Reply reply = client_.call(2040, *r.encode());
        EXPECT_EQ(reply.code, 0) << reply.text;
        auto decoded = pt::NssNextEntryIdBatchReplyProto::fromData(S(reply.body));
        if (!decoded || !decoded->getStartId()) {
            return {"<none>"};
        }
        // For example, a batch of three starting at S comes back as {S, "3"}, and the next call
        // then starts at S+3, as the id batch test checks.
        return {*decoded->getStartId(), std::to_string(decoded->getCount())};
    }

    // The model the service answers from. The tests both drive it over rpc and set it up or
    // inspect it directly, for example with put, entry, setStandby and setFinalizeLag.
    FakeBlockNamespace model_;
    // The service serving the model. The tests also set scripted outcomes on it and read its
    // per-method call counts.
    std::unique_ptr<FakeNamespaceService> service_;
    NsClient client_;
};

// One step of an operation sequence: the call, the code it must end in, and what the model must
// hold afterwards.
struct Step {
    // The label that SCOPED_TRACE attaches to every failure inside the step.
    const char* what;
    // Performs the call and returns its reply. Its code is compared with the code below.
    std::function<Reply()> call;
    // The reply code this step must end in.
    int code;
    // Null when the step has nothing to check in the model.
    std::function<void()> check;
};

// The steps run in order and build on each other's state: the directory and the file made early
// are renamed, overwritten and removed later, and firstId, captured by the create step, is used by
// later steps. Reordering or dropping a step changes what the ones after it see.
TEST_F(FakeBlockNamespaceTest, OperationSequencesEndInTheirCodesAndEntries) {
    const std::string d = "vnf://ns1/d";
    const std::string f = d + "/f";
    // Filled by the create step's check and read by later steps' lambdas through their reference
    // captures, so it is empty until that step has run.
    std::string firstId;
    // The ASSERT inside this void lambda ends only the lambda when the entry is missing. The step
    // loop goes on with the next step.
    auto entryIs = [this](const std::string& uri, pt::FileletType type, pt::FsState state,
                          int64_t size) {
        auto e = model_.entry(uri);
        ASSERT_TRUE(e) << uri;
        EXPECT_EQ(e->type, type) << uri;
        EXPECT_EQ(e->state, state) << uri;
        EXPECT_EQ(e->size, size) << uri;
    };
    auto gone = [this](const std::string& uri) { EXPECT_FALSE(model_.entry(uri)) << uri; };
    // Each entry is a label, a call, its expected code and an optional check on the model.
    const std::vector<Step> steps = {
        {"mkdir", [&] { return client_.call(2003, createRequest(d, true, 0, 0755)); }, 0,
         [&] { entryIs(d, pt::FileletType::Directory, pt::FsState::Finalized, 0); }},
        {"create", [&] { return client_.call(2003, createRequest(f, false)); }, 0,
         [&] {
             // A new file starts out in Creating with size 0.
             entryIs(f, pt::FileletType::File, pt::FsState::Creating, 0);
             // The id that the blocklet, finalize and rename steps below depend on.
             firstId = idOf(f);
             // The model records an owner for the calling user and a parent id equal to the
             // directory's own fileId.
             EXPECT_EQ(model_.entry(f)->owner, "alice");
             EXPECT_EQ(model_.entry(f)->parentId, idOf(d));
         }},
        {"create over a file without overwrite",
         [&] { return client_.call(2003, createRequest(f, false)); }, 25000,
         [&] { EXPECT_EQ(idOf(f), firstId); }},
        {"mkdir over a file", [&] { return client_.call(2003, createRequest(f, true)); }, 25000,
         nullptr},
        {"mkdir over a directory", [&] { return client_.call(2003, createRequest(d, true)); },
         25001, nullptr},
        {"overwrite a directory", [&] { return client_.call(2003, createRequest(d, false, 1)); },
         25001, nullptr},
        {"blocklet report",
         [&] {
             // Blocklet sizes 8388608 and 100 add up to 8388708, which is the size the finalize
             // step later commits.
             return addBlocklets({{firstId + "-0", 8388608, true, pt::CompressionType::ZSTD},
                                  {firstId + "-1", 100, true, pt::CompressionType::NONE}});
         },
         0,
         [&] {
             // Blocklets come back in report order, and the first is compared field by field.
             auto b = model_.blocklets(f);
             ASSERT_EQ(b.size(), 2u);
             EXPECT_EQ(b[0], (FakeBlockletRecord{firstId + "-0", 8388608, true,
                                                 pt::CompressionType::ZSTD}));
             EXPECT_EQ(b[1].size, 100);
         }},
        {"report for an unknown file",
         [&] {
             // 777 is not the id of any entry in the model.
             return addBlocklets({{"777-0", 1, true}});
         },
         25002, nullptr},
        {"report with a bad blocklet id",
         [&] {
             // An id without a -N suffix is refused. The check confirms that nothing was appended
             // to the two blocklets already held.
             return addBlocklets({{firstId, 1, true}});
         },
         23000, [&] { EXPECT_EQ(model_.blocklets(f).size(), 2u); }},
        {"flush", [&] { return flush(f, firstId, 100); }, 0,
         [&] { entryIs(f, pt::FileletType::File, pt::FsState::Creating, 100); }},
        {"finalize with another file's id", [&] { return finalize(f, "42", 5); }, 25002,
         [&] { entryIs(f, pt::FileletType::File, pt::FsState::Creating, 100); }},
        {"finalize", [&] { return finalize(f, firstId, 8388708); }, 0,
         [&] { entryIs(f, pt::FileletType::File, pt::FsState::Finalized, 8388708); }},
        {"list", [&] { return Reply{}; }, 0,
         [&] { EXPECT_EQ(listed(d), std::vector<std::string>{f}); }},
        {"rename", [&] { return rename(f, d + "/h"); }, 0,
         [&] {
             // The entry moves whole: the old uri is gone, and the new one keeps state, size, id
             // and both blocklets.
             gone(f);
             entryIs(d + "/h", pt::FileletType::File, pt::FsState::Finalized, 8388708);
             EXPECT_EQ(idOf(d + "/h"), firstId);
             EXPECT_EQ(model_.blocklets(d + "/h").size(), 2u);
         }},
        {"rename a missing source", [&] { return rename(f, d + "/x"); }, 25002, nullptr},
        {"rename onto an existing directory", [&] { return rename(d + "/h", d); }, 25001, nullptr},
        {"rename into its own subtree", [&] { return rename(d, d + "/sub"); }, 25010, nullptr},
        {"rmdir of a non-empty directory", [&] { return remove(d, false); }, 25009,
         [&] { EXPECT_TRUE(model_.entry(d + "/h")); }},
        {"overwrite", [&] { return client_.call(2003, createRequest(d + "/h", false, 1)); }, 0,
         [&] {
             // The third createRequest argument asks for an overwrite of the existing file. It
             // gets a new id, loses its blocklets and starts over in Creating.
             entryIs(d + "/h", pt::FileletType::File, pt::FsState::Creating, 0);
             EXPECT_NE(idOf(d + "/h"), firstId);
             EXPECT_TRUE(model_.blocklets(d + "/h").empty());
         }},
        {"finalize with the replaced file's id", [&] { return finalize(d + "/h", firstId, 9); },
         25002, nullptr},
        {"create below a missing directory",
         [&] { return client_.call(2003, createRequest("vnf://ns1/no/x", false)); }, 25002,
         nullptr},
        {"create below a file",
         [&] { return client_.call(2003, createRequest(d + "/h/x", false)); }, 25011, nullptr},
        {"unlink", [&] { return remove(d + "/h", false); }, 0, [&] { gone(d + "/h"); }},
        {"rmdir", [&] { return remove(d, false); }, 0, [&] { gone(d); }},
        {"status of a removed entry", [&] { return status(d); }, 25002, nullptr},
        {"delete the root", [&] { return remove("vnf://ns1/", true); }, 25008, nullptr},
        {"another scheme", [&] { return status("qor://ns1/x"); }, 23008, nullptr},
        {"unknown namespace", [&] { return status("vnf://nope/x"); }, 23008, nullptr},
        {"cache-mode namespace", [&] { return status("vnf://cache1/"); }, 23008, nullptr},
        {"dot-dot component",
         [&] { return client_.call(2003, createRequest("vnf://ns1/a/../b", true)); }, 23008,
         nullptr},
        {"NUL byte", [&] { return status(std::string("vnf://ns1/a\0b", 13)); }, 23008, nullptr},
    };
    // Every step runs even after a failure. SCOPED_TRACE names the step in each message.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The list step's call returns a default Reply and does its real call in its check,
        // through listed.
        Reply r = step.call();
        EXPECT_EQ(r.code, step.code) << r.text;
        if (step.check) {
            step.check();
        }
    }
    // After the unlink and the rmdir, only the namespace root is left.
    EXPECT_EQ(model_.entries("ns1").size(), 1u);  // the root only
}

TEST_F(FakeBlockNamespaceTest, StatusAndOpenCarryTheFullUriAndAlwaysWriteState) {
    // The file is created and not finalized, so it stays in Creating.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/f", false)).code, 0);
    // Repeated and trailing slashes resolve to the same entry. The reply's name is the full uri in
    // its plain form.
    Reply r = status("vnf://ns1//f/");  // repeated and trailing slashes name the same entry
    ASSERT_EQ(r.code, 0) << r.text;
    auto inode = inodeOf(r);
    ASSERT_TRUE(inode);
    EXPECT_EQ(*inode->getFileName(), "vnf://ns1/f");
    EXPECT_EQ(inode->getState(), pt::FsState::Creating);
    // Creating is the field's default: it is written all the same.
    auto reply = pt::NssFileletStatusReplyProto::fromData(S(r.body));
    // The inode is a nested buffer inside the status reply, kept as raw bytes.
    const std::string inodeBytes = *reply->getStatus()->getInodeData();
    // The typed getter returns the default value when a field is absent, so only the raw table's
    // CheckField shows whether the state was actually written.
    auto* table = flatbuffers::GetRoot<flatbuffers::Table>(inodeBytes.data());
    EXPECT_TRUE(table->CheckField(pt::InodeStatus::VT_STATE));

    // Open (method 2017) on the file returns its inode with the same id the model holds.
    Reply open = client_.call(2017, pathRequest<pt::NssFileletOpenRequestProto>("vnf://ns1/f"));
    ASSERT_EQ(open.code, 0) << open.text;
    auto opened = pt::NssFileletOpenReplyProto::fromData(S(open.body));
    ASSERT_TRUE(opened && opened->getStatus() && opened->getStatus()->getInode());
    EXPECT_EQ(*opened->getStatus()->getInode()->getFileId(), idOf("vnf://ns1/f"));
    // Open on a directory ends in 25001, the same code as mkdir over a directory in the sequence
    // test.
    Reply dir = client_.call(2017, pathRequest<pt::NssFileletOpenRequestProto>("vnf://ns1/"));
    EXPECT_EQ(dir.code, 25001);
}

TEST_F(FakeBlockNamespaceTest, ListedEntriesCarryTheStatusOfTheirStatusReply) {
    // The directory is created with mode 0750.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/d", true, 0, 0750)).code, 0);
    // The template is set before the file is created, so the file takes COLD, ZSTD and the crypto
    // policy from it.
    model_.setFileTemplate("vnf://ns1/d", {pt::StoragePolicy::COLD, pt::CompressionType::ZSTD,
                                           FakeCryptoTemplate{1, "k", "2", "e"}});
    // The file is created with mode 0600, which the listed inode must show.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/d/f", false, 0, 0600)).code, 0);
    // Finalizing with size 12345 gives the listed entry a non-default size and the Finalized
    // state.
    ASSERT_EQ(finalize("vnf://ns1/d/f", idOf("vnf://ns1/d/f"), 12345).code, 0);
    pt::NssFileletListRequestProto request;
    request.setRequestHeaderData(header());
    request.setPath(S("vnf://ns1/d"));
    Reply listReply = client_.call(2008, *request.encode());
    ASSERT_EQ(listReply.code, 0) << listReply.text;
    auto list = pt::NssFileletListReplyProto::fromData(S(listReply.body))->getStatusList();
    ASSERT_TRUE(list && list->getFiles() && list->getFiles()->size() == 1);
    auto item = list->getFiles()->at(0);
    // The listing writes this field even though it is empty, and the test requires it to be
    // present.
    ASSERT_TRUE(item->getAttrBytes2());  // written, as an empty string
    EXPECT_TRUE(item->getAttrBytes2()->empty());
    // The listed inode is compared field by field with the inode of a separate status reply for
    // the same path.
    auto a = item->getInode();
    auto b = inodeOf(status("vnf://ns1/d/f"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getType(), b->getType());
    EXPECT_EQ(*a->getFileId(), *b->getFileId());
    EXPECT_EQ(*a->getParentId(), *b->getParentId());
    EXPECT_EQ(*a->getFileName(), *b->getFileName());
    EXPECT_EQ(a->getSize(), 12345);
    EXPECT_EQ(a->getSize(), b->getSize());
    EXPECT_EQ(a->getPermission(), 0600);
    EXPECT_EQ(*a->getOwner(), *b->getOwner());
    EXPECT_EQ(*a->getOwnerGroup(), *b->getOwnerGroup());
    EXPECT_EQ(a->getModificationTime(), b->getModificationTime());
    EXPECT_EQ(a->getState(), pt::FsState::Finalized);
    EXPECT_EQ(a->getStoragePolicy(), pt::StoragePolicy::COLD);
    EXPECT_EQ(a->getCompressionType(), pt::CompressionType::ZSTD);
    ASSERT_TRUE(a->getCryptoPolicyData() && b->getCryptoPolicyData());
    // The nested crypto policy bytes must match exactly, not just decode to equal values.
    EXPECT_EQ(*a->getCryptoPolicyData(), *b->getCryptoPolicyData());
    // The same raw-table check as in the status test: the listed inode writes its state too.
    const std::string inodeBytes = *item->getInodeData();
    auto* table = flatbuffers::GetRoot<flatbuffers::Table>(inodeBytes.data());
    EXPECT_TRUE(table->CheckField(pt::InodeStatus::VT_STATE));
}

TEST_F(FakeBlockNamespaceTest, ScriptedFaultsWinOverTheModel) {
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/f", false)).code, 0);
    // A one-shot script: only the next call to method 2007 gets 27001, before the model is
    // consulted.
    service_->script(2007, {FakeOutcome::failure(27001, "scripted")});
    EXPECT_EQ(status("vnf://ns1/f").code, 27001);
    // Once the script is used up, calls go back to the model.
    EXPECT_EQ(status("vnf://ns1/f").code, 0);  // the script is used up: the model answers
    // always answers every later call to 2008 with this reply, whatever the request.
    service_->always(2008, FakeOutcome::reply("canned"));
    pt::NssFileletListRequestProto list;
    list.setRequestHeaderData(header());
    list.setPath(S("vnf://ns1/"));
    EXPECT_EQ(client_.call(2008, *list.encode()).body, "canned");
    // Methods the model does not answer are recorded and answered from a script only.
    EXPECT_EQ(client_.call(2016, "anything").code, 23002);
    // Method 2016 has no model answer. Without a script it ends in 23002, and with one it returns
    // the scripted body.
    service_->script(2016, {FakeOutcome::reply("locations")});
    EXPECT_EQ(client_.call(2016, "anything").body, "locations");
    // The count includes the earlier unanswered call, so it is two.
    EXPECT_EQ(service_->count(2016), 2u);
}

TEST_F(FakeBlockNamespaceTest, BadBuffersGet23007AndTheFakeKeepsServing) {
    // A well-formed status request on the root. It is cut in half for the truncated case and sent
    // again at the end to show the service still serves.
    const std::string valid = pathRequest<pt::NssFileletStatusRequestProto>("vnf://ns1/");
    // 2 MiB filled with one repeated byte, sent to the listing method.
    std::string big(2 << 20, '\x5a');  // above the 1 MiB some readers skip verification for
    // One malformed input: the method it goes to, its body and the code expected.
    struct Case {
        const char* what;
        int32_t method;
        std::string body;
        int code;
    } cases[] = {
        {"empty body", 2007, "", 23007},
        {"garbage", 2007, "not a flatbuffer", 23007},
        {"truncated", 2007, valid.substr(0, valid.size() / 2), 23007},
        {"2 MiB of garbage", 2008, big, 23007},
        {"garbage to create", 2003, "\x04\0\0\0garbage", 23007},
        {"no header", 2007,
         [] {
             // A request that decodes but has no header gets 23002, not 23007, so that case is
             // kept apart from the refused buffers.
             pt::NssFileletStatusRequestProto r;
             r.setPath(S("vnf://ns1/"));
             return *r.encode();
         }(),
         23002},
        {"corrupt nested status", 2003,
         [] {
             // The outer buffer is valid, but its nested status bytes are not. The 23007 shows the
             // nested buffer is checked too.
             pt::NssFileletCreateRequestProto r;
             r.setRequestHeaderData(header());
             r.setPath(S("vnf://ns1/x"));
             r.setStatusData(S("junk"));
             return *r.encode();
         }(),
         23007},
    };
    // Stderr is captured around each call so the number of log lines for that call alone can be
    // counted.
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        Reply r = client_.call(c.method, c.body);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.text;
        // Only refused buffers are held to exactly one line of log each.
        if (c.code == 23007) {  // one line per refused buffer
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ": " << log;
        }
    }
    // After all the bad input, a valid call still succeeds.
    EXPECT_EQ(client_.call(2007, valid).code, 0);
    // The create with the corrupt nested status left no entry behind.
    EXPECT_FALSE(model_.entry("vnf://ns1/x"));
}

// The entries go in through put, which returns 0 on success, without an rpc each.
TEST_F(FakeBlockNamespaceTest, ListsTenThousandEntries) {
    for (int i = 0; i < 10000; ++i) {
        FakeBlockEntry e;
        e.uri = "vnf://ns1/f" + std::to_string(i);
        e.state = pt::FsState::Finalized;
        // Each entry's size is its index, so entries differ in size as well as name.
        e.size = i;
        ASSERT_EQ(model_.put(e), 0);
    }
    // A dot-dot component is refused even when the component before it exists.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/f0/../x", true)).code, 23008);
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/sub", true)).code, 0);
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/sub/deep", false)).code, 0);
    // 10000 files plus the directory sub make 10001. The non-recursive listing leaves out
    // sub/deep.
    auto names = listed("vnf://ns1/");
    ASSERT_EQ(names.size(), 10001u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "vnf://ns1/f9999"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "vnf://ns1/sub/deep"), 0);
    // The recursive listing adds sub/deep: 10002.
    EXPECT_EQ(listed("vnf://ns1/", true).size(), 10002u);
    // With this switch on, listing a directory puts the directory itself first.
    model_.setListIncludesSelf(true);
    auto withSelf = listed("vnf://ns1/sub");
    EXPECT_EQ(withSelf, (std::vector<std::string>{"vnf://ns1/sub", "vnf://ns1/sub/deep"}));
    // A file lists as itself.
    EXPECT_EQ(listed("vnf://ns1/sub/deep"), std::vector<std::string>{"vnf://ns1/sub/deep"});
}

TEST_F(FakeBlockNamespaceTest, IdBatchesNeverRepeatAnId) {
    std::set<uint64_t> seen;
    // Makes each batch three ids long.
    model_.setIdBatchSize(3);
    auto a = batch();
    auto b = batch();
    // The second batch begins right after the first, so batches are adjacent and never overlap.
    EXPECT_EQ(a[1], "3");
    EXPECT_EQ(std::stoull(b[0]), std::stoull(a[0]) + 3);
    // A create that carries an id of a batch keeps it; one with an id never handed out gets a
    // fresh id.
    const std::string given = std::to_string(std::stoull(a[0]) + 1);
    // The given id lies inside batch a, and no create has used it yet.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/a", false, 0, 0644, given)).code, 0);
    EXPECT_EQ(idOf("vnf://ns1/a"), given);
    // The same id offered a second time is not reused, so b gets another id.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/b", false, 0, 0644, given)).code, 0);
    EXPECT_NE(idOf("vnf://ns1/b"), given);
    // 5 is below kFirstId, so no batch ever handed it out.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/c", false, 0, 0644, "5")).code, 0);
    EXPECT_NE(idOf("vnf://ns1/c"), "5");
    // With size 0, the reply's count is 0 and its start equals nextId, and no id is used up.
    model_.setIdBatchSize(0);
    auto empty = batch();
    EXPECT_EQ(empty[1], "0");
    EXPECT_EQ(std::stoull(empty[0]), model_.nextId());
    // seen holds the six ids from batches a and b.
    for (uint64_t i = 0; i < 3; ++i) {
        seen.insert(std::stoull(a[0]) + i);
        seen.insert(std::stoull(b[0]) + i);
    }
    // Every entry except a, whose id came from batch a, must have an id outside both batches and
    // different from every other entry's.
    for (const auto& e : model_.entries("ns1")) {
        if (e.uri != "vnf://ns1/a") {
            EXPECT_TRUE(seen.insert(std::stoull(e.fileId)).second) << e.uri;
        }
    }
    // The smallest id seen, from a batch or an entry, is at least the configured first id.
    EXPECT_GE(*seen.begin(), kFirstId);
}

TEST_F(FakeBlockNamespaceTest, NewFilesTakeTheirDirectoryTemplateWithAFreshIv) {
    // Both directories exist before the template is set on enc, yet sub/c still gets it, so the
    // template reaches files below nested directories.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/enc", true, 0, 0755)).code, 0);
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/enc/sub", true, 0, 0755)).code, 0);
    model_.setFileTemplate("vnf://ns1/enc", {pt::StoragePolicy::HOT, pt::CompressionType::ZSTD,
                                             FakeCryptoTemplate{0, "key1", "v1", "edek"}});
    std::set<std::string> ivs;
    // Three new files, two directly in enc and one in enc/sub.
    for (const std::string path : {"vnf://ns1/enc/a", "vnf://ns1/enc/b", "vnf://ns1/enc/sub/c"}) {
        Reply r = client_.call(2003, createRequest(path, false));
        ASSERT_EQ(r.code, 0) << r.text;
        auto reply = pt::NssFileletCreateReplyProto::fromData(S(r.body));
        auto inode = reply->getStatus()->getInode();
        EXPECT_EQ(inode->getStoragePolicy(), pt::StoragePolicy::HOT) << path;
        EXPECT_EQ(inode->getCompressionType(), pt::CompressionType::ZSTD) << path;
        auto crypto = inode->getCryptoPolicy();
        ASSERT_TRUE(crypto) << path;
        EXPECT_EQ(*crypto->getKeyIdName(), "key1");
        EXPECT_EQ(*crypto->getEdek(), "edek");
        // Each file gets a 16-byte IV of its own, while key name and EDEK are copied from the
        // template.
        ASSERT_EQ(crypto->getIv()->size(), 16u);
        ivs.insert(*crypto->getIv());
    }
    // The three IVs differ.
    EXPECT_EQ(ivs.size(), 3u);  // no two files share a keystream
    // A file outside the template's directory gets no crypto policy and the WARM storage policy.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/plain", false)).code, 0);
    auto plain = model_.entry("vnf://ns1/plain");
    EXPECT_TRUE(plain->cryptoPolicy.empty());
    EXPECT_EQ(plain->storagePolicy, pt::StoragePolicy::WARM);
}

TEST_F(FakeBlockNamespaceTest, LaggingFinalizeShowsCreatingForAWhile) {
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/f", false)).code, 0);
    const std::string id = idOf("vnf://ns1/f");
    // The size is flushed at 10 before the lag is set, so the lagging replies show 10.
    ASSERT_EQ(flush("vnf://ns1/f", id, 10).code, 0);
    // The next finalize is shown late, for two status replies.
    model_.setFinalizeLag(2);
    // Finalize still returns 0 right away.
    ASSERT_EQ(finalize("vnf://ns1/f", id, 20).code, 0);
    // The first two status replies show the state and size from before the finalize.
    for (int i = 0; i < 2; ++i) {
        auto inode = inodeOf(status("vnf://ns1/f"));
        ASSERT_TRUE(inode);
        EXPECT_EQ(inode->getState(), pt::FsState::Creating);
        EXPECT_EQ(inode->getSize(), 10);
    }
    // The third reply shows Finalized and size 20.
    auto inode = inodeOf(status("vnf://ns1/f"));
    EXPECT_EQ(inode->getState(), pt::FsState::Finalized);
    EXPECT_EQ(inode->getSize(), 20);
    // The model's entry is already finalized; only the replies lag.
    EXPECT_EQ(model_.entry("vnf://ns1/f")->state, pt::FsState::Finalized);
}

TEST_F(FakeBlockNamespaceTest, Close2CommitsItsRecordsOrNothing) {
    // With batch size 2, the one batch gives two ids, start and start+1.
    model_.setIdBatchSize(2);
    const uint64_t start = std::stoull(batch()[0]);
    // The file w takes the first id of the batch.
    ASSERT_EQ(
        client_.call(2003, createRequest("vnf://ns1/w", false, 0, 0644, std::to_string(start)))
            .code,
        0);
    // Builds a manifest of path, id and size records, nests it as bytes in the request with owner,
    // group and abort flag, and calls method 2039.
    auto close2 = [this](std::vector<std::tuple<std::string, std::string, int64_t>> records,
                         bool abort) {
        auto list = std::make_shared<std::vector<pt::ManifestRecordProtoPtr>>();
        for (const auto& [path, id, size] : records) {
            auto r = std::make_shared<pt::ManifestRecordProto>();
            r->setPath(S(path));
            r->setFileId(S(id));
            r->setSize(size);
            list->push_back(r);
        }
        pt::ManifestRecordsProto manifest;
        manifest.setRecords(list);
        pt::NssClose2RequestProto r;
        r.setRequestHeaderData(header());
        r.setManifestData(manifest.encode());
        r.setOwner(S("bob"));
        r.setGroup(S("staff"));
        r.setAbort(abort);
        return client_.call(2039, *r.encode());
    };
    const std::string w = std::to_string(start);
    const std::string n = std::to_string(start + 1);
    // An aborted close2 returns 0 and commits none of its records.
    EXPECT_EQ(close2({{"vnf://ns1/w", w, 7}}, true).code, 0);
    EXPECT_EQ(model_.entry("vnf://ns1/w")->state, pt::FsState::Creating);  // aborted
    // The second record names the first one's file under another id: nothing is committed.
    EXPECT_EQ(close2({{"vnf://ns1/w", w, 7}, {"vnf://ns1/w", n, 8}}, false).code, 25000);
    // The failed request left w in Creating, so nothing from it was applied.
    EXPECT_EQ(model_.entry("vnf://ns1/w")->state, pt::FsState::Creating);
    // New files take ids an id batch handed out, each once.
    EXPECT_EQ(close2({{"vnf://ns1/z", "12345", 1}}, false).code, 23000);
    // Both new records claim the same id, so the request ends in 23000 and even y, which came
    // first, is not created.
    EXPECT_EQ(close2({{"vnf://ns1/y", n, 1}, {"vnf://ns1/z", n, 1}}, false).code, 23000);
    EXPECT_FALSE(model_.entry("vnf://ns1/y"));
    // w keeps its own id, and n takes the second id of the batch.
    EXPECT_EQ(close2({{"vnf://ns1/w", w, 7}, {"vnf://ns1/n", n, 8}}, false).code, 0);
    // Both records are committed with their sizes, and the owner and group come from the request.
    for (const auto& [uri, size] : {std::pair{"vnf://ns1/w", 7}, std::pair{"vnf://ns1/n", 8}}) {
        auto e = model_.entry(uri);
        ASSERT_TRUE(e) << uri;
        EXPECT_EQ(e->state, pt::FsState::Finalized);
        EXPECT_EQ(e->size, size);
        EXPECT_EQ(e->owner, "bob");
        EXPECT_EQ(e->group, "staff");
    }
    EXPECT_EQ(idOf("vnf://ns1/n"), n);
}

TEST_F(FakeBlockNamespaceTest, StandbyRefusesCallsWithARetriedCode) {
    // In standby, both status and connect calls are refused with kNotActive.
    model_.setStandby(true);
    EXPECT_EQ(status("vnf://ns1/").code, FakeBlockNamespace::kNotActive);
    pt::CltConnectRequestProto connect;
    connect.setRequestHeaderData(header());
    EXPECT_EQ(client_.call(1003, *connect.encode()).code, FakeBlockNamespace::kNotActive);
    model_.setStandby(false);
    // Once standby is off, connect is answered again.
    Reply r = client_.call(1003, *connect.encode());
    ASSERT_EQ(r.code, 0) << r.text;
    // The namespace table carries mode, access key and secret.
    auto reply = pt::CltConnectReplyProto::fromData(S(r.body));
    // The configuration holds the namespace table, one entry per namespace added in SetUp.
    auto table = reply ? reply->getConfiguration() : nullptr;
    ASSERT_TRUE(table && table->getNamespaces() && table->getNamespaces()->size() == 2);
    // The table keeps the order in which the namespaces were added.
    auto ns1 = table->getNamespaces()->at(0);
    EXPECT_EQ(*ns1->getName(), "ns1");
    EXPECT_EQ(ns1->getMode(), pt::NamespaceMode::BLOCK_MODE);
    EXPECT_EQ(*ns1->getAccessKey(), "AKID");
    EXPECT_EQ(*ns1->getAccessSecret(), "s3cr3t");
    EXPECT_EQ(table->getNamespaces()->at(1)->getMode(), pt::NamespaceMode::CACHE_MODE);
}

TEST_F(FakeBlockNamespaceTest, AttributesPermissionsAndSummaries) {
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/d", true, 0, 0755)).code, 0);
    // The file is created with mode 0640 and finalized at 300, the length the summary reports
    // later.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/d/f", false, 0, 0640)).code, 0);
    const std::string id = idOf("vnf://ns1/d/f");
    ASSERT_EQ(finalize("vnf://ns1/d/f", id, 300).code, 0);
    // An empty subdirectory, which makes the directory count 2.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/d/e", true, 0, 0755)).code, 0);

    // The value has an embedded NUL byte, so its full three bytes must survive the round trip.
    pt::NssFileletSetXattrRequestProto set;
    set.setRequestHeaderData(header());
    set.setPath(S("vnf://ns1/d/f"));
    set.setName(S("user.tag"));
    set.setValue(S(std::string("v\0w", 3)));
    ASSERT_EQ(client_.call(2013, *set.encode()).code, 0);
    pt::NssFileletGetXattrRequestProto get;
    get.setRequestHeaderData(header());
    get.setPath(S("vnf://ns1/d/f"));
    get.setName(S("user.tag"));
    // Method 2012 reads one attribute back by name.
    Reply got = client_.call(2012, *get.encode());
    ASSERT_EQ(got.code, 0) << got.text;
    auto attr = pt::NssFileletGetXattrReplyProto::fromData(S(got.body))->getXattr();
    EXPECT_EQ(*attr->getValue(), std::string("v\0w", 3));
    // Method 2014 lists every attribute of the path, and there is one.
    Reply all =
        client_.call(2014, pathRequest<pt::NssFileletListXattrsRequestProto>("vnf://ns1/d/f"));
    auto list = pt::NssFileletListXattrsReplyProto::fromData(S(all.body))->getXattrList();
    ASSERT_EQ(list->getXattrs()->size(), 1u);
    pt::NssFileletRemoveXattrRequestProto rm;
    rm.setRequestHeaderData(header());
    rm.setPath(S("vnf://ns1/d/f"));
    rm.setName(S("user.tag"));
    // The first remove succeeds. A second remove and a get both end in 25101.
    EXPECT_EQ(client_.call(2015, *rm.encode()).code, 0);
    EXPECT_EQ(client_.call(2015, *rm.encode()).code, 25101);
    EXPECT_EQ(client_.call(2012, *get.encode()).code, 25101);

    // Mode 0600 leaves no bits for group or other, which the permission checks below rely on.
    pt::NssFileletSetPermissionRequestProto chmod;
    chmod.setRequestHeaderData(header());
    chmod.setPath(S("vnf://ns1/d/f"));
    chmod.setPermission(0600);
    ASSERT_EQ(client_.call(2023, *chmod.encode()).code, 0);
    EXPECT_EQ(model_.entry("vnf://ns1/d/f")->permission, 0600);
    // Only a user name is given, so the owner changes and the group stays.
    pt::NssFileletSetOwnerRequestProto chown;
    chown.setRequestHeaderData(header());
    chown.setPath(S("vnf://ns1/d"));
    chown.setUsername(S("carol"));
    ASSERT_EQ(client_.call(2024, *chown.encode()).code, 0);
    EXPECT_EQ(model_.entry("vnf://ns1/d")->owner, "carol");
    EXPECT_EQ(model_.entry("vnf://ns1/d")->group, "supergroup");  // no group given: kept

    // Permission checks against the header's user: owner bits for the owner, other bits for
    // everyone else, the super user always.
    auto check = [this](const std::string& user, const std::string& path, int16_t parent,
                        int16_t access) {
        // A non-zero parentAccess checks the bits against the path's parent directory, so a path
        // that does not exist yet can be checked there.
        pt::nssCheckPermissionRequestProto r;
        r.setRequestHeaderData(header(user));
        r.setPath(S(path));
        // The requested bits on the parent.
        r.setParentAccess(parent);
        // The requested bits on the path itself.
        r.setAccess(access);
        return client_.call(2026, *r.encode()).code;
    };
    EXPECT_EQ(check("alice", "vnf://ns1/d/f", 0, 6), 0);      // owner, 0600
    // The other bits of 0600 are 0, so read (4) is refused.
    EXPECT_EQ(check("bob", "vnf://ns1/d/f", 0, 4), 25016);    // other, no bits
    EXPECT_EQ(check("hadoop", "vnf://ns1/d/f", 0, 7), 0);     // super user
    // The other bits of 0755 are 5, and the requested 3 includes write (2), which 5 lacks.
    EXPECT_EQ(check("bob", "vnf://ns1/d/new", 3, 0), 25016);  // d is 0755, owned by carol
    EXPECT_EQ(check("carol", "vnf://ns1/d/new", 3, 0), 0);
    // A path with no entry ends in 25002 before any bits are compared.
    EXPECT_EQ(check("bob", "vnf://ns1/d/none", 0, 4), 25002);
    // Asking for 5 against the other bits 5 of 0755 succeeds.
    EXPECT_EQ(check("bob", "vnf://ns1/d", 0, 5), 0);

    // Method 2025 returns one summary for the directory's subtree.
    Reply sum = client_.call(2025, pathRequest<pt::NssFileletSummaryRequestProto>("vnf://ns1/d"));
    ASSERT_EQ(sum.code, 0) << sum.text;
    auto summaries = pt::NssFileletSummaryReplyProto::fromData(S(sum.body))->getSummaryList();
    ASSERT_EQ(summaries->getSummaries()->size(), 1u);
    auto summary = summaries->getSummaries()->at(0);
    // The length is the one file's finalized size of 300.
    EXPECT_EQ(summary->getLength(), 300);
    EXPECT_EQ(summary->getFileCount(), 1);
    EXPECT_EQ(summary->getDirectoryCount(), 2);  // d and d/e
}

TEST_F(FakeBlockNamespaceTest, PoliciesOfDirectoriesReachNewFiles) {
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/p", true, 0, 0755)).code, 0);
    pt::NssFileletSetStoragePolicyRequestProto sp;
    sp.setRequestHeaderData(header());
    sp.setPath(S("vnf://ns1/p"));
    sp.setStoragePolicy(pt::StoragePolicy::COLD);
    // Method 2021 sets the directory's storage policy.
    ASSERT_EQ(client_.call(2021, *sp.encode()).code, 0);
    pt::NssFileletSetCompressionRequestProto sc;
    sc.setRequestHeaderData(header());
    sc.setPath(S("vnf://ns1/p"));
    sc.setCompressionType(pt::CompressionType::ZSTD);
    // Method 2034 sets its compression type.
    ASSERT_EQ(client_.call(2034, *sc.encode()).code, 0);
    pt::NssSetCryptoPolicyRequestProto cp;
    cp.setRequestHeaderData(header());
    cp.setPath(S("vnf://ns1/p"));
    // Method 2037 sets the crypto key name.
    cp.setAttrText2(S("master"));
    ASSERT_EQ(client_.call(2037, *cp.encode()).code, 0);

    // The file is created after all three settings, so it inherits them.
    ASSERT_EQ(client_.call(2003, createRequest("vnf://ns1/p/f", false)).code, 0);
    // The reply of method 2022 is decoded through inodeOf like a status reply.
    Reply got = client_.call(
        2022, pathRequest<pt::NssFileletGetStoragePolicyRequestProto>("vnf://ns1/p/f"));
    auto inode = inodeOf(got);
    ASSERT_TRUE(inode);
    EXPECT_EQ(inode->getStoragePolicy(), pt::StoragePolicy::COLD);
    inode = inodeOf(
        client_.call(2035, pathRequest<pt::NssFileletGetCompressionRequestProto>("vnf://ns1/p/f")));
    EXPECT_EQ(inode->getCompressionType(), pt::CompressionType::ZSTD);
    Reply crypto =
        client_.call(2038, pathRequest<pt::NssGetCryptoPolicyRequestProto>("vnf://ns1/p/f"));
    // The body of method 2038 is the crypto policy buffer itself, not a wrapper around it.
    auto policy = pt::CryptoPolicyProto::fromData(S(crypto.body));
    ASSERT_TRUE(policy);
    EXPECT_EQ(*policy->getKeyIdName(), "master");
    // A written file keeps the key its data was written with.
    cp.setPath(S("vnf://ns1/p/f"));
    // The same request is sent again with only the path changed, now pointing at the file, and it
    // ends in 23000.
    EXPECT_EQ(client_.call(2037, *cp.encode()).code, 23000);
}

}  // namespace
}  // namespace kestrun::testing
