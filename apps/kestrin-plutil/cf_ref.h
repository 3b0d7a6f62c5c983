// Owner of one CoreFoundation reference: released when the owner goes out of scope.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

template <class Ref>
class CFRef {
  public:
    CFRef() noexcept = default;
    explicit CFRef(Ref ref) noexcept : ref_(ref) {}
    CFRef(const CFRef &) = delete;
    CFRef &operator=(const CFRef &) = delete;
    ~CFRef() {
        if (ref_ != nullptr) CFRelease(ref_);
    }
    Ref get() const noexcept { return ref_; }
    Ref *out() noexcept { return &ref_; }  // for calls that create through an out-parameter
    void reset(Ref ref = nullptr) noexcept {
        if (ref_ != nullptr) CFRelease(ref_);
        ref_ = ref;
    }
    Ref release() noexcept {  // hands the reference on
        Ref ref = ref_;
        ref_ = nullptr;
        return ref;
    }
    explicit operator bool() const noexcept { return ref_ != nullptr; }

  private:
    Ref ref_ = nullptr;
};
