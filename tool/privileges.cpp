// Switches of the effective user ID. The tool runs as its invoker; root stays the saved set-user-ID so
// that a command can take it back for the one call that needs it.
#include <errno.h>
#include <unistd.h>

#include "tool/kestrin_tool.h"

namespace {

OSStatus statusOf(int callResult) noexcept { return callResult == 0 ? noErr : static_cast<OSStatus>(errno); }

}  // namespace

OSStatus KestrinDropPrivilegesForGood(void) noexcept { return statusOf(::setuid(::getuid())); }

OSStatus KestrinLowerToRealUser(void) noexcept { return statusOf(::seteuid(::getuid())); }

OSStatus KestrinRaiseToRoot(void) noexcept { return statusOf(::seteuid(0)); }
