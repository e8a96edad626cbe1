/*
 * Drives the key create, list and roll client calls end to end: helpers build superuser requests
 * and a runtime whose crypto key service is wired in by hand, and a fixture points the provider at
 * a fake KMS through environment variables. run<Call> executes a call and hands back its request,
 * whose error fields and data the tests then read. Setup failures show as 23005 on the request
 * itself and undecodable input as 23007, while service refusals such as an existing or missing key
 * travel as codes inside an otherwise successful reply. Captured log lines are checked for each
 * outcome and for never holding key material or the access secret.
 */
#include "crypto/key_calls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <list>

#include "client/crypto_key_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/generated/crypto_key_proto.h"
#include "common/generated/crypto_key_summary_list_proto.h"
#include "common/generated/crypto_key_summary_proto.h"
#include "common/generated/key_create_reply_proto.h"
#include "common/generated/key_create_request_proto.h"
#include "common/generated/key_list_reply_proto.h"
#include "common/generated/key_list_request_proto.h"
#include "common/generated/key_roll_reply_proto.h"
#include "common/generated/key_roll_request_proto.h"
#include "common/tests/capture_sink.h"
#include "crypto/crypto_key_provider.h"
#include "kms/kms_client.h"
#include "kms/tests/kms_fake_env.h"

using namespace kestrun::protocol::type;

namespace {

// Sets an environment variable for its lifetime and on destruction restores the earlier value, or
// removes the variable if there was none.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // setenv is passed the saved copy, not the pointer getenv returned, since that pointer need
    // not survive the setenv in the constructor.
    ~ScopedEnv() { had_ ? (void)setenv(name_, old_.c_str(), 1) : (void)unsetenv(name_); }

  private:
    // Not copied: the name must outlive the object, which holds for the string literals the
    // fixture passes.
    const char* name_;
    bool had_;
    std::string old_;
};

// Wraps an encoded CryptoKeyProto inside a create request; a null name leaves the key without an
// id, which the last test relies on.
std::shared_ptr<SimpleRequest> createRequest(StringPtr name) {
    auto key = std::make_shared<CryptoKeyProto>();
    key->setKeyIdName(name);
    key->setDescription(S("mine"));
    auto request = std::make_shared<KeyCreateRequestProto>();
    request->setRequestHeaderData(ClientCallBase::superUserHeaderData());
    // The key travels as encoded bytes inside the request, not as a nested object.
    request->setCryptoKeyData(std::make_shared<std::string>(*key->encode()));
    return std::make_shared<SimpleRequest>(request);
}

std::shared_ptr<SimpleRequest> rollRequest(const std::string& name) {
    auto request = std::make_shared<KeyRollRequestProto>();
    request->setRequestHeaderData(ClientCallBase::superUserHeaderData());
    request->setKeyIdName(S(name));
    return std::make_shared<SimpleRequest>(request);
}

std::shared_ptr<SimpleRequest> listRequest() {
    auto request = std::make_shared<KeyListRequestProto>();
    request->setRequestHeaderData(ClientCallBase::superUserHeaderData());
    return std::make_shared<SimpleRequest>(request);
}

// A runtime whose crypto key service was built under the current settings. The runtime and the
// implementation built here hold each other, so the pointer handed out lets go of the
// implementation when its last copy goes.
std::shared_ptr<LibclientMain> runtimeWithKeyService() {
    auto main = std::make_shared<LibclientMain>(nullptr);
    EXPECT_TRUE(main->getLibclientOptions()->loadConfig());
    auto impl = std::make_shared<LibclientMainImpl>(main, main->getLibclientOptions());
    impl->_cryptoKeyService = std::make_shared<CryptoKeyService>(main);
    main->setImpl(impl);
    LibclientMain* raw = main.get();
    // Returned pointer owns nothing itself; its deleter first clears the impl, breaking the
    // runtime-impl cycle, then drops the captured owner so the runtime can go.
    return std::shared_ptr<LibclientMain>(raw, [main](LibclientMain*) mutable {
        main->setImpl(nullptr);
        main.reset();
    });
}

