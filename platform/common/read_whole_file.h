// Reading a descriptor to its end into one block, at the cost of one copy from the kernel: a regular
// file of known size is read into a block of exactly that size, so a large document is neither copied
// again as a buffer grows nor faulted in twice. Shared by the CoreFoundation stand-in's resource reads
// and kestrin-plutil.
//
// Contract:
// - the block comes from malloc, so that its taker may hand it on to an owner that frees it (CFData);
// - nothing throws and nothing aborts: a failed allocation is ENOMEM;
// - a failure returns its error number and leaves the destination empty.
#pragma once

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

#include "exact_io.h"
#include "owner.h"

namespace kestrin {

// The bytes of one file: a malloc'd block, freed by the owner unless release hands it on. Empty
// contents have no block (data() is null).
class FileContents {
  public:
    unsigned char *data() const noexcept { return block_.get(); }
    size_t size() const noexcept { return size_; }
    [[nodiscard]] unsigned char *release() noexcept {  // hands the block on, to be freed with free()
        size_ = 0;
        return block_.release();
    }
    // Takes over a malloc'd block of which the first `size` bytes are the contents.
    void reset(unsigned char *data = nullptr, size_t size = 0) noexcept {
        block_.reset(data);
        size_ = size;
    }

  private:
    MallocOwner<unsigned char> block_;
    size_t size_ = 0;
};

namespace read_whole_file_detail {

// Where a size is unknown (pipes, terminals, files in /proc and /sys that report 0) the block starts
// here and doubles; glibc moves large blocks by remapping pages, not by copying them.
constexpr size_t kFirstUnknownBlock = 64 * 1024;

// A block of a known size at least this large is aligned to it and advised onto transparent huge
// pages: the read then faults once per 2 MiB instead of once per 4 KiB page, and on a virtual machine
// those faults cost more than the copy itself (an 8 MiB read: about 2 ms instead of 50).
constexpr size_t kHugePage = 2 * 1024 * 1024;

inline unsigned char *AllocateBlock(size_t size) noexcept {
    if (size < kHugePage) return static_cast<unsigned char *>(malloc(size));
    void *block = nullptr;
    if (posix_memalign(&block, kHugePage, size) != 0) return nullptr;
    (void)madvise(block, size, MADV_HUGEPAGE);  // advice only: refused, the read is merely slower
    return static_cast<unsigned char *>(block);
}

}  // namespace read_whole_file_detail

// Reads fd from its current offset to its end. `expectedSize` is what fstat reported for a regular
// file, 0 when the size is unknown. A known size is read with one read call into a block of exactly
// that size (more calls only when the kernel returns short reads), then a read of one byte confirms
// the end; a file that has grown since goes on into a block that doubles, and one that has shrunk
// keeps what was there. Returns 0, or an errno value (ENOMEM, EFBIG past SSIZE_MAX, or read's).
inline int ReadToEnd(int fd, size_t expectedSize, FileContents &contents) noexcept {
    using namespace read_whole_file_detail;
    contents.reset();
    if (expectedSize > SSIZE_MAX) return EFBIG;
    size_t capacity = expectedSize > 0 ? expectedSize : kFirstUnknownBlock;
    unsigned char *block =
        expectedSize > 0 ? AllocateBlock(capacity) : static_cast<unsigned char *>(malloc(capacity));
    if (block == nullptr) return ENOMEM;
    size_t size = 0;
    for (;;) {
        const Transfer filled = ReadExactly(fd, block + size, capacity - size);
        size += filled.moved;
        unsigned char probe;
        const Transfer more = filled.complete() && size == expectedSize ? ReadExactly(fd, &probe, 1) : filled;
        if (more.error != 0) {
            free(block);
            return more.error;
        }
        if (more.ended) break;  // the end came before the block was full, or right at its end
        if (capacity > SSIZE_MAX / 2) {
            free(block);
            return EFBIG;
        }
        capacity *= 2;
        auto *grown = static_cast<unsigned char *>(realloc(block, capacity));
        if (grown == nullptr) {
            free(block);
            return ENOMEM;
        }
        block = grown;
        if (size == expectedSize) block[size++] = probe;
    }
    if (size == 0) {
        free(block);
        return 0;
    }
    if (size < capacity) {
        // Give back what a block that doubled (or a file that shrank) left unused; glibc shrinks in place.
        if (void *fitted = realloc(block, size)) block = static_cast<unsigned char *>(fitted);
    }
    contents.reset(block, size);
    return 0;
}

// The size to expect from fd when its kind tells one: a regular file's from fstat, 0 otherwise.
inline size_t ExpectedReadSize(const struct stat &status) noexcept {
    return S_ISREG(status.st_mode) && status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0;
}

}  // namespace kestrin
