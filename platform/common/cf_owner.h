// Owners of CoreFoundation references and malloc'd blocks, for the code above the stand-ins (C++ only,
// header-only).
//
// - CFOwner<T> owns one CoreFoundation reference and releases it on scope exit.
// - MallocOwner<T> (owner.h) owns one block from malloc and frees it on scope exit.
// Both accept an empty handle, leave errno alone, and hand ownership on with release().
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include "owner.h"

namespace kestrin {

struct CFReleaseTraits : PointerHandle {
    static void Dispose(CFTypeRef ref) noexcept { CFRelease(ref); }
};

template <class T>
class CFOwner : public Owner<T, CFReleaseTraits> {
  public:
    using Owner<T, CFReleaseTraits>::Owner;
};

template <class T>
CFOwner(T) -> CFOwner<T>;

}  // namespace kestrin
