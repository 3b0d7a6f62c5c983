// Closing every descriptor from a number up, and moving a descriptor above the standard ones (C++
// only, header-only).
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "unique_fd.h"

namespace kestrin {

// Async-signal-safe. Closes one descriptor; one that was not open is no failure. Linux releases the
// descriptor even when close reports an error, so the call is never repeated. Returns 0 or the errno.
inline int CloseTolerant(int fd) noexcept {
    if (close(fd) != 0 && errno != EBADF) return errno;
    return 0;
}

namespace descriptors_detail {

// The descriptor a /proc/self/fd entry names, or -1; strtol is not async-signal-safe.
inline int DescriptorFromName(const char *name) noexcept {
    if (*name == '\0') return -1;
    long value = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return -1;
        value = value * 10 + (*name - '0');
        if (value > 0x7FFFFFFF) return -1;
    }
    return static_cast<int>(value);
}

}  // namespace descriptors_detail

// Async-signal-safe. Closes every open descriptor from `first` up, as /proc/self/fd lists them: one
// close call per open descriptor rather than one per slot of the table, so those above a lowered
// RLIMIT_NOFILE go too. A slot is freed before the listing is opened, for a table filled to its limit.
// Returns 0 or the errno of the failure.
inline int CloseListedDescriptorsFrom(int first) noexcept {
    if (const int error = CloseTolerant(first)) return error;
    const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return errno;
    alignas(struct dirent64) char buffer[4096];
    int failure = 0;
    for (;;) {
        const ssize_t length = getdents64(listing, buffer, sizeof buffer);
        if (length <= 0) {
            if (length < 0) failure = errno;
            break;
        }
        for (ssize_t offset = 0; offset < length && failure == 0;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + offset);
            offset += entry->d_reclen;
            const int fd = descriptors_detail::DescriptorFromName(entry->d_name);
            if (fd < first || fd == listing) continue;
            failure = CloseTolerant(fd);
        }
        if (failure != 0) break;
    }
    (void)close(listing);
    return failure;
}

// Async-signal-safe. Closes every descriptor from `first` up, also those above the current limit.
// close_range is one system call however large the table; it is missing before Linux 5.9 and some
// container filters refuse it with EPERM, and then the /proc/self/fd walk takes over. Returns 0 or
// the errno of the failure.
inline int CloseDescriptorsFrom(int first) noexcept {
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return 0;
    if (errno != ENOSYS && errno != EPERM) return errno;
    return CloseListedDescriptorsFrom(first);
}

// Moves a descriptor that sits on 0, 1 or 2 (the caller had closed them) to the lowest free number
// above them, close-on-exec; the old number is closed. Returns 0 or the errno of the failure, with the
// descriptor left where it was.
inline int MoveAboveStandardDescriptors(UniqueFd &fd) noexcept {
    if (fd.get() > STDERR_FILENO) return 0;
    const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    fd.reset(moved);
    return 0;
}

}  // namespace kestrin
