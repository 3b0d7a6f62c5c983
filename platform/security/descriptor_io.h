// Exact reads and writes and the closing of inherited descriptors, for the security stand-in and its
// launch programs. All but DescriptorTableEnd is async-signal-safe, so a child may use it between fork
// and exec.
#pragma once

#include <errno.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace auth {

// On a socket, noSignal sends with MSG_NOSIGNAL: a peer that has gone away gives EPIPE, not SIGPIPE,
// whatever the calling program does with that signal.
inline bool WriteAll(int fd, const void *bytes, size_t size, bool noSignal = false) noexcept {
    const auto *next = static_cast<const char *>(bytes);
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            noSignal ? send(fd, next + done, size - done, MSG_NOSIGNAL) : write(fd, next + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// True once exactly size bytes were read; false at an error or an end of stream before that. With an
// offset of 0 or more the bytes are read from there (pread) and the file position stays.
inline bool ReadExactly(int fd, void *bytes, size_t size, off_t offset = -1) noexcept {
    auto *next = static_cast<char *>(bytes);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = offset < 0 ? read(fd, next + done, size - done)
                                     : pread(fd, next + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Where closing one by one stops; not async-signal-safe, so a child gets it from its parent.
inline int DescriptorTableEnd() noexcept {
    const long end = sysconf(_SC_OPEN_MAX);
    return end > 0 && end < INT_MAX ? static_cast<int>(end) : 1024;
}

// Closes every descriptor from first up. close_range is missing before Linux 5.9 and some container
// filters refuse it; then each descriptor below end is closed one by one.
inline void CloseDescriptorsFrom(int first, int end) noexcept {
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    for (int fd = first; fd < end; ++fd) (void)close(fd);
}

}  // namespace auth