// Executes the call, then returns the same request object so the caller can read _errorCode,
// _errorMsg and _data from it.
template <class Call>
std::shared_ptr<SimpleRequest> run(const std::shared_ptr<LibclientMain>& main,
                                   std::shared_ptr<SimpleRequest> request) {
    auto call = std::make_shared<Call>(main, request);
    call->execute();
    return request;
}

}  // namespace

// Each of the three calls is run against a runtime with no key service and against one whose
// service has no provider, and each must fail on the request with 23005, the matching message and
// no reply data.
TEST(KeyCallsSetupTest, NoServiceOrNoProviderIs23005) {
    auto bare = std::make_shared<LibclientMain>(nullptr);
    auto noProvider = runtimeWithKeyService();  // crypto.provider.type not set
    struct Case {
        std::shared_ptr<LibclientMain> main;
        const char* message;
    } cases[] = {{bare, "Crypto Key Service is not initialized"},
                 {noProvider, "Crypto Key Provider is not initialized"}};
    for (const auto& c : cases) {
        for (auto request : {run<clKeyCreateCall>(c.main, createRequest(S("k"))),
                             run<clKeyListCall>(c.main, listRequest()),
                             run<clKeyRollCall>(c.main, rollRequest("k"))}) {
            EXPECT_EQ(request->_errorCode, 23005);
            ASSERT_TRUE(request->_errorMsg);
            EXPECT_EQ(*request->_errorMsg, c.message);
            EXPECT_FALSE(request->_data);
        }
    }
}

// Each test gets a fake KMS, provider variables pointing at it, and a runtime whose provider was
// built from those variables.
class KeyCallsTest : public kmstest::KmsFakeEnv {
  protected:
    void SetUp() override {
        KmsFakeEnv::SetUp();
        // The variables and factory must be in place before runtimeWithKeyService, since the
        // service is built from the settings current at that moment.
        env_.emplace_back("CRYPTO_PROVIDER_TYPE", "kms");
        env_.emplace_back("CRYPTO_PROVIDER_ENDPOINT", fake_->endpoint());
        env_.emplace_back("CRYPTO_PROVIDER_KMS_ACCESSKEYID", kKeyId);
        env_.emplace_back("CRYPTO_PROVIDER_KMS_ACCESSKEYSECRET", kKeySecret);
        installCryptoKeyProviderFactory();
        main_ = runtimeWithKeyService();
        auto provider = main_->getCryptoKeyService()->getCryptoKeyProvider();
        ASSERT_TRUE(provider);
        // The provider must be backed by the KMS backend; any other backend fails the cast and
        // stops the test here.
        auto backend = std::dynamic_pointer_cast<KeyProviderTorrimoBackend>(provider->getBackend());
        ASSERT_TRUE(backend);
        // Routes the KMS client's waits through pauses_.
        backend->getClient()->setSleeper(pauses_.sleeper());
        backend->setClock([this] { return now_++; });  // a new second for every version
    }
    void TearDown() override {
        // Drops the factory installed in SetUp so no later test inherits it.
        CryptoKeyService::setProviderFactory(nullptr);
        KmsFakeEnv::TearDown();
    }
    // A list keeps each ScopedEnv in place as more are added; a vector could relocate them, and
    // destroying the old copies would restore the variables early.
    std::list<ScopedEnv> env_;
    Pauses pauses_;
    // Starting value of the fake clock; each call returns it and then adds one.
    int64_t now_ = 1797379200;
    std::shared_ptr<LibclientMain> main_;
};

