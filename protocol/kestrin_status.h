/* The tool's result codes and their translation to and from its exit status. Both the tool and its
 * clients use them: the exit status is part of the contract between them. */
#ifndef KESTRIN_STATUS_H
#define KESTRIN_STATUS_H

#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

enum {
    kKestrinResultBase = 5360,
    kKestrinBadInvocationErr = 5361, /* exit status 1 */
    kKestrinAuthDeniedErr = 5362,    /* exit status 2 */
    kKestrinUserCanceledErr = 5363,  /* exit status 3 */
    kKestrinToolFailedErr = 5364,    /* exit status 4 */
    /* The tool runs from a file that is not the installed tool and differs from it in size or
     * modification time, or no installed tool is there: it refuses to take root. Exit status 4. */
    kKestrinStaleToolCopyErr = 5372
};

int KestrinErrorToExitStatus(OSStatus error) CF_NOEXCEPT;
OSStatus KestrinExitStatusToError(int exitStatus) CF_NOEXCEPT;
OSStatus KestrinWaitStatusToError(int waitStatus) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
