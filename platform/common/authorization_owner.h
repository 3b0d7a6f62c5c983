// An owned AuthorizationRef, freed with kAuthorizationFlagDefaults (C++ only, header-only).
#pragma once

#include <Security/Authorization.h>

#include "owner.h"

namespace kestrin {

struct AuthorizationTraits : PointerHandle {
    static void Dispose(AuthorizationRef authorization) noexcept {
        (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    }
};

using AuthorizationOwner = Owner<AuthorizationRef, AuthorizationTraits>;

}  // namespace kestrin
