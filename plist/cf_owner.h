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
#include <stdlib.h>

namespace kestrin {

template <class T>
class CFOwner {
  public:
    CFOwner() noexcept = default;
    explicit CFOwner(T ref) noexcept : ref_(ref) {}
    ~CFOwner() { reset(); }

    CFOwner(const CFOwner &) = delete;
    CFOwner &operator=(const CFOwner &) = delete;
    CFOwner(CFOwner &&other) noexcept : ref_(other.release()) {}
    CFOwner &operator=(CFOwner &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    T get() const noexcept { return ref_; }
    explicit operator bool() const noexcept { return ref_ != nullptr; }

    // Hands the reference on; the owner is empty afterwards.
    [[nodiscard]] T release() noexcept {
        T ref = ref_;
        ref_ = nullptr;
        return ref;
    }

    // Releases what is held and takes ownership of ref.
    void reset(T ref = nullptr) noexcept {
        T old = ref_;
        ref_ = ref;
        if (old != nullptr) CFRelease(old);
    }

    // For create calls that report through an out-parameter: empties the owner and lends its slot.
    T *out() noexcept {
        reset();
        return &ref_;
    }

  private:
    T ref_ = nullptr;
};

template <class T>
CFOwner(T) -> CFOwner<T>;

template <class T = void>
class MallocOwner {
  public:
    MallocOwner() noexcept = default;
    explicit MallocOwner(T *block) noexcept : block_(block) {}
    ~MallocOwner() { free(block_); }

    MallocOwner(const MallocOwner &) = delete;
    MallocOwner &operator=(const MallocOwner &) = delete;
    MallocOwner(MallocOwner &&other) noexcept : block_(other.release()) {}
    MallocOwner &operator=(MallocOwner &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    T *get() const noexcept { return block_; }
    explicit operator bool() const noexcept { return block_ != nullptr; }

    [[nodiscard]] T *release() noexcept {
        T *block = block_;
        block_ = nullptr;
        return block;
    }

    void reset(T *block = nullptr) noexcept {
        T *old = block_;
        block_ = block;
        free(old);
    }

  private:
    T *block_ = nullptr;
};

}  // namespace kestrin

#endif