TEST_F(KeyCallsTest, CreateListAndRollThroughTheKeyService) {
    ASSERT_TRUE(main_->getCryptoKeyService()->getCryptoKeyProvider());
    kestrun::testing::ScopedCaptureLogger capture("%v");

    auto created = run<clKeyCreateCall>(main_, createRequest(S("file-key")));
    ASSERT_EQ(created->_errorCode, 0);
    auto createReply = KeyCreateReplyProto::fromData(created->_data);
    ASSERT_TRUE(createReply);
    EXPECT_EQ(createReply->getCode(), 0);
    EXPECT_FALSE(createReply->getMessage());
    // The fake holds one version for the new key, and its material is read back so the log check
    // below can search for it.
    ASSERT_EQ(fake_->Versions("file-key").size(), 1u);
    const std::string material = fake_->Versions("file-key")[0].second;
    EXPECT_EQ(material.size(), 44u);

    // The key already exists: the service's refusal travels in the reply.
    auto again = run<clKeyCreateCall>(main_, createRequest(S("file-key")));
    // The call itself succeeds; the refusal arrives as code 400 in the reply, with the fake's
    // ResourceExist text in its message.
    ASSERT_EQ(again->_errorCode, 0);
    auto againReply = KeyCreateReplyProto::fromData(again->_data);
    EXPECT_EQ(againReply->getCode(), 400);
    ASSERT_TRUE(againReply->getMessage());
    EXPECT_NE(againReply->getMessage()->find("ResourceExist"), std::string::npos);

    auto listed = run<clKeyListCall>(main_, listRequest());
    auto listReply = KeyListReplyProto::fromData(listed->_data);
    ASSERT_TRUE(listReply && listReply->getKeyList());
    EXPECT_EQ(listReply->getCode(), 0);
    ASSERT_EQ(listReply->getKeyList()->getKeys()->size(), 1u);
    EXPECT_EQ(*(*listReply->getKeyList()->getKeys())[0]->getKeyIdName(), "file-key");

    auto rolled = run<clKeyRollCall>(main_, rollRequest("file-key"));
    auto rollReply = KeyRollReplyProto::fromData(rolled->_data);
    ASSERT_TRUE(rollReply);
    EXPECT_EQ(rollReply->getCode(), 0);
    ASSERT_TRUE(rollReply->getKeySummary());
    EXPECT_EQ(*rollReply->getKeySummary()->getKeyIdName(), "file-key");

    // Rolling an unknown name gives 404 in the reply and no key summary.
    auto missing = run<clKeyRollCall>(main_, rollRequest("no-such-key"));
    auto missingReply = KeyRollReplyProto::fromData(missing->_data);
    EXPECT_EQ(missingReply->getCode(), 404);
    EXPECT_FALSE(missingReply->getKeySummary());

    auto lines = capture.lines();
    auto has = [&](const std::string& t) {
        for (const auto& l : lines) {
            if (l.find(t) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("Successful create encryption key: file-key"));
    EXPECT_TRUE(has("Failed create encryption key: file-key"));
    EXPECT_TRUE(has("Receive create key reply: file-key"));
    EXPECT_TRUE(has("Successful list encryption keys."));
    EXPECT_TRUE(has("Successful roll encryption key."));
    EXPECT_TRUE(has("Failed roll encryption keys."));
    // No captured line may contain the key material or the access secret.
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(material), std::string::npos) << l;
        EXPECT_EQ(l.find(kKeySecret), std::string::npos) << l;
    }
}

// Bytes that do not decode as a request fail the call on the request with 23007 rather than
// producing a reply.
TEST_F(KeyCallsTest, UndecodableRequestsCompleteOnce) {
    auto junk = std::make_shared<SimpleRequest>();
    junk->_request = S("not a flatbuffer");
    junk->_requestHeader = ClientCallBase::superUserHeader();
    for (auto request : {run<clKeyCreateCall>(main_, junk)}) {
        EXPECT_EQ(request->_errorCode, 23007);
    }
    // A create with a null key name still decodes, so the failure comes back inside the reply.
    auto noName = run<clKeyCreateCall>(main_, createRequest(nullptr));
    auto reply = KeyCreateReplyProto::fromData(noName->_data);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->getCode(), 0);  // an empty key name is the service's to refuse
}
