// The one owner template of the project, and the owners made from it that need no platform header
// (C++ only, header-only). An owner holds one handle, gives it back on scope exit and hands it on with
// release(). Giving back accepts an empty handle and leaves errno alone.
//
// - Owner<Handle, Traits>: Traits names the empty value (Empty), says whether a handle is held (Holds)
//   and gives one back (Dispose). PointerHandle is the base for handles whose empty value is null.
// - MallocOwner<T>: one block from malloc, freed.
// - StreamOwner: one FILE *, closed with fclose.
// The descriptor, CoreFoundation and authorization owners are in unique_fd.h, cf_owner.h and
// authorization_owner.h.
#pragma once

#ifndef __cplusplus
#error "platform/common/owner.h is for C++ callers only"
#endif

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>

namespace kestrin {

// Traits for handles whose empty value is a null pointer.
struct PointerHandle {
    static constexpr std::nullptr_t Empty() noexcept { return nullptr; }
    template <class Pointer>
    static bool Holds(Pointer handle) noexcept {
        return handle != nullptr;
    }
};

template <class Handle, class Traits>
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
    explicit operator bool() const noexcept { return Traits::Holds(handle_); }

    // Hands the handle on; the owner is empty afterwards.
    [[nodiscard]] Handle release() noexcept {
        Handle handle = handle_;
        handle_ = Traits::Empty();
        return handle;
    }

    // Gives back what is held and takes ownership of handle.
    void reset(Handle handle = Traits::Empty()) noexcept {
        Handle old = handle_;
        handle_ = handle;
        if (!Traits::Holds(old)) return;
        const int saved = errno;
        Traits::Dispose(old);
        errno = saved;
    }

    // For calls that report through an out-parameter: empties the owner and lends its slot.
    Handle *out() noexcept {
        reset();
        return &handle_;
    }

  private:
    Handle handle_ = Traits::Empty();
};

struct FreeTraits : PointerHandle {
    static void Dispose(void *block) noexcept { free(block); }
};

template <class T = void>
class MallocOwner : public Owner<T *, FreeTraits> {
  public:
    using Owner<T *, FreeTraits>::Owner;
};

// fclose's result is not looked at: a stream that must be known written is closed by hand and checked.
struct StreamTraits : PointerHandle {
    static void Dispose(FILE *stream) noexcept { (void)fclose(stream); }
};

using StreamOwner = Owner<FILE *, StreamTraits>;

}  // namespace kestrin
