/*
 * Turns status numbers from several interfaces into readable text for test messages, and
 * recognises the codes that can mean memory ran out. StatusName looks in a table of known
 * constants first, then among the system's errno names, and falls back to the bare number. The
 * number itself is written in hexadecimal for IOReturn codes and in decimal for the rest.
 */
#include "status_names.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/MacErrors.h>
#include <IOKit/IOReturn.h>
#include <Security/Authorization.h>
#include <errno.h>
#include <string.h>

#include <kestrin/kestrin.h>

#include <cstdio>

#include "client/kestrin_tool_copy.h"
#include "plist/pl_utilities.h"
#include "protocol/kestrin_status.h"

namespace kestrin_test {
namespace {

// Entries are searched in order, so when two constants share a value the earlier one gives the
// name.
struct Named {
    int32_t status;
    const char *name;
};

// The # operator takes the argument as written, before macro expansion, so a constant that is
// itself a macro keeps its name. The cast is needed because braces refuse to narrow an unsigned
// constant too large for int32_t.
#define KESTRIN_NAMED(code) \
    { static_cast<int32_t>(code), #code }

// 0 is noErr, kIOReturnSuccess and errAuthorizationSuccess alike; it is listed once.
constexpr Named kNames[] = {
    KESTRIN_NAMED(noErr),
    // OSErr codes
    KESTRIN_NAMED(paramErr),
    KESTRIN_NAMED(memFullErr),
    KESTRIN_NAMED(dupFNErr),
    KESTRIN_NAMED(fnfErr),
    KESTRIN_NAMED(dirNFErr),
    KESTRIN_NAMED(permErr),
    KESTRIN_NAMED(ioErr),
    KESTRIN_NAMED(nsvErr),
    KESTRIN_NAMED(dskFulErr),
    KESTRIN_NAMED(bdNamErr),
    KESTRIN_NAMED(tmfoErr),
    KESTRIN_NAMED(vLckdErr),
    KESTRIN_NAMED(fBsyErr),
    KESTRIN_NAMED(afpAccessDenied),
    KESTRIN_NAMED(buffersTooSmall),
    KESTRIN_NAMED(notAFileErr),
    KESTRIN_NAMED(errFSNotAFolder),
    KESTRIN_NAMED(coreFoundationUnknownErr),
    // CFURL resource errors
    KESTRIN_NAMED(kCFURLUnknownError),
    KESTRIN_NAMED(kCFURLUnknownSchemeError),
    KESTRIN_NAMED(kCFURLResourceNotFoundError),
    KESTRIN_NAMED(kCFURLResourceAccessViolationError),
    KESTRIN_NAMED(kCFURLRemoteHostUnavailableError),
    KESTRIN_NAMED(kCFURLImproperArgumentsError),
    KESTRIN_NAMED(kCFURLUnknownPropertyKeyError),
    KESTRIN_NAMED(kCFURLPropertyKeyUnavailableError),
    KESTRIN_NAMED(kCFURLTimeoutError),
    // Kestrin's codes
    KESTRIN_NAMED(kKestrinResultBase),
    KESTRIN_NAMED(kKestrinBadInvocationErr),
    KESTRIN_NAMED(kKestrinAuthDeniedErr),
    KESTRIN_NAMED(kKestrinUserCanceledErr),
    KESTRIN_NAMED(kKestrinToolFailedErr),
    KESTRIN_NAMED(kKestrinStaleToolCopyErr),
    KESTRIN_NAMED(kKestrinUnsafeFolderErr),
    KESTRIN_NAMED(kKestrinStatusToolNotFound),
    KESTRIN_NAMED(kPLKeyNotFoundErr),
    KESTRIN_NAMED(kPLWrongTypeErr),
    // Authorization Services
    KESTRIN_NAMED(errAuthorizationInvalidSet),
    KESTRIN_NAMED(errAuthorizationInvalidRef),
    KESTRIN_NAMED(errAuthorizationInvalidTag),
    KESTRIN_NAMED(errAuthorizationInvalidPointer),
    KESTRIN_NAMED(errAuthorizationDenied),
    KESTRIN_NAMED(errAuthorizationCanceled),
    KESTRIN_NAMED(errAuthorizationInteractionNotAllowed),
    KESTRIN_NAMED(errAuthorizationInternal),
    KESTRIN_NAMED(errAuthorizationExternalizeNotAllowed),
    KESTRIN_NAMED(errAuthorizationInternalizeNotAllowed),
    KESTRIN_NAMED(errAuthorizationInvalidFlags),
    KESTRIN_NAMED(errAuthorizationToolExecuteFailure),
    KESTRIN_NAMED(errAuthorizationToolEnvironmentError),
    KESTRIN_NAMED(errAuthorizationBadAddress),
    // IOReturn
    KESTRIN_NAMED(kIOReturnError),
    KESTRIN_NAMED(kIOReturnNoMemory),
    KESTRIN_NAMED(kIOReturnNoResources),
    KESTRIN_NAMED(kIOReturnNotPrivileged),
    KESTRIN_NAMED(kIOReturnBadArgument),
    KESTRIN_NAMED(kIOReturnUnsupported),
    KESTRIN_NAMED(kIOReturnIOError),
    KESTRIN_NAMED(kIOReturnBusy),
    KESTRIN_NAMED(kIOReturnNotPermitted),
    KESTRIN_NAMED(kIOReturnNotFound),
};

#undef KESTRIN_NAMED

// IOReturn codes are 0xE00002xx: as a signed number they are large and negative.
bool LooksLikeIOReturn(int32_t status) {
    // Ignores the low 12 bits: 0xE00002C2, which is -536870206 when signed, masks to 0xE0000000
    // and matches.
    return (static_cast<uint32_t>(status) & 0xFFFFF000u) == 0xE0000000u;
}

std::string Number(int32_t status) {
    if (!LooksLikeIOReturn(status)) return std::to_string(status);
    // Room enough for "0x", eight digits and the terminator.
    char hex[16];
    (void)std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(status));
    return hex;
}

}  // namespace

// The name comes with the number in parentheses, so EPERM reads "EPERM (1)" as long as no table
// entry has the value 1.
std::string StatusName(int32_t status) {
    for (const Named &named : kNames) {
        if (named.status == status) return std::string(named.name) + " (" + Number(status) + ")";
    }
    // Only small positive values are tried as errno numbers. One the C library has no name for
    // gives null and falls through to the bare number.
    if (status > 0 && status < 4096) {
        const char *name = strerrorname_np(status);
        if (name != nullptr) return std::string(name) + " (" + Number(status) + ")";
    }
    return Number(status);
}

// Besides ENOMEM this accepts two general failure codes, so true means that memory may have run
// out, not that it certainly did.
bool IsOutOfMemoryStatus(int32_t status) {
    return status == ENOMEM || status == coreFoundationUnknownErr || status == errAuthorizationInternal;
}

}  // namespace kestrin_test
