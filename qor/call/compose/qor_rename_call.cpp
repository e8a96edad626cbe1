/*
 * Carries out QorRenamePathCall and keeps the process-wide rename lock reader. execute sends a
 * glob source to renameGlob, which resolves the matches and, for each one, runs renameGlobChecker
 * against the destination, looks up the source, and calls renameOne. A plain source first passes
 * the atomic checks (a file lookup, then the lock state) and is then renamed through renameOne.
 * Source lookups use prefixes_.source, destination checks use prefixes_.destination, and renames
 * use the call's own options. The reader lives in a function-local static guarded by readerMutex.
 */
#include "qor/call/compose/qor_rename_call.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>

#include "common/error_msg.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "qor/call/compose/qor_glob.h"
#include "qor/call/compose/qor_rename_lock.h"
#include "qor/call/internal/qor_file_status_call.h"
#include "qor/call/internal/qor_rename_path_call.h"

using qor::show;

namespace {
constexpr const char* kRenameSource = "call/compose/QorRenamePathCall";

// Guards every read and write of the installed reader.
std::mutex readerMutex;
QorRenameLockReader& installedReader() {
    static QorRenameLockReader reader;
    return reader;
}
}  // namespace

void setQorRenameLockReader(QorRenameLockReader reader) {
    std::lock_guard<std::mutex> lock(readerMutex);
    installedReader() = std::move(reader);
}

// The reader is copied under the mutex and called after it is released, so a slow reader does not
// block other renames. A reader set during the call does not affect it.
QorRenameLockState readQorRenameLock(const std::shared_ptr<ClientGuardLock>& lock) {
    QorRenameLockReader reader;
    {
        std::lock_guard<std::mutex> guard(readerMutex);
        reader = installedReader();
    }
    // A missing lock or reader yields a not-held state with kInvalidArguments. An atomic rename
    // then fails instead of running unguarded.
    if (!lock || !reader) {
        QorRenameLockState none;
        none.errorCode = ErrorCode::kInvalidArguments;
        none.errorMessage = qor::newText("No rename lock is held");
        return none;
    }
    return reader(lock);
}

QorRenamePathCall::QorRenamePathCall(const std::shared_ptr<QorRequestOptions>& options)
    : QorInnerCall(options), prefixes_(options) {}

StringPtr QorRenamePathCall::generateUuid(int n) {
    // One generator per thread, so threads never share its state.
    thread_local boost::uuids::random_generator generator;
    const std::string text = boost::uuids::to_string(generator());
    // A negative n is clamped to 0, giving just "_". The boost UUID text begins with 8 hex digits,
    // so n = 8 gives "_" and those 8 digits. A count past the 36-character text yields the whole
    // text, since substr clamps it.
    return qor::newText("_" + text.substr(0, static_cast<size_t>(std::max(0, n))));
}

// The lookup always uses the source bucket. isDir is written only when the lookup succeeds and the
// pointer is non-null.
QorStatusPtr QorRenamePathCall::lookup(const std::shared_ptr<QorRequestOptions>& options,
                                       const StringPtr& path, bool* isDir) {
    QorGetFileStatusInternalCall call(options);
    call.setBucket(request->getSrcBucket());
    call.setPath(path);
    auto status = call.execute();
    if (status->code == 0 && isDir) *isDir = call.getResponse()->getIsFolder();
    return status;
}

StringPtr QorRenamePathCall::dstBucket() const {
    const StringPtr& named = request->getDstBucket();
    // A null or empty destination bucket falls back to the source bucket.
    return named && !named->empty() ? named : request->getSrcBucket();
}

QorStatusPtr QorRenamePathCall::renameOne(const StringPtr& src, const StringPtr& dst,
                                          bool forbidOverwrite, bool passForbid) {
    QorRenamePathInternalCall call(options_);
    call.request->setSrcBucket(request->getSrcBucket());
    call.request->setDstBucket(dstBucket());
    call.request->setSrcPath(src);
    call.request->setDstPath(dst);
    call.request->setBatchSize(request->getBatchSize());
    call.request->setPrefixLink(request->isPrefixLink());
    // With passForbid false the inner request's overwrite flag is left untouched. Only the plain
    // rename path sets it, even to false.
    if (passForbid) call.request->setQorForbidOverwrite(forbidOverwrite);
    return call.execute();
}

