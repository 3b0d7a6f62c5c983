// RAII owners for the references and buffers that a function body holds (C++ only, header-only).
//
// - CFOwner<T> owns one CoreFoundation reference and releases it on scope exit.
// - MallocOwner<T> owns one block from malloc and frees it on scope exit.
// Both accept an empty handle, leave errno alone, and hand ownership on with release().
#ifndef KESTRIN_CF_OWNER_H
#define KESTRIN_CF_OWNER_H

#ifndef __cplusplus
#error "plist/cf_owner.h is for C++ callers only"
#endif

#include <CoreFoundation/CoreFoundation.h>
#include <errno.h>
#include <stdlib.h>

namespace kestrin {

namespace detail {

// One owned pointer-like handle; Disposer::dispose gives it back.
template <class Handle, class Disposer>
class Owner {
  public:
    Owner() noexcept = default;
    explicit Owner(Handle handle) noexcept : handle_(handle) {}
    ~Owner() { reset(); }

    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    Owner(Owner &&other) noexcept : handle_(other.release()) {}
    Owner &operator=(Owner &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // Hands the handle on; the owner is empty afterwards.
    [[nodiscard]] Handle release() noexcept {
        Handle handle = handle_;
        handle_ = nullptr;
        return handle;
    }

    // Gives back what is held and takes ownership of handle.
    void reset(Handle handle = nullptr) noexcept {
        Handle old = handle_;
        handle_ = handle;
        if (old == nullptr) return;
        int saved = errno;
        Disposer::dispose(old);
        errno = saved;
    }

    // For calls that report through an out-parameter: empties the owner and lends its slot.
    Handle *out() noexcept {
        reset();
        return &handle_;
    }

  private:
    Handle handle_ = nullptr;
};

struct CFReleaser {
    static void dispose(CFTypeRef ref) noexcept { CFRelease(ref); }
};

struct Freer {
    static void dispose(void *block) noexcept { free(block); }
};

}  // namespace detail

template <class T>
class CFOwner : public detail::Owner<T, detail::CFReleaser> {
  public:
    using detail::Owner<T, detail::CFReleaser>::Owner;
};

template <class T>
CFOwner(T) -> CFOwner<T>;

template <class T = void>
class MallocOwner : public detail::Owner<T *, detail::Freer> {
  public:
    using detail::Owner<T *, detail::Freer>::Owner;
};

}  // namespace kestrin

#endif
