#pragma once

// LibS3Main: the root of the S3 cache mode, one per process (in gLibS3MainPtr), made and run by the
// S3 Java binding's initialisation. It is the object-store root without the credential-provider
// step: `run` binds the mode to the process's one client runtime and keeps the runtime's options,
// and leaves the credential manager's default provider as it is. Being a LibQorMain, it serves the
// object-store writer core and upload task group, which the S3 writers share.
//
// The runtime is shared with the other mode roots: whichever root runs first creates it and the
// others take the same one. Stopping or destroying a root that ran stops it for all of them. At
// process exit the global root is released while the loggers still exist.
//
// Threading: `run` is called once per root before any getter; afterwards the getters only read
// and may be called from any thread. `stop` is called from one thread.

#include <memory>

#include "modes/qor/lib_mode_root.h"
#include "modes/qor/lib_qor_main.h"

// The body every S3 root operation works on: the cache modes' shared root body.
using LibS3MainImpl = LibModeRoot;

class LibS3Main : public LibQorMain {
  public:
    LibS3Main();
    ~LibS3Main() override;
    LibS3Main(const LibS3Main&) = delete;
    LibS3Main& operator=(const LibS3Main&) = delete;

    // This root as an S3 root; it never owns the root (see LibQorMain's self reference).
    std::shared_ptr<LibS3Main> self();
};

// The process's S3 root, filled by the first entry that needs it and released at exit.
extern std::shared_ptr<LibS3Main> gLibS3MainPtr;

// Creates, runs and publishes the process's S3 root on the first call, under the mutex of all mode
// roots; every later call returns that same root. Concurrent first callers wait for the one
// creation.
std::shared_ptr<LibS3Main> createGlobalLibS3Main();
// The published root, or empty before the first creation. Waits while a creation runs.
std::shared_ptr<LibS3Main> currentGlobalLibS3Main();
