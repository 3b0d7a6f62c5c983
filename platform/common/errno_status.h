// errno as an OSStatus: the one translation for the code above the stand-ins and the stand-ins that
// speak OSStatus (C++ only, header-only). IOReturn has its own mapping (IOReturnFromErrno).
//
// An error number is its own status (ENOMEM is 12, EPIPE 32, ...): the statuses of the platform are
// negative or large, so the two never meet.
#pragma once

#include <MacTypes.h>
#include <errno.h>

namespace kestrin {

// The error number of the call that just failed, or `ifUnset` when it left errno at 0.
inline OSStatus StatusFromErrno(OSStatus ifUnset) noexcept {
    const int error = errno;
    return error != 0 ? static_cast<OSStatus>(error) : ifUnset;
}

// noErr for a call that returned 0; otherwise StatusFromErrno(ifUnset).
inline OSStatus StatusFromCall(int result, OSStatus ifUnset) noexcept {
    return result == 0 ? noErr : StatusFromErrno(ifUnset);
}

}  // namespace kestrin
