#pragma once

// The parallel content summary of an object-store or S3 directory: one task per directory lists its
// directory a page at a time (non-recursive), counts the page's files into the shared summary and
// walks every subdirectory of the page with a child task; the next page is listed only once the
// subtrees of the page before have finished. A failed listing ends that directory's task and is
// recorded (message + " on " + path, code) in the shared failure list; other tasks go on.
//
// Counting: the walked directory is counted by its creator; every other directory once, by its
// parent, when its task is made; the directory itself, when a listing returns it, is skipped.
//
// Threading: the counters are atomic, the failure list has its own mutex, and the backend, the
// context and the batch size are only read; tasks run on TBB task groups.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tbb/task_group.h>

#include "backend/backend_url_parser.h"
#include "backend/list_page.h"
#include "backend/qor_op_context.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"

// Failures of the walk: (message, code), in the order recorded.
class SummaryFailures {
  public:
    void insert(std::string message, int32_t code) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_back(std::move(message), code);
    }
    std::vector<std::pair<std::string, int32_t>> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(entries_);
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, int32_t>> entries_;
};

// `List` is the backend's one-page listing (listQorStatus or listS3Status); `name` names the task
// in log lines; `pageVerbosity` is the verbosity of the per-page line.
template <class Backend, auto List>
class ContentSummaryTask {
  public:
    ContentSummaryTask(Backend* backend, std::shared_ptr<InodeInfoSummary> summary, StringPtr path,
                       StringPtr marker, int32_t batchSize, QorOpContextPtr context,
                       std::shared_ptr<SummaryFailures> errors, const char* name, int pageVerbosity)
        : backend_(backend),
          summary_(std::move(summary)),
          path_(std::move(path)),
          marker_(std::move(marker)),
          batchSize_(batchSize),
          context_(std::move(context)),
          errors_(std::move(errors)),
          name_(name),
          pageVerbosity_(pageVerbosity) {}

    void execute() {
        const std::string shownPath = displayUrl(path_);
        KVLOG(99) << "clCache GetContentSummaryCall->" << name_ << " execute on path : ["
                  << shownPath << "], marker : [" << (marker_ ? *marker_ : "") << "]";
        auto marker = std::make_shared<std::string>(marker_ ? *marker_ : "");
        while (true) {
            auto entries = std::make_shared<FileletStatusProtoList>();
            ListPage page;
            auto status =
                (backend_->*List)(path_, false, context_, batchSize_, marker, entries, &page);
            if (status->code != 0) {
                std::string message = status->message ? *status->message : std::string();
                errors_->insert(message + " on " + shownPath, status->code);
                return;
            }
            KVLOG(pageVerbosity_) << "clCache GetContentSummaryCall->" << name_
                                  << " execute on path : [" << shownPath << "], hasNext: ["
                                  << (page.hasNext ? 1 : 0) << "], batch/resultCount : ["
                                  << batchSize_ << "/" << entries->size() << "], marker : ["
                                  << (page.nextMarker ? *page.nextMarker : "") << "]";
            tbb::task_group children;
            for (const auto& entry : *entries) {
                walkEntry(entry, children);
            }
            children.wait();
            if (!page.hasNext || !page.nextMarker || page.nextMarker->empty() ||
                *page.nextMarker == *marker) {
                return;  // a marker that stands still would list the same page for ever
            }
            marker = page.nextMarker;
        }
    }

  private:
    void walkEntry(const std::shared_ptr<kestrun::protocol::type::FileletStatusProto>& entry,
                   tbb::task_group& children) {
        using kestrun::protocol::type::FileletType;
        auto inode = entry ? entry->getInode() : nullptr;
        if (!inode || !inode->getFileName()) return;
        const StringPtr name = inode->getFileName();
        if (inode->getType() == FileletType::File) {
            summary_->fileCount.fetch_add(1);
            summary_->fileSize.fetch_add(inode->getSize());
            return;
        }
        const std::string& path = *path_;
        if (*name == path || *name + "/" == path || *name == path + "/") {
            KVLOG(11) << "clCacheGetContentSummaryCall parent " << displayUrl(path_)
                      << " is same with child " << displayUrl(name);
            return;
        }
        summary_->dirCount.fetch_add(1);
        KVLOG(99) << "clCacheGetContentSummaryCall dir " << displayUrl(path_) << " listed path "
                  << displayUrl(name);
        auto child = std::make_shared<ContentSummaryTask>(
            backend_, summary_, name, std::make_shared<std::string>(), batchSize_, context_,
            errors_, name_, pageVerbosity_);
        children.run([child] { child->execute(); });
    }

    Backend* backend_;
    std::shared_ptr<InodeInfoSummary> summary_;
    StringPtr path_;
    StringPtr marker_;
    int32_t batchSize_;
    QorOpContextPtr context_;
    std::shared_ptr<SummaryFailures> errors_;
    const char* name_;
    int pageVerbosity_;
};

// What the creator does after the tree has finished: failures with code 25002 or 404 are passed
// over (logged); the first other one is the result (code and message); none gives success.
template <class Status>
std::shared_ptr<Status> drainSummaryFailures(SummaryFailures& errors) {
    for (auto& [message, code] : errors.take()) {
        if (code == 25002 || code == 404) {
            KVLOG(1) << "Failed to count/du on " << message << " ERROR_CODE " << code;
            continue;
        }
        auto status = std::make_shared<Status>();
        status->code = code;
        status->message = std::make_shared<std::string>(message);
        return status;
    }
    return std::make_shared<Status>();
}
