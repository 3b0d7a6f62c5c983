// The record behind an AuthorizationRef and its 32-byte external form (docs/authorization.md).
#pragma once

#include <Security/Authorization.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// An authorization is an identity record: who created it, and a random tag that tells two
// authorizations of one user apart. It carries no rights and no secret.
struct AuthorizationOpaqueRef {
    uid_t user;
    uint8_t identifier[16];
};

namespace auth {

// Checks the form's layout: magic, version, zero reserved bytes, a user id that can name a user. It
// does not ask who the caller is. errAuthorizationInvalidRef when the layout is wrong.
OSStatus DecodeExternalForm(const AuthorizationExternalForm &form, AuthorizationOpaqueRef *record) noexcept;
void EncodeExternalForm(const AuthorizationOpaqueRef &record, AuthorizationExternalForm *form) noexcept;

// Stores a heap copy of the record in *authorization; errAuthorizationInternal, with *authorization
// untouched, when memory runs out.
OSStatus NewAuthorization(const AuthorizationOpaqueRef &record, AuthorizationRef *authorization) noexcept;

}  // namespace auth
