#pragma once

// The rename lock of the object-store backend, made of the client runtime's ClientGuardLock: a
// factory for QorBackend that takes the lock for each rename from the rename's context, and the
// credential adapter that lets the table-service lock sign with a dezev credential.

#include <memory>

#include "backend/qor_backend.h"
#include "common/dezev_credential_info.h"

namespace torrimo::cellvane {
class LodoCredentialSource;
}

// A factory whose locks are ClientGuardLocks of `runtime` (a LibclientMain). Making one also
// installs, once per process, the reader through which the object-store rename call reads
// those locks; without it every atomic rename fails as not locked.
std::shared_ptr<RenameLockFactory> makeClientRenameLockFactory(std::shared_ptr<void> runtime);

// The keys of `credential` for the table-service client: used as given for a token credential,
// fetched and renewed through the object-store SDK's credential service otherwise. Null for a
// null credential.
std::shared_ptr<torrimo::cellvane::LodoCredentialSource> makeLodoCredentialSource(
    const DezevCredentialInfoPtr& credential);
