// IOBuf: a byte sequence kept as a chain of shared, reference-counted blocks. Copying an IOBuf or
// appending one IOBuf to another shares the blocks instead of copying bytes; cutting from the
// front or the back only moves block references. Small appends on one thread fill a shared
// per-thread block, so many small buffers do not each hold a block of their own.
//
// An IOBuf itself is not thread-safe; two IOBufs that share blocks may be used on different
// threads, since shared bytes are never written again.
//
// IOPortal: an IOBuf that can append bytes read from a file descriptor without an extra copy.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {

namespace iobuf_internal {
struct Block;
}

class IOBuf {
  public:
    static constexpr size_t npos = static_cast<size_t>(-1);
    // Capacity of the blocks the buffer allocates for appended bytes.
    static constexpr size_t kDefaultBlockSize = 8192;

    IOBuf() = default;
    explicit IOBuf(std::string_view bytes) { append(bytes); }
    IOBuf(const IOBuf& other);
    IOBuf(IOBuf&& other) noexcept;
    IOBuf& operator=(const IOBuf& other);
    IOBuf& operator=(IOBuf&& other) noexcept;
    ~IOBuf();

    size_t size() const { return size_; }
    size_t length() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();
    void swap(IOBuf& other) noexcept;

    // Copies the bytes into the buffer.
    void append(const void* data, size_t n);
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    void append(const char* text) { append(std::string_view(text)); }
    void append(const std::string& bytes) { append(bytes.data(), bytes.size()); }
    void push_back(char c) { append(&c, 1); }
    // Shares the blocks of `other`; no bytes are copied. Appending a buffer to itself is allowed.
    void append(const IOBuf& other);
    void append(IOBuf&& other);
    // Takes ownership of `data` (n bytes); `deleter(data)` runs once the last reference is gone.
    // No copy is made. A null deleter leaves the memory to the caller, who must keep it alive
    // as long as any buffer refers to it.
    void append_user_data(void* data, size_t n, void (*deleter)(void*));

    // Copies up to n bytes starting at `pos` into dst; returns the number copied.
    size_t copy_to(void* dst, size_t n = npos, size_t pos = 0) const;
    // Replaces *dst with up to n bytes starting at pos; returns the number copied.
    size_t copy_to(std::string* dst, size_t n = npos, size_t pos = 0) const;
    // Appends (sharing blocks) up to n bytes starting at pos to *out; returns the number appended.
    size_t append_to(IOBuf* out, size_t n = npos, size_t pos = 0) const;
    std::string to_string() const;

    // Moves up to n bytes from the front into *out (blocks are shared, not copied).
    size_t cutn(IOBuf* out, size_t n);
    // Copies up to n bytes from the front into out and removes them.
    size_t cutn(void* out, size_t n);
    size_t cutn(std::string* out, size_t n);
    // Moves up to n bytes from the back and appends them, in order, to *out.
    size_t cut_back(IOBuf* out, size_t n);
    // Drops up to n bytes from the front / the back; returns the number dropped.
    size_t pop_front(size_t n);
    size_t pop_back(size_t n);

    // Returns a pointer to the first n contiguous bytes: into the first block when it holds them,
    // else copied into `aux` (n bytes). Null when the buffer holds fewer than n bytes.
    const void* fetch(void* aux, size_t n) const;
    bool equals(std::string_view bytes) const;

    // The byte ranges the buffer is made of, in order.
    size_t backing_block_num() const { return refs_.size() - head_; }
    std::string_view backing_block(size_t i) const;

    // Writes bytes from the front with writev (or pwritev at `offset`) and removes what was
    // written. Returns the count written or -1 with errno set.
    ssize_t cut_into_file_descriptor(int fd, size_t size_hint = 1024 * 1024);
    ssize_t pcut_into_file_descriptor(int fd, off_t offset, size_t size_hint = 1024 * 1024);

    friend bool operator==(const IOBuf& a, const IOBuf& b);

  protected:
    struct BlockRef {
        size_t offset;
        size_t length;
        iobuf_internal::Block* block;
    };
    // Adds a reference that the buffer now owns (its count is already taken).
    void push_ref_owned(const BlockRef& ref);
    // Adds a reference, taking a new count on its block.
    void push_ref(const BlockRef& ref);
    void compact();
    // Removes up to n bytes from the front, moving their references into `out` (or releasing
    // them when `out` is null); the number of bytes removed.
    size_t take_front(IOBuf* out, size_t n);

    std::vector<BlockRef> refs_;
    size_t head_ = 0;  // refs_[0, head_) have been cut already
    size_t size_ = 0;
};

class IOPortal : public IOBuf {
  public:
    // Reads up to max_count bytes from fd's current position with one readv and appends them.
    // Returns the count read (0 at end of file) or -1 with errno set.
    ssize_t append_from_file_descriptor(int fd, size_t max_count);
    // The same with preadv at `offset`; the descriptor's position is not moved.
    ssize_t pappend_from_file_descriptor(int fd, off_t offset, size_t max_count);

  private:
    ssize_t read_into_blocks(int fd, off_t offset, bool positional, size_t max_count);
};

}  // namespace rpc
