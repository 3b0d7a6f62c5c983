/* Switches of the effective user ID, for a set-user-ID program that runs as its invoker and keeps root
 * as the saved set-user-ID, so that it can take root back for the one call that needs it. Each returns
 * noErr or the failed call's error number. */
#ifndef KESTRIN_PRIVILEGES_H
#define KESTRIN_PRIVILEGES_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

/* setuid(getuid()): real, effective and saved user ID all the real user's; root cannot come back. */
OSStatus KestrinDropPrivilegesForGood(void) CF_NOEXCEPT;
/* seteuid(getuid()): the effective user ID becomes the real user's; the saved one stays. */
OSStatus KestrinLowerToRealUser(void) CF_NOEXCEPT;
/* seteuid(0): works while root is the real or saved user ID. */
OSStatus KestrinRaiseToRoot(void) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
