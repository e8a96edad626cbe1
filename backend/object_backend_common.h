#pragma once

// What the object-store and S3 backends do alike, over their own status types: the bucket-root
// record, listing entry names, the one-page listing in filelet-status form that the content
// summary walks, and the content summary itself. Included by the two backend sources only.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/task_group.h>

#include "backend/backend_requests.h"
#include "backend/backend_url_parser.h"
#include "backend/content_summary_task.h"
#include "backend/list_page.h"
#include "common/generated/message_enums.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"

namespace object_backend {

// The print form of a record, URLs without user info.
inline std::string printed(const InodeInfo& info) {
    std::ostringstream out;
    info.print(out);
    return displayUrl(out.str());
}

// The bucket itself: a directory that needs no request.
inline void fillBucketRoot(InodeInfo& info, const StringPtr& name) {
    using kestrun::protocol::type::FileletType;
    using kestrun::protocol::type::FsState;
    info.type = static_cast<int32_t>(FileletType::Directory);
    info.parentId = std::make_shared<std::string>("0");
    info.size = 0;
    info.mtime = 0;
    info.state = static_cast<int32_t>(FsState::Finalized);
    info.fileName = name;
}

// The entry name of a listed key: the listed URL followed by the key less the listed object key,
// so that dir and dir/ name their entries alike.
inline StringPtr entryName(const StringPtr& path, const StringPtr& objectKey,
                           const StringPtr& key) {
    const size_t n = objectKey ? objectKey->size() : 0;
    std::string rest = key && key->size() > n ? key->substr(n) : std::string();
    return std::make_shared<std::string>(*path + rest);
}

// One page of a directory's children as filelet statuses, the directory itself left out (a name
// equal to the path, to the path with "/", or that with "/" equal to the path). The backends'
// listings walk the whole directory, so `page` never announces a next page. `name` is the
// operation's name in log lines (listQorStatus, listS3Status).
template <class Backend>
auto listStatusPage(Backend& backend, const char* name, const StringPtr& path, bool recursive,
                    const QorOpContextPtr& context, int32_t maxKeys, const StringPtr& marker,
                    std::shared_ptr<FileletStatusProtoList>& out, ListPage* page) {
    const std::string shown = displayUrl(path);
    KVLOG(99) << " clCacheGetContentSummaryCall " << name << " begin " << shown << " marker "
              << (marker ? *marker : "");
    std::vector<InodeInfo> entries;
    auto request = std::make_shared<BeListRequest>();
    request->path = StrUtil::toPtr(path);
    request->recursive = recursive;
    request->summary = true;
    request->maxKeys = maxKeys;
    request->marker = marker;
    request->entries = &entries;
    request->context = context;
    auto status = backend.list(request);
    KVLOG(99) << " clCacheGetContentSummaryCall " << name << " end " << shown << "  "
              << (status->code == 0 ? static_cast<int64_t>(entries.size()) : status->code)
              << " marker " << (marker ? *marker : "");
    if (page) *page = ListPage();
    if (status->code != 0) return status;
    if (!out) out = std::make_shared<FileletStatusProtoList>();
    for (const auto& entry : entries) {
        const std::string& entryName = *entry.fileName;
        KVLOG(99) << " receive clCacheGetContentSummaryCall push_back children "
                  << displayUrl(entryName);
        if (entryName == *path || entryName == *path + "/" || entryName + "/" == *path) {
            KVLOG(99) << "Skip self " << shown << " listed path " << displayUrl(entryName);
            continue;
        }
        out->push_back(entry.toFileletStatusProto());
    }
    return status;
}

// The content summary of a path: its status first (a failure is the result); a directory counts
// itself and is walked by a task tree; a file counts itself and its size. Walk failures of a
// vanished directory (25002, 404) are passed over, the first other one is the result.
template <class Status, auto List, class Backend>
std::shared_ptr<Status> contentSummary(Backend& backend,
                                       const std::shared_ptr<BeGetContentSummaryRequest>& request,
                                       int32_t metaOnly, const char* taskName, int pageVerbosity) {
    using kestrun::protocol::type::FileletType;
    auto summary = request->result;
    InodeInfo info;
    auto statusRequest = std::make_shared<BeGetStatusRequest>();
    statusRequest->path = request->path;
    statusRequest->info = &info;
    statusRequest->context = request->context;
    statusRequest->metaOnly = metaOnly;
    auto status = backend.getStatus(statusRequest);
    if (status->code != 0) return status;
    auto errors = std::make_shared<SummaryFailures>();
    if (info.type == static_cast<int32_t>(FileletType::Directory)) {
        summary->dirCount.fetch_add(1);
        ContentSummaryTask<Backend, List> root(&backend, summary, request->path,
                                               std::make_shared<std::string>(), request->maxKeys,
                                               request->context, errors, taskName, pageVerbosity);
        tbb::task_group group;
        group.run_and_wait([&root] { root.execute(); });
    } else if (info.type == static_cast<int32_t>(FileletType::File)) {
        summary->fileCount.fetch_add(1);
        summary->fileSize.fetch_add(info.size);
    }
    KVLOG(99) << "clCacheGetContentSummaryCall finish file size " << summary->fileSize.load()
              << " file count " << summary->fileCount.load() << " dir count "
              << summary->dirCount.load();
    return drainSummaryFailures<Status>(*errors);
}

}  // namespace object_backend
