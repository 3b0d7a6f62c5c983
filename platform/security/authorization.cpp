// Authorization references: creating one for the calling process's real user, its external form and
// the way back, and freeing it.
//
// Invariants:
// - An authorization names the real user of the process that created it; rights and environment are
//   not evaluated. Consent for privileged work is asked by the privileged launcher, not here.
// - A form turns back into an authorization only for the user it names (errAuthorizationDenied
//   otherwise), so a form passed to another user's process confers nothing.
// - Out-parameters are written only on success. Nothing here allocates through anything that throws.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "../common/exact_io.h"
#include "authorization_record.h"

namespace {

constexpr AuthorizationFlags kCreateFlags = kAuthorizationFlagInteractionAllowed |
                                            kAuthorizationFlagExtendRights | kAuthorizationFlagPartialRights |
                                            kAuthorizationFlagPreAuthorize;
constexpr AuthorizationFlags kFreeFlags = kAuthorizationFlagDestroyRights;

bool FillRandom(uint8_t *bytes, size_t size) noexcept {
    return kestrin::TransferExactly(
               size, [&](size_t done, size_t left) { return getrandom(bytes + done, left, 0); })
        .complete();
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights *rights, const AuthorizationEnvironment *environment,
                             AuthorizationFlags flags, AuthorizationRef *authorization) noexcept {
    (void)rights;
    (void)environment;
    if ((flags & ~kCreateFlags) != 0) return errAuthorizationInvalidFlags;
    // With nowhere to put a reference the call only answers whether the rights would be granted, and
    // rights are not evaluated here.
    if (authorization == nullptr) return errAuthorizationSuccess;
    AuthorizationOpaqueRef record;
    record.user = getuid();
    if (!FillRandom(record.identifier, sizeof record.identifier)) return errAuthorizationInternal;
    return auth::NewAuthorization(record, authorization);
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) noexcept {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if ((flags & ~kFreeFlags) != 0) return errAuthorizationInvalidFlags;
    // Destroying the rights and freeing the reference are one act: an authorization holds no rights
    // beyond its record, which is wiped either way.
    auto *record = const_cast<AuthorizationOpaqueRef *>(authorization);
    explicit_bzero(record, sizeof *record);
    free(record);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm *extForm) noexcept {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if (extForm == nullptr) return errAuthorizationInvalidPointer;
    auth::EncodeExternalForm(*authorization, extForm);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm *extForm,
                                             AuthorizationRef *authorization) noexcept {
    if (extForm == nullptr || authorization == nullptr) return errAuthorizationInvalidPointer;
    AuthorizationOpaqueRef record;
    if (const OSStatus status = auth::DecodeExternalForm(*extForm, &record);
        status != errAuthorizationSuccess) {
        return status;
    }
    if (record.user != getuid()) return errAuthorizationDenied;
    return auth::NewAuthorization(record, authorization);
}
