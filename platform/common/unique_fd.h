// An owned descriptor, for every layer (C++ only, header-only).
#pragma once

#include <unistd.h>

#include "owner.h"

namespace kestrin {

// Any negative value is empty. Closing is never retried on EINTR: Linux frees the descriptor either way.
struct FdTraits {
    static constexpr int Empty() noexcept { return -1; }
    static bool Holds(int fd) noexcept { return fd >= 0; }
    static void Dispose(int fd) noexcept { (void)close(fd); }
};

class UniqueFd : public Owner<int, FdTraits> {
  public:
    using Owner<int, FdTraits>::Owner;

    bool valid() const noexcept { return FdTraits::Holds(get()); }
};

// Closes a descriptor that no UniqueFd holds, as the owner would: errno left alone, no retry.
inline void CloseQuietly(int fd) noexcept { UniqueFd(fd).reset(); }

}  // namespace kestrin
