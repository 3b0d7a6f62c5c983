// The event store's file on disk: its root-owned folder, the exclusive lock, whole-file reads and
// atomic replacement. The store's content is the caller's business; this part moves bytes safely.
//
// Invariants:
// - no path component that this part opens or creates is followed when it is a symbolic link: the
//   folder is opened with O_NOFOLLOW and every file inside it is reached relative to that descriptor;
// - the folder is trusted only while it is a directory owned by root that neither its group nor
//   others can write; a change mends a trusted folder to root:root 0755, so that everyone can read;
// - the lock is a file only root can open (root:root 0600), never the folder, which anyone can open
//   and flock; the lock is tried until a deadline, never waited for without bound;
// - the store file is only ever replaced by a rename of a complete, synced file, never written in
//   place, so a reader sees the old or the new document whole.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

#include <unistd.h>

#include "../common/unique_fd.h"

namespace kestrin::iokit {

// The largest store file we read. A full store (1024 events with the longest identifiers, every
// character escaped) is under 1.5 MiB; anything larger was not written by us.
inline constexpr size_t kMaxStoreFileBytes = 2u * 1024u * 1024u;

// The store's folder, open, the store's file name inside it (pointing into the path it came from), and
// the lock once taken.
struct StoreFolder {
    UniqueFd fd;
    const char *fileName = nullptr;
    UniqueFd lock;
};

// Opens the folder of the absolute `store_path` without following a link at its last component.
// With `for_change` set, a missing folder is created (that last component only) root:root 0755, and a
// folder owned by root that neither its group nor others can write is mended to root:root 0755 when
// its group or mode differ (as a creation interrupted between mkdir and chown may have left it).
// Results: kIOReturnNotFound (missing, and not created), kIOReturnNotPermitted (a link, not a
// directory, not root-owned, or writable by group or others), kIOReturnBadArgument (a path that is not
// absolute or has no file name), or the error of the failing call.
IOReturn OpenStoreFolder(const char *storePath, bool forChange, StoreFolder &folder) noexcept;

// Takes the exclusive lock: a flock on `<store file name>.lock` in the folder, created root:root 0600
// and mended to that when its group or mode differ. Tries for `deadline_ms` (monotonic clock) and
// gives kIOReturnBusy after it. A link or anything but a regular file owned by root at the lock's
// place is kIOReturnNotPermitted. The lock holds until folder.lock is closed.
IOReturn LockStore(StoreFolder &folder, unsigned deadlineMs) noexcept;

// The bytes of the store file, in an anonymous mapping of their own rather than on the C heap. A
// store's worth of bytes freed back to malloc would raise its mmap threshold, and the XML writer's
// growing buffer would then be copied within the heap instead of growing in place: a change to the
// largest store would need some 1.5 MiB more, which the tool's 6 MiB data limit cannot spare.
class StoreBytes {
  public:
    StoreBytes() noexcept = default;
    StoreBytes(const StoreBytes &) = delete;
    StoreBytes &operator=(const StoreBytes &) = delete;
    ~StoreBytes() { reset(); }

    bool exists() const noexcept { return exists_; }
    const UInt8 *data() const noexcept { return map_ != nullptr ? map_ : &kNoBytes; }
    size_t size() const noexcept { return size_; }
    void reset() noexcept;

  private:
    friend IOReturn ReadStoreFile(const struct StoreFolder &folder, StoreBytes &bytes) noexcept;
    static constexpr UInt8 kNoBytes = 0;
    UInt8 *map_ = nullptr;
    size_t size_ = 0;
    bool exists_ = false;
};

// Reads the whole store file; a missing one leaves `bytes` not existing. A link or anything but a
// regular file owned by root is kIOReturnNotPermitted; a file larger than kMaxStoreFileBytes is
// kIOReturnIOError.
IOReturn ReadStoreFile(const StoreFolder &folder, StoreBytes &bytes) noexcept;

// Replaces the store file with `data`: a temporary file beside it, owned by root:root, mode 0644,
// written and synced, renamed over the store, then the folder synced. On failure the old store stays
// and the temporary file is removed. The caller holds the lock.
IOReturn ReplaceStoreFile(const StoreFolder &folder, CFDataRef data) noexcept;

// The one translation of errno values into IOReturn codes.
IOReturn IOReturnFromErrno(int error) noexcept;

}  // namespace kestrin::iokit