QorStatusPtr QorRenamePathCall::execute() {
    const StringPtr src = request->getSrcPath();
    const StringPtr dst = request->getDstPath();
    const StringPtr srcBucket = request->getSrcBucket();
    // This raw value, which may be empty, appears only in log text; the renames use dstBucket().
    const StringPtr dstBucket = request->getDstBucket();
    const bool atomic = request->isAtomic();
    const std::string what = show(src) + " in srcBucket " + show(srcBucket) + " to dstPath " +
                             show(dst) + " in dstBucket " + show(dstBucket);
    const std::string tail = " batchSize " + std::to_string(request->getBatchSize()) +
                             " prefixLink " + qor::flagText(request->isPrefixLink());
    QOR_VLOG(kRenameSource, 2) << "Rename srcPath " << what << " atomic " << qor::flagText(atomic)
                               << " ignoreHidden " << qor::flagText(request->isIgnoreHidden())
                               << " appendName " << qor::flagText(request->isAppendName()) << tail;
    KestrunTime watch;
    const std::string folderOnly =
        "The source path : " + show(src) + " is a folder, only atomic file rename is supported.";
    // The glob test comes before any lookup. A glob with atomic set is refused with the folder
    // message, and no resolution happens.
    if (qor::isGlob(src)) {
        if (atomic) {
            QOR_VLOG(kRenameSource, 1) << "Rename source path : " << show(src)
                                       << " is a folder, only atomic file rename is supported.";
            return qor::makeStatus(ErrorCode::kOperationNotSupportedByStore, folderOnly);
        }
        return renameGlob();
    }
    bool forbidOverwrite = false;
    if (atomic) {
        bool isDir = false;
        // An atomic source must exist and be a file; a failed lookup is returned as is.
        auto found = lookup(prefixes_.source, src, &isDir);
        if (found->code != 0) return found;
        if (isDir) {
            QOR_VLOG(kRenameSource, 1) << "The source path : " << show(src)
                                       << " is a folder, only atomic file rename is supported.";
            return qor::makeStatus(ErrorCode::kOperationNotSupportedByStore, folderOnly);
        }
        const auto lock = readQorRenameLock(request->getRenameLock());
        if (!lock.locked) {
            QOR_VLOG(kRenameSource, 1)
                << "Rename lock " << show(dst) << " error " << lock.errorCode;
            // kRenameLockHeld is reported as kFileExistsAsFile; every other lock error code passes
            // through.
            int code = lock.errorCode == ErrorCode::kRenameLockHeld ? ErrorCode::kFileExistsAsFile
                                                                    : lock.errorCode;
            // A lock that is not held never lets the rename pass as done.
            if (code == 0) code = ErrorCode::kInvalidArguments;
            return qor::makeStatus(code, qor::text(lock.errorMessage) + " " + qor::text(dst));
        }
        // Only lock type 2 forbids overwriting on the copy. Non-atomic renames and the other lock
        // types pass false explicitly.
        forbidOverwrite = lock.atomicRenameType == 2;
    }
    auto status = renameOne(src, dst, forbidOverwrite, true);
    if (status->code != 0) {
        QOR_VLOG(kRenameSource, 1) << "Failed rename " << what << tail << qor::failureText(*status);
    } else {
        QOR_VLOG(kRenameSource, 2)
            << "Successfully rename " << what << tail << " dur " << watch.elapsed2();
    }
    return status;
}

QorStatusPtr QorRenamePathCall::resolveGlobPath(const StringPtr& path, bool ignoreHidden,
                                                StringPtrListPtr& out) {
    // A null list is created first; an existing one is appended to, not cleared.
    if (!out) out = std::make_shared<StringPtrList>();
    return qor::resolveGlob(options_, request->getSrcBucket(), path, ignoreHidden, kRenameSource,
                            *out);
}

