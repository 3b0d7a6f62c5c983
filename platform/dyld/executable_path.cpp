// _NSGetExecutablePath on Linux: the text of the kernel's /proc/self/exe link.
//
// Invariants:
// - *bufsize is written on every failure: the size the path needs (NUL included), or 0 when there is
//   no path to give. buf is written only when the whole path fits; *bufsize is left alone then.
// - A path too long for the small stack buffer grows one malloc'd buffer, doubling, up to
//   kExecutablePathCap; nothing allocates through anything that can throw, and nothing recurses.
// - The link text is returned as the kernel gives it: for an executable whose file was unlinked that
//   text ends in " (deleted)" and names no file, so a caller that opens it fails instead of reaching
//   whatever took the old name.
#include <mach-o/dyld.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>

#include "../common/owner.h"

namespace {

constexpr char kSelfExecutableLink[] = "/proc/self/exe";

// No real path comes near this; past it the link is treated as unreadable.
constexpr size_t kExecutablePathCap = 64 * 1024;

// The link's text without a terminating NUL, in a stack buffer or, for a long path, on the heap.
class ExecutableLinkText {
  public:
    ExecutableLinkText() = default;
    ExecutableLinkText(const ExecutableLinkText &) = delete;
    ExecutableLinkText &operator=(const ExecutableLinkText &) = delete;

    // False when readlink fails, memory runs out or the text is longer than the cap.
    bool read() noexcept {
        ssize_t length = readlink(kSelfExecutableLink, stack_, sizeof stack_);
        if (length < 0) return false;
        if (static_cast<size_t>(length) < sizeof stack_) return keep(stack_, length);
        // readlink truncates without telling: a full buffer may hold only the start of the text.
        for (size_t capacity = 2 * sizeof stack_; capacity <= kExecutablePathCap; capacity *= 2) {
            char *grown = static_cast<char *>(realloc(heap_.get(), capacity));
            if (grown == nullptr) return false;
            (void)heap_.release();  // realloc has taken the old block over
            heap_.reset(grown);
            length = readlink(kSelfExecutableLink, heap_.get(), capacity);
            if (length < 0) return false;
            if (static_cast<size_t>(length) < capacity) return keep(heap_.get(), length);
        }
        return false;
    }

    const char *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

  private:
    bool keep(const char *data, ssize_t length) noexcept {
        data_ = data;
        size_ = static_cast<size_t>(length);
        return true;
    }

    // Room for an installed or placed tool's path; a longer one moves to the heap. Kept small, so that the
    // look-up reaches no stack page the process has not touched yet (a fault costs more than the copy).
    char stack_[256];
    kestrin::MallocOwner<char> heap_;
    const char *data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

int _NSGetExecutablePath(char *buf, uint32_t *bufsize) noexcept {
    if (bufsize == nullptr) return -1;
    ExecutableLinkText link;
    if (!link.read()) {
        *bufsize = 0;
        return -1;
    }
    // The cap keeps the needed size well inside 32 bits.
    const uint32_t needed = static_cast<uint32_t>(link.size() + 1);
    if (buf == nullptr || *bufsize < needed) {
        *bufsize = needed;
        return -1;
    }
    memcpy(buf, link.data(), link.size());
    buf[link.size()] = '\0';
    return 0;
}
