// The listing reply of FakeBlockNamespace, written in one pass: every entry's InodeStatus is
// built in a reused scratch builder and its FileletStatus goes straight into the list's builder,
// with the same fields (scalars always written) as the message wrappers write. A listing of ten
// thousand entries then costs a few allocations instead of several per entry.

#include <flatbuffers/flatbuffers.h>

#include "common/generated/block_namespace_files_generated.h"
#include "common/generated/file_status_generated.h"
#include "common/generated/inode_status_proto.h"
#include "common/string_ptr.h"
#include "testing/fake_services/fake_block_namespace_state.h"

namespace kestrun::testing::fakens {

namespace pt = kestrun::protocol::type;

namespace {

// The InodeStatus of `e` (as statusProto writes it), finished in `scratch`.
void finishInode(flatbuffers::FlatBufferBuilder& scratch, const FakeBlockEntry& e) {
    // Clear resets the scratch builder for this entry while keeping the memory it already holds.
    scratch.Clear();
    // Strings have to be built before StartTable; an empty crypto policy gets a null offset that
    // is never added.
    const auto crypto = e.cryptoPolicy.empty() ? flatbuffers::Offset<flatbuffers::String>()
                                               : scratch.CreateString(e.cryptoPolicy);
    const auto group = scratch.CreateString(e.group);
    const auto owner = scratch.CreateString(e.owner);
    const auto name = scratch.CreateString(e.uri);
    const auto parent = e.parentId.empty() ? flatbuffers::Offset<flatbuffers::String>()
                                           : scratch.CreateString(e.parentId);
    const auto id = scratch.CreateString(e.fileId);
    const auto start = scratch.StartTable();
    using T = pt::InodeStatus;
    // The two-argument AddElement writes each scalar even when it is zero, so the shard and
    // DC-loaded flags are always present as 0.
    scratch.AddElement<int8_t>(T::VT_SHARD, 0);
    if (!e.cryptoPolicy.empty()) {
        scratch.AddOffset(T::VT_CRYPTOPOLICY, crypto);
    }
    scratch.AddElement<int8_t>(T::VT_COMPRESSIONTYPE, static_cast<int8_t>(e.compression));
    // Both the access and the modification time carry e.mtimeMs.
    scratch.AddElement<int64_t>(T::VT_ACCESSTIME, e.mtimeMs);
    scratch.AddElement<uint8_t>(T::VT_DCLOADED, 0);
    scratch.AddElement<int8_t>(T::VT_STORAGEPOLICY, static_cast<int8_t>(e.storagePolicy));
    scratch.AddElement<int8_t>(T::VT_STATE, static_cast<int8_t>(e.state));
    scratch.AddElement<int64_t>(T::VT_MODIFICATIONTIME, e.mtimeMs);
    scratch.AddOffset(T::VT_OWNERGROUP, group);
    scratch.AddOffset(T::VT_OWNER, owner);
    scratch.AddElement<int16_t>(T::VT_PERMISSION, e.permission);
    scratch.AddElement<int64_t>(T::VT_SIZE, e.size);
    scratch.AddOffset(T::VT_FILENAME, name);
    if (!e.parentId.empty()) {
        scratch.AddOffset(T::VT_PARENTID, parent);
    }
    scratch.AddOffset(T::VT_FILEID, id);
    scratch.AddElement<int8_t>(T::VT_TYPE, static_cast<int8_t>(e.type));
    // Finishing makes the scratch buffer a complete InodeStatus root, which the caller copies as
    // raw bytes.
    scratch.Finish(flatbuffers::Offset<T>(scratch.EndTable(start)));
}

}  // namespace

std::string encodeListReply(State& state, const std::vector<const FakeBlockEntry*>& entries) {
    flatbuffers::FlatBufferBuilder scratch(1024);
    // Starts at 320 bytes per entry plus 1024 and grows past that when needed; 10000 entries
    // reserve 3,201,024 bytes.
    flatbuffers::FlatBufferBuilder list(entries.size() * 320 + 1024);
    // Table offsets are collected here because the files vector can only be built after every
    // FileletStatus table is ended.
    std::vector<flatbuffers::Offset<pt::FileletStatus>> offsets;
    offsets.reserve(entries.size());
    for (const FakeBlockEntry* entry : entries) {
        // An entry with a pending lag is shown through a copy marked Creating with the lag's size;
        // the stored entry is never changed.
        const FakeBlockEntry* shown = entry;
        FakeBlockEntry lagged;
        auto lag = state.lagging.find(entry->uri);
        if (lag != state.lagging.end()) {
            lagged = *entry;
            lagged.state = pt::FsState::Creating;
            lagged.size = lag->second.shownSize;
            shown = &lagged;
            // Each listing of the URI counts down once: with remaining 2, two listings show the
            // lagged copy and the second erases the lag, so the third shows the real entry.
            if (--lag->second.remaining <= 0) {
                state.lagging.erase(lag);
            }
        }
        // `lagged` lives until the end of this iteration, so it has to be encoded here while
        // `shown` may point at it.
        finishInode(scratch, *shown);
        // The empty attribute string is created before StartTable, as nested objects cannot be
        // built inside a table.
        const auto attrBytes2 = list.CreateString("", 0);
        // The finished InodeStatus buffer is stored as a string of bytes, so a reader decodes it
        // as its own buffer.
        const auto inode = list.CreateString(
            reinterpret_cast<const char*>(scratch.GetBufferPointer()), scratch.GetSize());
        const auto start = list.StartTable();
        list.AddElement<int8_t>(pt::FileletStatus::VT_RESTORESTATUS, 0);
        list.AddOffset(pt::FileletStatus::VT_ATTRBYTES2, attrBytes2);
        list.AddOffset(pt::FileletStatus::VT_INODE, inode);
        offsets.push_back(flatbuffers::Offset<pt::FileletStatus>(list.EndTable(start)));
    }
    // Built after the loop and before the list table starts, keeping entries in the order given.
    const auto files = list.CreateVector(offsets);
    const auto listStart = list.StartTable();
    list.AddOffset(pt::FileletStatusList::VT_FILES, files);
    list.Finish(flatbuffers::Offset<pt::FileletStatusList>(list.EndTable(listStart)));

    // The whole finished list buffer is nested in the reply as a byte string, reserving 256 bytes
    // beyond it for the reply's own fields.
    flatbuffers::FlatBufferBuilder reply(list.GetSize() + 256);
    const auto statusList =
        reply.CreateString(reinterpret_cast<const char*>(list.GetBufferPointer()), list.GetSize());
    const auto start = reply.StartTable();
    reply.AddElement<int32_t>(pt::NssFileletListReply::VT_ATTRINT1, 0);
    reply.AddOffset(pt::NssFileletListReply::VT_STATUSLIST, statusList);
    reply.Finish(flatbuffers::Offset<pt::NssFileletListReply>(reply.EndTable(start)));
    // The reply is copied out, so the returned string does not depend on the builder.
    return std::string(reinterpret_cast<const char*>(reply.GetBufferPointer()), reply.GetSize());
}

}  // namespace kestrun::testing::fakens
