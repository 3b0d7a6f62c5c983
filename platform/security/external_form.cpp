// The 32-byte external form of an authorization: a versioned record with a fixed byte order.
//
//   bytes  0-7   magic "KestAuth"
//   byte   8     version, 1
//   bytes  9-11  reserved, zero
//   bytes 12-15  the creating user's uid, little-endian
//   bytes 16-31  the authorization's random identifier
#include <stdlib.h>
#include <string.h>

#include "authorization_record.h"

namespace auth {
namespace {

constexpr uint8_t kMagic[8] = {'K', 'e', 's', 't', 'A', 'u', 't', 'h'};
constexpr uint8_t kVersion = 1;
constexpr size_t kVersionOffset = 8;
constexpr size_t kReservedOffset = 9;
constexpr size_t kUserOffset = 12;
constexpr size_t kIdentifierOffset = 16;
static_assert(kIdentifierOffset + sizeof(AuthorizationOpaqueRef::identifier) ==
              kAuthorizationExternalFormLength);
static_assert(sizeof(uid_t) == 4, "the form holds a 32-bit user id");

// (uid_t)-1 is the "no change" value of the id calls, never a user.
constexpr uid_t kNoUser = static_cast<uid_t>(-1);

}  // namespace

OSStatus DecodeExternalForm(const AuthorizationExternalForm &form, AuthorizationOpaqueRef *record) noexcept {
    const auto *bytes = reinterpret_cast<const uint8_t *>(form.bytes);
    if (memcmp(bytes, kMagic, sizeof kMagic) != 0) return errAuthorizationInvalidRef;
    if (bytes[kVersionOffset] != kVersion) return errAuthorizationInvalidRef;
    for (size_t i = kReservedOffset; i < kUserOffset; ++i) {
        if (bytes[i] != 0) return errAuthorizationInvalidRef;
    }
    uid_t user = 0;
    for (size_t i = 0; i < 4; ++i) user |= static_cast<uid_t>(bytes[kUserOffset + i]) << (8 * i);
    if (user == kNoUser) return errAuthorizationInvalidRef;
    record->user = user;
    memcpy(record->identifier, bytes + kIdentifierOffset, sizeof record->identifier);
    return errAuthorizationSuccess;
}

void EncodeExternalForm(const AuthorizationOpaqueRef &record, AuthorizationExternalForm *form) noexcept {
    auto *bytes = reinterpret_cast<uint8_t *>(form->bytes);
    memcpy(bytes, kMagic, sizeof kMagic);
    bytes[kVersionOffset] = kVersion;
    memset(bytes + kReservedOffset, 0, kUserOffset - kReservedOffset);
    for (size_t i = 0; i < 4; ++i) bytes[kUserOffset + i] = static_cast<uint8_t>(record.user >> (8 * i));
    memcpy(bytes + kIdentifierOffset, record.identifier, sizeof record.identifier);
}

OSStatus NewAuthorization(const AuthorizationOpaqueRef &record, AuthorizationRef *authorization) noexcept {
    auto *copy = static_cast<AuthorizationOpaqueRef *>(malloc(sizeof(AuthorizationOpaqueRef)));
    if (copy == nullptr) return errAuthorizationInternal;
    *copy = record;
    *authorization = copy;
    return errAuthorizationSuccess;
}

}  // namespace auth
