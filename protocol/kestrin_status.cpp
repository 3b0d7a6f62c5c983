// The exit status is the one channel a tool that failed before answering has to its client, so both
// directions of the translation live here, beside the protocol both sides share.
#include "protocol/kestrin_status.h"

#include <Security/Authorization.h>

int KestrinErrorToExitStatus(OSStatus error) noexcept {
    if (error == noErr) return 0;
    if (error > kKestrinResultBase && error <= kKestrinToolFailedErr)
        return static_cast<int>(error - kKestrinResultBase);
    if (error == errAuthorizationDenied) return kKestrinAuthDeniedErr - kKestrinResultBase;
    if (error == errAuthorizationCanceled) return kKestrinUserCanceledErr - kKestrinResultBase;
    return kKestrinToolFailedErr - kKestrinResultBase;
}

OSStatus KestrinExitStatusToError(int exitStatus) noexcept {
    if (exitStatus == 0) return noErr;
    if (exitStatus >= 1 && exitStatus <= kKestrinToolFailedErr - kKestrinResultBase) {
        return kKestrinResultBase + exitStatus;
    }
    return kKestrinToolFailedErr;
}

OSStatus KestrinWaitStatusToError(int waitStatus) noexcept {
    // Low seven bits nonzero: ended by a signal or stopped, never a status the tool chose.
    unsigned int status = static_cast<unsigned int>(waitStatus);
    if ((status & 0x7fu) != 0) return kKestrinToolFailedErr;
    unsigned int exitCode = status >> 8;
    // Anything outside one byte is no exit code at all.
    if (exitCode > 255) return kKestrinToolFailedErr;
    return KestrinExitStatusToError(static_cast<int>(exitCode));
}
