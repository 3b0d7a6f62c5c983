// What the module's files share and nobody else calls: the path preparation that the set and remove
// routines run, the overlay's per-entry function, and scratch lists (C++ only).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>

#include "platform/common/owner.h"

CF_EXTERN_C_BEGIN

/* Replaces every dictionary below the root on the path's first count - 1 keys by a mutable copy in its
 * parent, even one that is already mutable, and stores the innermost (borrowed; the root itself when
 * count is 1). kPLKeyNotFoundErr, kPLWrongTypeErr, coreFoundationUnknownErr; out untouched. The
 * replacements made above a failing level stay in place. */
OSStatus PLDictionaryPrepareNestedPath(CFMutableDictionaryRef root, const CFTypeRef *keys, CFIndex count,
                                       CFMutableDictionaryRef *innermost) CF_NOEXCEPT;
/* Sets key to value in the destination dictionary given as context. */
void PLOverlayApplier(const void *key, const void *value, void *context) CF_NOEXCEPT;

CF_EXTERN_C_END

namespace kestrin::pl {

// count pointers from malloc for the length of one call; count 0 needs no block. ok() is false when
// the block could not be had.
class ScratchList {
  public:
    explicit ScratchList(CFIndex count) noexcept {
        if (count > 0 && static_cast<size_t>(count) <= SIZE_MAX / sizeof(const void *)) {
            block_.reset(
                static_cast<const void **>(std::malloc(static_cast<size_t>(count) * sizeof(const void *))));
        }
        ok_ = count == 0 || block_;
    }
    bool ok() const noexcept { return ok_; }
    const void **data() const noexcept { return block_.get(); }
    const void *operator[](CFIndex i) const noexcept { return block_.get()[i]; }

  private:
    kestrin::MallocOwner<const void *> block_;
    bool ok_ = false;
};

inline bool IsDictionary(CFTypeRef object) noexcept {
    return object != nullptr && CFGetTypeID(object) == CFDictionaryGetTypeID();
}
inline bool IsArray(CFTypeRef object) noexcept {
    return object != nullptr && CFGetTypeID(object) == CFArrayGetTypeID();
}

}  // namespace kestrin::pl
