// The hand-off of a client's authorization from a privileged launch to the tool it starts.
//
// The launcher's last stage runs as full root: it places the client's 32-byte external form in a
// sealed memfd named kLaunchAuthorizationName at descriptor kLaunchAuthorizationDescriptor, open
// across exec, and execs the tool with the client as its real user and root as its effective one.
// AuthorizationCopyPrivilegedReference in the tool accepts it only in a process whose effective uid is
// 0, from a memfd owned by root, and when the form names the real user. docs/authorization.md explains
// why that is safe and what the launcher must do besides.
#pragma once

#include <Security/Authorization.h>
#include <sys/types.h>

namespace auth {

inline constexpr int kLaunchAuthorizationDescriptor = 3;
inline constexpr char kLaunchAuthorizationName[] = "kestrin-launch-authorization";

}  // namespace auth

// Places the form at descriptor 3 without close-on-exec, replacing whatever was open there. Returns
// 0; errAuthorizationInvalidPointer for a null form; errAuthorizationInvalidRef for a malformed one
// (nothing is created); or the errno of the system call that failed, in which case descriptor 3 is
// as it was.
OSStatus KestrinPlaceLaunchAuthorization(const AuthorizationExternalForm *form) noexcept;

// The user that a well-formed form names, so that the launcher can compare it with the user who
// invoked it. errAuthorizationInvalidPointer or errAuthorizationInvalidRef; *user written on success.
OSStatus KestrinGetExternalFormUser(const AuthorizationExternalForm *form, uid_t *user) noexcept;
