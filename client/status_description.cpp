// KestrinStatusDescription: every status the application interface can return, in a few words.
// Statuses of different kinds share one 32-bit space without overlapping: errno values are small and
// positive, Kestrin's own codes lie from 5360 to 5401, platform statuses are negative, IOReturn codes
// are 0xE00002xx (negative as 32-bit values).
#include <CoreServices/MacErrors.h>
#include <IOKit/IOReturn.h>
#include <Security/Authorization.h>
#include <string.h>

#include <kestrin/kestrin.h>

#include "plist/pl_utilities.h"
#include "protocol/kestrin_status.h"

namespace {

struct Description {
    KestrinStatus status;
    const char *text;
};

constexpr Description kDescriptions[] = {
    {kKestrinStatusOK, "success"},
    // The call's own checks, and the exchange with the helper.
    {paramErr, "invalid parameter: a NULL pointer, or a string that is not UTF-8"},
    {memFullErr, "out of memory, or a message to or from the helper is too large"},
    {coreFoundationUnknownErr, "internal error: a value could not be made or converted"},
    {kPLKeyNotFoundErr, "the helper's answer lacks an expected entry"},
    {kPLWrongTypeErr, "the helper's answer is malformed"},
    {kKestrinStatusToolNotFound, "the Kestrin helper (kestrin-tool) is not installed"},
    {kKestrinStatusUnsafeFolder,
     "the folder for the helper's copy cannot hold a set-user-ID program (mounted nosuid, or without "
     "Unix owners)"},
    // Finding or placing the helper's copy: the File Manager's codes.
    {fnfErr, "file not found"},
    {dirNFErr, "folder not found, or a part of the path is not a folder"},
    {dupFNErr, "an item of that name already exists"},
    {afpAccessDenied, "access to a file or folder was denied"},
    {permErr, "the file operation is not permitted"},
    {vLckdErr, "the volume is read-only"},
    {dskFulErr, "the disk is full"},
    {bdNamErr, "a file name or path is too long or not valid"},
    {ioErr, "input/output error"},
    {fBsyErr, "a file is busy, or a folder is not empty"},
    {tmfoErr, "too many files are open"},
    {notAFileErr, "a folder stands where a file was expected"},
    {nsvErr, "no such folder domain: the user may have no home folder"},
    // The helper's exit status.
    {kKestrinBadInvocationErr, "the helper refused its command line"},
    {kKestrinAuthDeniedErr,
     "an administrator did not consent to the helper's first run as root, or the helper refused the "
     "authorization"},
    {kKestrinUserCanceledErr,
     "the request for an administrator's consent to the helper's first run was "
     "dismissed"},
    {kKestrinToolFailedErr, "the helper could not be run, or failed"},
    // The helper's own result when it exits with 4; a client reads kKestrinToolFailedErr.
    {kKestrinStaleToolCopyErr,
     "the helper copy is not the installed helper's version, and refuses to run as root"},
    // Authorization Services.
    {errAuthorizationInvalidSet, "authorization: invalid set of rights"},
    {errAuthorizationInvalidRef, "authorization: invalid authorization"},
    {errAuthorizationInvalidTag, "authorization: invalid tag"},
    {errAuthorizationInvalidPointer, "authorization: invalid pointer"},
    {errAuthorizationDenied, "authorization: denied"},
    {errAuthorizationCanceled, "authorization: the request was cancelled"},
    {errAuthorizationInteractionNotAllowed, "authorization: asking the user is not allowed"},
    {errAuthorizationInternal, "authorization: internal error"},
    {errAuthorizationExternalizeNotAllowed, "authorization: it may not be passed on"},
    {errAuthorizationInternalizeNotAllowed, "authorization: it may not be taken over"},
    {errAuthorizationInvalidFlags, "authorization: invalid flags"},
    {errAuthorizationToolExecuteFailure, "the privileged launcher could not be run"},
    {errAuthorizationToolEnvironmentError, "authorization: the helper's environment is not valid"},
    {errAuthorizationBadAddress, "authorization: bad address"},
    // Power management.
    {kIOReturnError, "power management: general error"},
    {kIOReturnNoMemory, "power management: out of memory"},
    {kIOReturnNoResources, "too many wake-ups are scheduled (64 per user, 1024 in all)"},
    {kIOReturnNotPrivileged, "the helper is not running as root"},
    {kIOReturnBadArgument,
     "the time is not in the future (or after the year 9999), or the identifier is longer than 255 "
     "characters or holds a control character"},
    {kIOReturnUnsupported, "unknown wake-up type (use wake, poweron or wakepoweron)"},
    {kIOReturnIOError, "the wake-up store could not be read or written, or the RTC alarm could not be set"},
    {kIOReturnBusy, "the wake-up store is busy; try again"},
    {kIOReturnNotPermitted, "the wake-up store's folder or file is not safe to use"},
    {kIOReturnNotFound, "no such wake-up of yours is scheduled"},
};

// errno values: glibc's English descriptions, which no locale translates.
constexpr KestrinStatus kLargestErrno = 4095;

}  // namespace

const char *KestrinStatusDescription(KestrinStatus status) noexcept {
    for (const Description &description : kDescriptions) {
        if (description.status == status) return description.text;
    }
    if (status > 0 && status <= kLargestErrno) {
        if (const char *text = ::strerrordesc_np(status); text != nullptr) return text;
    }
    return "unknown status";
}
