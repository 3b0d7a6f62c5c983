// Whole writes and reads for the suites: writes through the project's one exact-transfer loop, the one
// read of everything a stream still holds, and a file copied whole.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "platform/common/exact_io.h"

namespace kestrin_test {

inline bool WriteAll(int fd, const void *bytes, size_t size) {
    return kestrin::WriteExactly(fd, bytes, size).complete();
}

inline bool WriteAll(int fd, const std::string &bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

// Everything until the end of the stream; at an error, what came before it.
inline std::string ReadToEnd(int fd) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

// A new file at destination (none may be there) with the bytes of source, the caller's, then given mode
// (set-user-ID included); false when anything fails or source is empty.
inline bool CopyFile(const std::string &source, const std::string &destination, mode_t mode) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const std::string bytes = ReadToEnd(in);
    (void)close(in);
    const int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return false;
    const bool written = WriteAll(out, bytes);
    return close(out) == 0 && written && !bytes.empty() && chmod(destination.c_str(), mode) == 0;
}

}  // namespace kestrin_test
