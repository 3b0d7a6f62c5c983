// An owned descriptor, shared by the platform stand-ins and their programs.
#pragma once

#include <errno.h>
#include <unistd.h>

namespace kestrin {

// Closing accepts an empty handle, leaves errno alone and is never retried on EINTR: Linux frees the
// descriptor either way.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            const int saved = errno;
            (void)close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    int release() noexcept {  // hands the descriptor on
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace kestrin
