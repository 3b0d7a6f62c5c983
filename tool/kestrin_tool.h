/* The privileged tool's core: serving one request, the request cycle and the reset of inherited
 * process state. The effective-user switches are in platform/common/privileges.h, included here. */
#ifndef KESTRIN_TOOL_H
#define KESTRIN_TOOL_H

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Authorization.h>

#include "platform/common/privileges.h"
#include "protocol/kestrin_status.h"

CF_EXTERN_C_BEGIN

/* Executes one command: borrows the authorization and the request; may store a response it created
 * (ownership passes to the caller). Returns the command's own status. */
typedef OSStatus (*KestrinCommandProc)(AuthorizationRef authorization, CFDictionaryRef request,
                                       CFDictionaryRef *response);

AuthorizationRef KestrinFetchLaunchAuthorization(void) CF_NOEXCEPT;
OSStatus KestrinIgnoreSigPipe(void) CF_NOEXCEPT;
/* Serves the one request of this process; owns launchAuth from the call on. With no argument it serves
 * the request itself when root at entry (request mode), else relays it through a privileged instance of
 * itself (relay mode); "--self-repair" repairs the executable and serves (self-repair mode). */
OSStatus KestrinServeTool(int fdIn, int fdOut, AuthorizationRef launchAuth, KestrinCommandProc commandProc,
                          int argc, char **argv) CF_NOEXCEPT;
OSStatus KestrinRunOneRequest(int fdIn, int fdOut, AuthorizationRef authorization,
                              KestrinCommandProc commandProc) CF_NOEXCEPT;
/* KestrinLocateOwnExecutable's result when the size of the executable's path cannot be learned. */
enum { kKestrinExecutablePathUnknownErr = -1 };
/* A new NUL-terminated path of the running executable; the caller frees it with free(). *path is
 * written only on success; ENOMEM when the path's buffer cannot be had. */
OSStatus KestrinLocateOwnExecutable(char **path) CF_NOEXCEPT;

/* Keep-mask bits of KestrinScrubInheritedState: a set bit keeps that piece of inherited state. */
enum {
    kKestrinKeepArgv0 = 0x001,
    kKestrinKeepEnvironment = 0x002,
    kKestrinKeepStandardDescriptors = 0x004,
    kKestrinKeepOtherDescriptors = 0x008,
    kKestrinKeepSignals = 0x010,
    kKestrinKeepUmask = 0x020,
    kKestrinKeepPriority = 0x040,
    kKestrinKeepResourceLimits = 0x080,
    kKestrinKeepWorkingDirectory = 0x100,
    kKestrinKeepTimers = 0x200
};
OSStatus KestrinScrubInheritedState(UInt32 keepMask, char **argv) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
