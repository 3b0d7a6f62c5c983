// Switches of the effective user ID. Not header-only: tests of the callers link doubles in their place.
#include "privileges.h"

#include <errno.h>
#include <unistd.h>

#include "errno_status.h"

namespace {

// Every failure of these calls sets errno; EPERM stands in should one not.
OSStatus SwitchStatus(int callResult) noexcept { return kestrin::StatusFromCall(callResult, EPERM); }

}  // namespace

OSStatus KestrinDropPrivilegesForGood(void) noexcept { return SwitchStatus(::setuid(::getuid())); }

OSStatus KestrinLowerToRealUser(void) noexcept { return SwitchStatus(::seteuid(::getuid())); }

OSStatus KestrinRaiseToRoot(void) noexcept { return SwitchStatus(::seteuid(0)); }
