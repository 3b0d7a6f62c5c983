// Exact reads and writes: the one loop every layer moves a known count of bytes with (C++ only,
// header-only). Async-signal-safe: system calls only, so a child may use it between fork and exec.
//
// - EINTR, and a failed call that sets no error number, are retried.
// - A call that moves nothing ends the transfer (`ended`): the stream ended, or a write took nothing.
// - Any other failure ends it with that call's error number (`error`).
// - `moved` counts the bytes moved in every case.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace kestrin {

struct Transfer {
    size_t moved = 0;
    int error = 0;       // the failed call's error number, 0 when none failed
    bool ended = false;  // a call moved nothing before the count was reached
    bool complete() const noexcept { return error == 0 && !ended; }
};

// step(done, remaining) makes one call for the bytes from `done` on and returns what it returned.
template <class Step>
inline Transfer TransferExactly(size_t count, Step step) noexcept {
    Transfer transfer;
    while (transfer.moved < count) {
        errno = 0;
        const ssize_t n = step(transfer.moved, count - transfer.moved);
        if (n > 0) {
            transfer.moved += static_cast<size_t>(n);
        } else if (n == 0) {
            transfer.ended = true;
            break;
        } else if (errno != EINTR && errno != 0) {
            transfer.error = errno;
            break;
        }
    }
    return transfer;
}

inline Transfer ReadExactly(int fd, void *buffer, size_t count) noexcept {
    auto *bytes = static_cast<unsigned char *>(buffer);
    return TransferExactly(count, [&](size_t done, size_t left) { return read(fd, bytes + done, left); });
}

// Reads from `offset` on (pread): the file position stays.
inline Transfer ReadExactlyAt(int fd, void *buffer, size_t count, off_t offset) noexcept {
    auto *bytes = static_cast<unsigned char *>(buffer);
    return TransferExactly(count, [&](size_t done, size_t left) {
        return pread(fd, bytes + done, left, offset + static_cast<off_t>(done));
    });
}

inline Transfer WriteExactly(int fd, const void *buffer, size_t count) noexcept {
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    return TransferExactly(count, [&](size_t done, size_t left) { return write(fd, bytes + done, left); });
}

// On a socket, with MSG_NOSIGNAL: a peer that has gone away gives EPIPE, not SIGPIPE, whatever the
// program does with that signal.
inline Transfer SendExactly(int fd, const void *buffer, size_t count) noexcept {
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    return TransferExactly(
        count, [&](size_t done, size_t left) { return send(fd, bytes + done, left, MSG_NOSIGNAL); });
}

}  // namespace kestrin
