// Waiting for a child, retried on EINTR (C++ only, header-only). Async-signal-safe.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace kestrin {

// waitpid(pid, status, 0) until it is not interrupted; returns what waitpid last returned, with errno
// set when that is -1. A caller that ignores SIGCHLD has no child to reap and gets ECHILD.
inline pid_t WaitForChild(pid_t pid, int *status, int options = 0) noexcept {
    pid_t waited;
    do {
        waited = waitpid(pid, status, options);
    } while (waited < 0 && errno == EINTR);
    return waited;
}

}  // namespace kestrin