QorStatusPtr QorRenamePathCall::renameGlob() {
    KestrunTime watch;
    const StringPtr src = request->getSrcPath();
    const StringPtr bucket = request->getSrcBucket();
    const StringPtr toBucket = dstBucket();
    const bool appendName = request->isAppendName();
    auto resolved = std::make_shared<StringPtrList>();
    auto status = resolveGlobPath(src, request->isIgnoreHidden(), resolved);
    if (status->code != 0) {
        QOR_VLOG(kRenameSource, 1) << "Failed resolve rename src path " << show(src);
        // Any resolution failure, including a glob outside the last component, is wrapped as
        // kSourceNotResolved, with the inner code and message in the text.
        return qor::makeStatus(ErrorCode::kSourceNotResolved,
                               "Failed to resolve path " + show(src) +
                                   ", errorCode: " + std::to_string(status->code) +
                                   ", errorMessage: " + qor::text(status->message));
    }
    const StringPtr parent = KestrunUtil::getParent(src);
    QorFailureMap renameFailures;
    for (const auto& r : *resolved) {
        // A match that is the glob's parent directory, with or without a trailing "/", is not
        // renamed.
        if (*r == *parent || *r == *parent + "/") {
            QOR_VLOG(kRenameSource, 4) << "Skip " << *r << " src " << *parent;
            continue;
        }
        QOR_VLOG(kRenameSource, 4) << "Rename nonglob path " << *r;
        // The destination is rebuilt from the request for each match, so a suffix or name added
        // for one match never carries over to the next.
        StringPtr dst = KestrunUtil::pathToLegalPath(request->getDstPath());
        auto check = renameGlobChecker(toBucket, r, dst, appendName);
        // Each round appends another suffix to the destination the checker left. For example, with
        // "d" a directory and "d/b1" taken, the checker sets dst to "d/b1" and the round tries
        // "d/b1_1a2b3c4d". When the 16 rounds run out, the last failing check ends the run.
        for (int round = 0;
             appendName && check->code == ErrorCode::kDstExistsAsFile && round < kMaxSuffixRounds;
             ++round) {
            dst = qor::newText(*dst + *generateUuid(8));
            check = renameGlobChecker(toBucket, r, dst, appendName);
        }
        if (check->code != 0) {
            QOR_VLOG(kRenameSource, 1)
                << "Failed rename check " << *r << " to " << show(dst) << qor::failureText(*check);
            response->insert(check->message, check->code);
            // A failed check stops the whole run; matches renamed before it stay renamed.
            return check;
        }
        QOR_VLOG(kRenameSource, 4) << "QorRenameTask " << *r << " to " << *dst;
        auto found = lookup(prefixes_.source, r, nullptr);
        if (found->code != 0) {
            QOR_VLOG(kRenameSource, 1) << "Failed rename get status " << *r << " in "
                                       << show(bucket) << qor::failureText(*found);
            response->insert(found->message, found->code);
            return found;
        }
        // The overwrite flag is not passed for glob matches.
        auto renamed = renameOne(r, dst, false, false);
        if (renamed->code != 0) {
            QOR_VLOG(kRenameSource, 1)
                << "Failed rename " << *r << " to " << *dst << qor::failureText(*renamed);
            // The other matches are still renamed; the failure is reported at the end.
            response->insert(renamed->message, renamed->code);
            renameFailures.insert(renamed->message, renamed->code);
            continue;
        }
        QOR_VLOG(kRenameSource, 2)
            << "Successfully rename " << *r << " to " << *dst << " dur " << watch.elapsed2();
    }
    // Every failed match, messages joined; the result map keeps them for the caller too.
    if (auto failed = qor::drainFailures(renameFailures)) return failed;
    // Reached only when no rename failed; this is the resolution's ok status.
    return status;
}

QorStatusPtr QorRenamePathCall::renameGlobChecker(const StringPtr& bucket, const StringPtr& srcKey,
                                                  StringPtr& dst, bool appendName) {
    (void)appendName;  // the caller acts on 25015
    QOR_VLOG(kRenameSource, 4) << "Rename checker " << show(srcKey) << " to " << show(dst);
    auto look = [&](const StringPtr& path, bool* isDir) {
        QorGetFileStatusInternalCall call(prefixes_.destination);
        call.setBucket(bucket);
        call.setPath(path);
        auto st = call.execute();
        if (st->code == 0 && isDir) *isDir = call.getResponse()->getIsFolder();
        return st;
    };
    bool isDir = false;
    // The first lookup uses dst as passed; it is legalised only afterwards.
    auto found = look(dst, &isDir);
    dst = KestrunUtil::pathToLegalPath(dst);
    if (found->code == 0) {
        if (isDir) {
            // The match goes into the directory under its own name (a root entry's name is its
            // whole key).
            std::string key = qor::text(srcKey);
            while (!key.empty() && key.back() == '/') key.pop_back();
            const size_t slash = key.rfind('/');
            const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
            dst = qor::newText(*dst + "/" + name);
            auto inside = look(dst, nullptr);
            // Only a free name inside the directory is accepted; an existing entry there falls
            // through to kDstExistsAsFile, which the suffix rounds act on.
            if (inside->code == ErrorCode::kFileNotFound) return qor::okStatus();
            if (inside->code != 0) return inside;
        }
        QOR_VLOG(kRenameSource, 4) << "File " << *dst << " already exist as file";
        return qor::makeStatus(ErrorCode::kDstExistsAsFile, "File " + *dst + " exist as file");
    }
    // Only not-found lets the destination be created; any other lookup failure is returned as is.
    if (found->code != ErrorCode::kFileNotFound) return found;
    const StringPtr parent = KestrunUtil::getParent(dst);
    bool parentIsDir = false;
    // The parent must exist and be a directory; its not-found and file cases get their own codes.
    auto up = look(parent, &parentIsDir);
    if (up->code == ErrorCode::kFileNotFound) {
        return qor::makeStatus(ErrorCode::kParentOfDestinationNotFound,
                               "Dst parent " + *parent + " not found");
    }
    if (up->code != 0) return up;
    if (!parentIsDir) {
        return qor::makeStatus(ErrorCode::kParentOfDestinationExistsAsFile,
                               "Dst parent " + *parent + " exist as file");
    }
    return qor::okStatus();
}
