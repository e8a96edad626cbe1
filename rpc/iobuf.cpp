/*
 * Implements IOBuf as refs_, a vector of ranges over reference-counted blocks, with head_ marking
 * the first live range so cuts from the front only advance an index. Each range in refs_[head_,
 * end) owns one count on its block; copies, appends and cuts add or move counts instead of bytes,
 * and the last Release frees the block. IOPortal reads a descriptor straight into fresh blocks
 * that are added the same way.
 */
#include "rpc/iobuf.h"

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace rpc {
namespace iobuf_internal {

// refs counts the live ranges plus a thread-local slot holding the block; internal blocks keep
// their data right after the header in one malloc, while user blocks point at the caller's memory.
struct Block {
    std::atomic<int32_t> refs{1};
    size_t size = 0;  // bytes written so far; only the writing owner moves it
    size_t cap = 0;
    char* data = nullptr;
    void (*deleter)(void*) = nullptr;  // set for user data
    bool user = false;
};

namespace {

Block* NewBlock(size_t cap) {
    void* mem = std::malloc(sizeof(Block) + cap);
    if (!mem) throw std::bad_alloc();
    Block* b = new (mem) Block();
    b->cap = cap;
    b->data = static_cast<char*>(mem) + sizeof(Block);
    return b;
}

void AddRef(Block* b) { b->refs.fetch_add(1, std::memory_order_relaxed); }

// The holder whose decrement ends the count frees the block. User blocks came from new and run
// their deleter first; internal ones came from malloc, so they are destroyed and freed by hand.
void Release(Block* b) {
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (b->user) {
        if (b->deleter) b->deleter(b->data);
        delete b;
        return;
    }
    b->~Block();
    std::free(b);
}

// The block that small appends of this thread fill. Only this thread writes past its `size`.
struct TlsBlock {
    Block* block = nullptr;
    ~TlsBlock() {
        if (block) Release(block);
    }
};
thread_local TlsBlock tls_block;

// A full block loses only the slot's count and lives on in the buffers still referring to it. The
// slot keeps one count on the returned block, so callers must take their own.
Block* WritableTlsBlock() {
    Block* b = tls_block.block;
    if (b && b->size < b->cap) return b;
    if (b) Release(b);
    b = NewBlock(IOBuf::kDefaultBlockSize);
    tls_block.block = b;
    return b;
}

}  // namespace
}  // namespace iobuf_internal

using iobuf_internal::AddRef;
using iobuf_internal::Block;
using iobuf_internal::Release;

IOBuf::IOBuf(const IOBuf& other) { append(other); }

IOBuf::IOBuf(IOBuf&& other) noexcept
    : refs_(std::move(other.refs_)), head_(other.head_), size_(other.size_) {
    other.refs_.clear();
    other.head_ = 0;
    other.size_ = 0;
}

// Builds the copy first and swaps it in, so the old chain is released when the copy is destroyed.
IOBuf& IOBuf::operator=(const IOBuf& other) {
    if (this != &other) {
        IOBuf copy(other);
        swap(copy);
    }
    return *this;
}

IOBuf& IOBuf::operator=(IOBuf&& other) noexcept {
    if (this != &other) {
        clear();
        swap(other);
    }
    return *this;
}

IOBuf::~IOBuf() { clear(); }

// Only ranges from head_ on still own counts; those before it were already moved or released by
// take_front.
void IOBuf::clear() {
    for (size_t i = head_; i < refs_.size(); ++i) Release(refs_[i].block);
    refs_.clear();
    head_ = 0;
    size_ = 0;
}

void IOBuf::swap(IOBuf& other) noexcept {
    refs_.swap(other.refs_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
}

// Drops already cut ranges once there are more than 16 and they are most of the vector: head_ 20
// of 30 entries erases 20, while 20 of 50 keeps them.
void IOBuf::compact() {
    if (head_ > 16 && head_ * 2 > refs_.size()) {
        refs_.erase(refs_.begin(), refs_.begin() + static_cast<ptrdiff_t>(head_));
        head_ = 0;
    }
}

// A zero-length range gives its count back at once. A range continuing the last one in the same
// block is merged, e.g. {0,100,b} then {100,50,b} becomes {0,150,b}, and the extra count is
// released.
void IOBuf::push_ref_owned(const BlockRef& ref) {
    if (ref.length == 0) {
        Release(ref.block);
        return;
    }
    if (refs_.size() > head_) {
        BlockRef& last = refs_.back();
        if (last.block == ref.block && last.offset + last.length == ref.offset) {
            last.length += ref.length;
            size_ += ref.length;
            Release(ref.block);
            return;
        }
    }
    refs_.push_back(ref);
    size_ += ref.length;
}

void IOBuf::push_ref(const BlockRef& ref) {
    AddRef(ref.block);
    push_ref_owned(ref);
}

void IOBuf::append(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // Extend the last reference in place when nobody else can write after it.
        if (refs_.size() > head_) {
            BlockRef& last = refs_.back();
            Block* b = last.block;
            // The last range may grow in place only when nothing else can be stored after it: a
            // block with one count is ours alone, and this thread's own block is written only by
            // this thread; the end check below makes sure no other buffer's bytes already follow
            // ours.
            bool ours = !b->user && (b == iobuf_internal::tls_block.block ||
                                     b->refs.load(std::memory_order_acquire) == 1);
            if (ours && last.offset + last.length == b->size && b->size < b->cap) {
                size_t k = std::min(n, b->cap - b->size);
                std::memcpy(b->data + b->size, p, k);
                b->size += k;
                last.length += k;
                size_ += k;
                p += k;
                n -= k;
                continue;
            }
        }
        Block* b;
        // Example: 20000 bytes get one 20000-byte block; 3 MiB get three 1 MiB blocks, since a
        // full block fails the room check on the next pass.
        if (n >= kDefaultBlockSize) {
            // Large appends get a block of their own, sized to the bytes (up to 1 MiB each).
            b = iobuf_internal::NewBlock(std::min<size_t>(n, 1024 * 1024));
        } else {
            // The slot keeps its own count, so this buffer adds one; the block has room, so k
            // below is at least 1.
            b = iobuf_internal::WritableTlsBlock();
            AddRef(b);
        }
        size_t k = std::min(n, b->cap - b->size);
        std::memcpy(b->data + b->size, p, k);
        BlockRef ref{b->size, k, b};
        b->size += k;
        push_ref_owned(ref);
        p += k;
        n -= k;
    }
}

void IOBuf::append(const IOBuf& other) {
    // Self-append goes through a copy, so the loop never pushes into the refs_ it reads.
    if (&other == this) {
        IOBuf copy(other);
        append(std::move(copy));
        return;
    }
    refs_.reserve(refs_.size() + other.backing_block_num());
    for (size_t i = other.head_; i < other.refs_.size(); ++i) push_ref(other.refs_[i]);
}

void IOBuf::append(IOBuf&& other) {
    if (&other == this) {
        IOBuf copy(other);
        append(std::move(copy));
        return;
    }
    if (empty()) {
        clear();
        swap(other);
        return;
    }
    // Counts move with the ranges, so other is emptied without releasing anything.
    for (size_t i = other.head_; i < other.refs_.size(); ++i) push_ref_owned(other.refs_[i]);
    other.refs_.clear();
    other.head_ = 0;
    other.size_ = 0;
}

void IOBuf::append_user_data(void* data, size_t n, void (*deleter)(void*)) {
    Block* b = new Block();
    b->user = true;
    b->data = static_cast<char*>(data);
    b->size = n;
    b->cap = n;
    b->deleter = deleter;
    if (n == 0) {
        Release(b);
        return;
    }
    refs_.push_back(BlockRef{0, n, b});
    size_ += n;
}

size_t IOBuf::copy_to(void* dst, size_t n, size_t pos) const {
    char* out = static_cast<char*>(dst);
    size_t copied = 0;
    for (size_t i = head_; i < refs_.size() && copied < n; ++i) {
        const BlockRef& r = refs_[i];
        // Skips whole ranges before pos: with lengths 5 and 10 and pos 7, the first is skipped and
        // copying starts 2 bytes into the second.
        if (pos >= r.length) {
            pos -= r.length;
            continue;
        }
        size_t k = std::min(r.length - pos, n - copied);
        std::memcpy(out + copied, r.block->data + r.offset + pos, k);
        copied += k;
        pos = 0;
    }
    return copied;
}

size_t IOBuf::copy_to(std::string* dst, size_t n, size_t pos) const {
    if (pos >= size_) {
        dst->clear();
        return 0;
    }
    n = std::min(n, size_ - pos);
    dst->resize(n);
    return copy_to(dst->data(), n, pos);
}

size_t IOBuf::append_to(IOBuf* out, size_t n, size_t pos) const {
    if (out == this) {
        IOBuf copy(*this);
        return copy.append_to(out, n, pos);
    }
    size_t done = 0;
    for (size_t i = head_; i < refs_.size() && done < n; ++i) {
        const BlockRef& r = refs_[i];
        if (pos >= r.length) {
            pos -= r.length;
            continue;
        }
        size_t k = std::min(r.length - pos, n - done);
        out->push_ref(BlockRef{r.offset + pos, k, r.block});
        done += k;
        pos = 0;
    }
    return done;
}

std::string IOBuf::to_string() const {
    std::string s;
    copy_to(&s);
    return s;
}

size_t IOBuf::cutn(IOBuf* out, size_t n) { return take_front(out, n); }

size_t IOBuf::take_front(IOBuf* out, size_t n) {
    size_t done = 0;
    while (done < n && head_ < refs_.size()) {
        BlockRef& r = refs_[head_];
        size_t k = std::min(r.length, n - done);
        // A fully taken range hands its count to out (or releases it) and head_ just advances; a
        // partial one gives out a new count and shrinks in place.
        if (k == r.length) {
            if (out != nullptr) {
                out->push_ref_owned(r);
            } else {
                Release(r.block);
            }
            ++head_;
        } else {
            if (out != nullptr) {
                out->push_ref(BlockRef{r.offset, k, r.block});
            }
            r.offset += k;
            r.length -= k;
        }
        size_ -= k;
        done += k;
    }
    if (head_ == refs_.size()) {
        refs_.clear();
        head_ = 0;
    } else {
        compact();
    }
    return done;
}

size_t IOBuf::cutn(void* out, size_t n) {
    size_t k = copy_to(out, n);
    pop_front(k);
    return k;
}

size_t IOBuf::cutn(std::string* out, size_t n) {
    size_t k = copy_to(out, n);
    pop_front(k);
    return k;
}

size_t IOBuf::cut_back(IOBuf* out, size_t n) {
    n = std::min(n, size_);
    append_to(out, n, size_ - n);
    return pop_back(n);
}

size_t IOBuf::pop_front(size_t n) { return take_front(nullptr, n); }

size_t IOBuf::pop_back(size_t n) {
    size_t done = 0;
    while (done < n && refs_.size() > head_) {
        BlockRef& r = refs_.back();
        size_t k = std::min(r.length, n - done);
        if (k == r.length) {
            Release(r.block);
            refs_.pop_back();
        } else {
            r.length -= k;
        }
        size_ -= k;
        done += k;
    }
    if (head_ == refs_.size()) {
        refs_.clear();
        head_ = 0;
    }
    return done;
}

const void* IOBuf::fetch(void* aux, size_t n) const {
    if (n > size_) return nullptr;
    if (n == 0) return aux;
    const BlockRef& r = refs_[head_];
    // The returned pointer into the first block stays valid only while this buffer keeps that
    // range.
    if (r.length >= n) return r.block->data + r.offset;
    copy_to(aux, n);
    return aux;
}

bool IOBuf::equals(std::string_view bytes) const {
    // Checking the sizes first keeps every memcmp within bytes.
    if (bytes.size() != size_) return false;
    size_t pos = 0;
    for (size_t i = head_; i < refs_.size(); ++i) {
        const BlockRef& r = refs_[i];
        if (std::memcmp(r.block->data + r.offset, bytes.data() + pos, r.length) != 0) return false;
        pos += r.length;
    }
    return true;
}

bool operator==(const IOBuf& a, const IOBuf& b) {
    if (a.size() != b.size()) return false;
    std::string sa = a.to_string();
    return b.equals(sa);
}

std::string_view IOBuf::backing_block(size_t i) const {
    if (head_ + i >= refs_.size()) return {};
    const BlockRef& r = refs_[head_ + i];
    return std::string_view(r.block->data + r.offset, r.length);
}

namespace {
constexpr int kMaxIov = 64;
}

ssize_t IOBuf::cut_into_file_descriptor(int fd, size_t size_hint) {
    return pcut_into_file_descriptor(fd, -1, size_hint);
}

ssize_t IOBuf::pcut_into_file_descriptor(int fd, off_t offset, size_t size_hint) {
    if (empty()) return 0;
    iovec iov[kMaxIov];
    int cnt = 0;
    size_t total = 0;
    // Gathers at most kMaxIov ranges, stopping once the total reaches size_hint; the last range
    // may pass it. With 8 KiB ranges the count limit caps one call at 512 KiB.
    for (size_t i = head_; i < refs_.size() && cnt < kMaxIov && total < size_hint; ++i) {
        const BlockRef& r = refs_[i];
        iov[cnt].iov_base = r.block->data + r.offset;
        iov[cnt].iov_len = r.length;
        total += r.length;
        ++cnt;
    }
    ssize_t nw = offset < 0 ? ::writev(fd, iov, cnt) : ::pwritev(fd, iov, cnt, offset);
    // Only the bytes actually written are removed, so a short write leaves the rest at the front;
    // an error removes nothing.
    if (nw > 0) pop_front(static_cast<size_t>(nw));
    return nw;
}

ssize_t IOPortal::append_from_file_descriptor(int fd, size_t max_count) {
    return read_into_blocks(fd, 0, false, max_count);
}

ssize_t IOPortal::pappend_from_file_descriptor(int fd, off_t offset, size_t max_count) {
    return read_into_blocks(fd, offset, true, max_count);
}

ssize_t IOPortal::read_into_blocks(int fd, off_t offset, bool positional, size_t max_count) {
    if (max_count == 0) return 0;
    // Blocks of up to 64 KiB, at most kMaxIov of them per call.
    constexpr size_t kPortalBlock = 64 * 1024;
    Block* blocks[kMaxIov];
    iovec iov[kMaxIov];
    int cnt = 0;
    size_t planned = 0;
    // Plans 64 KiB blocks up to max_count, e.g. 150000 gives 65536, 65536 and 18928, and at most 4
    // MiB per call.
    while (planned < max_count && cnt < kMaxIov) {
        size_t cap = std::min(kPortalBlock, max_count - planned);
        Block* b = iobuf_internal::NewBlock(cap);
        blocks[cnt] = b;
        iov[cnt].iov_base = b->data;
        iov[cnt].iov_len = cap;
        planned += cap;
        ++cnt;
    }
    ssize_t nr;
    do {
        nr = positional ? ::preadv(fd, iov, cnt, offset) : ::readv(fd, iov, cnt);
    } while (nr < 0 && errno == EINTR);
    // Saved so the caller sees the read's errno, whatever the bookkeeping below does to it.
    int saved = errno;
    size_t left = nr > 0 ? static_cast<size_t>(nr) : 0;
    // Spreads the bytes read over the blocks in order: 70000 fills the first, puts 4464 in the
    // second and leaves the third empty to be released; a failed read releases all.
    for (int i = 0; i < cnt; ++i) {
        Block* b = blocks[i];
        size_t k = std::min(left, b->cap);
        b->size = k;
        left -= k;
        push_ref_owned(BlockRef{0, k, b});  // releases empty blocks
    }
    errno = saved;
    return nr;
}

}  // namespace rpc
