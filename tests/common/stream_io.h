// Whole writes and reads for the suites: writes through the project's one exact-transfer loop, and
// the one read of everything a stream still holds.
#pragma once

#include <errno.h>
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

}  // namespace kestrin_test
