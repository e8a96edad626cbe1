/*
 * Connects the object-store rename path to ClientGuardLock. The factory's create wraps each
 * rename's context in a RenameLockContext and builds a guard from it. A reader, installed once per
 * process, copies any guard's outcome into the state record the rename call checks. Credentials
 * for the table-service lock come from a dezev adapter that either uses fixed keys as given or
 * goes through the shared TorrimoDezevAuth instance.
 */
#include "client/client_rename_lock.h"

#include <mutex>

#include "backend/qor_op_context.h"
#include "client/client_guard_lock.h"
#include "lodo/store/lodo_client_impl.h"
#include "qor/call/compose/qor_rename_lock.h"
#include "qor/torrimo_dezev_auth.h"

namespace {

using torrimo::cellvane::Credential;
using torrimo::cellvane::LodoCredentialSource;

// Turns null text into an empty string, so a missing key field gives an empty value in Credential.
std::string textOrEmpty(const StringPtr& s) { return s ? *s : std::string(); }

// Lends a dezev credential to the table client: fixed keys skip every auth call, while other
// credentials are set up and renewed through the shared auth instance.
class DezevLodoCredential : public LodoCredentialSource {
  public:
    explicit DezevLodoCredential(DezevCredentialInfoPtr credential)
        : credential_(std::move(credential)) {}

    bool fixedKeys() const override { return credential_->staticKey(); }
    void initAuth() override {
        if (!fixedKeys()) TorrimoDezevAuth::getInstance()->initAuth(credential_);
    }
    // Hands the keys the table client last saw to the auth instance's updateAuth.
    void updateAuth(const Credential& seen) override {
        if (fixedKeys()) return;
        TorrimoDezevAuth::getInstance()->updateAuth(seen.accessKeyId, seen.accessKeySecret,
                                                    seen.securityToken, credential_, false);
    }
    // Loads the keys afresh on each call through loadToken, so a renewal is seen at the next call.
    Credential current() const override {
        const auto keys = credential_->loadToken();
        return Credential{textOrEmpty(keys->accessKeyId), textOrEmpty(keys->accessKeySecret),
                          textOrEmpty(keys->securityToken)};
    }

  private:
    DezevCredentialInfoPtr credential_;
};

// What the guard lock reads of an object-store rename context.
class QorRenameLockContext : public RenameLockContext {
  public:
    explicit QorRenameLockContext(QorRenameOpContextPtr context) : context_(std::move(context)) {}

    bool isAtomicRename() const override { return context_->isAtomicRename(); }
    AtomicRenameType getAtomicRenameType() const override {
        return context_->getAtomicRenameType();
    }
    StringPtr getLodoTableName() const override { return context_->getLodoTableName(); }
    // Builds a new adapter on every call and returns null when the context has no credential.
    // getLodoRuntime is not overridden, so the guard gets the base class's null.
    std::shared_ptr<LodoCredentialSource> getLodoCredential() const override {
        return makeLodoCredentialSource(context_->getLodoCredential());
    }
    std::shared_ptr<torrimo::cellvane::LodoOptions> getLodoOption() const override {
        return context_->getLodoOption();
    }
    int64_t getLockTimeout() const override { return context_->getLockTimeout(); }

  private:
    QorRenameOpContextPtr context_;
};

// Installed once per process however many factories are made.
void installReaderOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        setQorRenameLockReader([](const std::shared_ptr<ClientGuardLock>& lock) {
            QorRenameLockState state;
            // A null lock gives a default-constructed state.
            if (!lock) return state;
            state.locked = lock->isLocked();
            state.errorCode = lock->getErrorCode();
            state.atomicRenameType = lock->getAtomicRenameType();
            state.errorMessage = lock->getErrorMessage();
            return state;
        });
    });
}

}  // namespace

std::shared_ptr<LodoCredentialSource> makeLodoCredentialSource(
    const DezevCredentialInfoPtr& credential) {
    if (!credential) return nullptr;
    return std::make_shared<DezevLodoCredential>(credential);
}

std::shared_ptr<RenameLockFactory> makeClientRenameLockFactory(std::shared_ptr<void> runtime) {
    installReaderOnce();
    auto factory = std::make_shared<RenameLockFactory>();
    factory->runtime = std::move(runtime);
    // The factory's stored runtime is not captured; create uses the main object passed with each
    // call.
    factory->create = [](const std::shared_ptr<void>& main, const StringPtr& category,
                         const StringPtr& key, const StringPtr& nsName,
                         const QorRenameOpContextPtr& context) {
        std::shared_ptr<RenameLockContext> lockContext;
        // With no rename context, the guard is built with a null context.
        if (context) lockContext = std::make_shared<QorRenameLockContext>(context);
        return std::make_shared<ClientGuardLock>(main, category, key, nsName, lockContext);
    };
    return factory;
}
