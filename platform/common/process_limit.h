// Raising the soft RLIMIT_NPROC around a fork or a change of real user. The kernel refuses a fork
// once the real user's processes reach the soft limit, whatever the effective user, unless the caller
// holds CAP_SYS_RESOURCE or CAP_SYS_ADMIN, and after a change of real user to one over the limit it
// refuses the next execve; raising the soft limit to the hard one needs no privilege. Both calls are
// system calls only, safe between fork and exec.
#pragma once

#include <sys/resource.h>

namespace kestrin {

struct SavedProcessLimit {
    struct rlimit limit {};
    bool raised = false;  // true when Restore has something to undo
};

// Raises the soft limit to the hard one; keeps what it replaced in `saved`.
inline void RaiseProcessLimit(SavedProcessLimit &saved) noexcept {
    saved.raised = false;
    if (getrlimit(RLIMIT_NPROC, &saved.limit) != 0) return;
    if (saved.limit.rlim_cur == saved.limit.rlim_max) return;
    const struct rlimit raised = {saved.limit.rlim_max, saved.limit.rlim_max};
    saved.raised = setrlimit(RLIMIT_NPROC, &raised) == 0;
}

// False when the limit could not be put back.
inline bool RestoreProcessLimit(const SavedProcessLimit &saved) noexcept {
    return !saved.raised || setrlimit(RLIMIT_NPROC, &saved.limit) == 0;
}

}  // namespace kestrin
