/* Authorization Services: references to an authorization, their 32-byte external form, and the
 * privileged launch of a tool. */
#ifndef KESTRIN_SECURITY_AUTHORIZATION_H
#define KESTRIN_SECURITY_AUTHORIZATION_H

#include <MacTypes.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#define AUTH_NOEXCEPT noexcept
#else
#define AUTH_NOEXCEPT
#endif

enum {
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidTag = -60003,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
    errAuthorizationExternalizeNotAllowed = -60009,
    errAuthorizationInternalizeNotAllowed = -60010,
    errAuthorizationInvalidFlags = -60011,
    errAuthorizationToolExecuteFailure = -60031,
    errAuthorizationToolEnvironmentError = -60032,
    errAuthorizationBadAddress = -60033
};

typedef UInt32 AuthorizationFlags;
enum {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = (1 << 0),
    kAuthorizationFlagExtendRights = (1 << 1),
    kAuthorizationFlagPartialRights = (1 << 2),
    kAuthorizationFlagDestroyRights = (1 << 3),
    kAuthorizationFlagPreAuthorize = (1 << 4)
};

typedef const struct AuthorizationOpaqueRef *AuthorizationRef;

typedef struct {
    const char *name;
    size_t valueLength;
    void *value;
    UInt32 flags;
} AuthorizationItem;

typedef struct {
    UInt32 count;
    AuthorizationItem *items;
} AuthorizationItemSet;
typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

enum { kAuthorizationExternalFormLength = 32 };
typedef struct {
    char bytes[kAuthorizationExternalFormLength];
} AuthorizationExternalForm;

/* An authorization made for the calling process's real user. */
OSStatus AuthorizationCreate(const AuthorizationRights *rights, const AuthorizationEnvironment *environment,
                             AuthorizationFlags flags, AuthorizationRef *authorization) AUTH_NOEXCEPT;
/* kAuthorizationFlagDestroyRights is accepted; an authorization holds no rights beyond its record. */
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) AUTH_NOEXCEPT;
OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm *extForm) AUTH_NOEXCEPT;
/* errAuthorizationInvalidRef for a malformed form; errAuthorizationDenied for a form that names
 * another user than the caller's real user. */
OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm *extForm,
                                             AuthorizationRef *authorization) AUTH_NOEXCEPT;
/* The authorization that a privileged launch handed to this process. Outside such a launch it fails
 * (errAuthorizationInvalidRef) and stores null: only a null pointer leaves *authorization alone. */
OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef *authorization,
                                              AuthorizationFlags flags) AUTH_NOEXCEPT;
/* Runs pathToTool as root with the given null-terminated arguments (null for none), as a child of the
 * caller, once the privileged launcher has obtained an administrator's consent. The tool's standard
 * input and output are one UNIX stream socket; *communicationsPipe receives an unbuffered stream on
 * the other end (close-on-exec), or, for a null communicationsPipe, that end is closed. The tool finds
 * the authorization with AuthorizationCopyPrivilegedReference. Returns 0 once the tool is about to
 * start; errAuthorizationDenied or errAuthorizationCanceled when consent was refused or dismissed, and
 * errAuthorizationToolExecuteFailure when the launch failed otherwise, each with nothing left running
 * and *communicationsPipe untouched. The caller's effective uid must be the authorization's user, and
 * pathToTool absolute. docs/privileged-launch.md. */
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char *pathToTool,
                                            AuthorizationFlags options, char *const *arguments,
                                            FILE **communicationsPipe) AUTH_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
