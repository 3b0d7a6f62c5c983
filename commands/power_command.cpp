// The tool's command procedure: schedules or cancels one timed power event, or answers "Install".
//
// Invariants:
// - The effective uid is root only around the one power-management call, and only once a date is
//   known to be there: a request that fails its checks changes nothing.
// - The request is borrowed and the response is never read or written.
// - The identifier and type go to the power-management call exactly as the client sent them; only a
//   missing value or one that is not a string is replaced by the default.
#include "commands/power_command.h"

#include <CoreServices/MacErrors.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include "platform/common/privileges.h"
#include "protocol/kestrin_power_request.h"

namespace {

// The value under key when it is of the wanted type; null when absent or of another type.
CFTypeRef GetValueOfType(CFDictionaryRef dictionary, CFStringRef key, CFTypeID type) noexcept {
    const CFTypeRef value = CFDictionaryGetValue(dictionary, key);
    return value != nullptr && CFGetTypeID(value) == type ? value : nullptr;
}

CFStringRef GetStringOr(CFDictionaryRef request, CFStringRef key, CFStringRef fallback) noexcept {
    const CFTypeRef value = GetValueOfType(request, key, CFStringGetTypeID());
    return value != nullptr ? static_cast<CFStringRef>(value) : fallback;
}

OSStatus RunPowerEventCall(bool schedule, CFDictionaryRef request) noexcept {
    const auto date =
        static_cast<CFDateRef>(GetValueOfType(request, kKestrinPowerEventDateKey, CFDateGetTypeID()));
    const CFStringRef identifier =
        GetStringOr(request, kKestrinPowerEventIdentifierKey, kKestrinPowerEventIdentifierDefault);
    const CFStringRef type = GetStringOr(request, kKestrinPowerEventTypeKey, kKestrinPowerEventTypeDefault);
    if (date == nullptr) return paramErr;

    // Never raised, so nothing to lower.
    if (const OSStatus raised = KestrinRaiseToRoot(); raised != noErr) return raised;
    const IOReturn result = schedule ? IOPMSchedulePowerEvent(date, identifier, type)
                                     : IOPMCancelScheduledPowerEvent(date, identifier, type);
    // The request cycle lowers once more after the procedure returns.
    (void)KestrinLowerToRealUser();
    return static_cast<OSStatus>(result);
}

}  // namespace

OSStatus HandlePowerCommand(AuthorizationRef authorization, CFDictionaryRef request,
                            CFDictionaryRef *response) noexcept {
    // The serving routine made the authorization from the client's form; no command looks inside it.
    (void)authorization;
    (void)response;
    const CFTypeRef command = GetValueOfType(request, kKestrinCommandNameKey, CFStringGetTypeID());
    if (command == nullptr) return paramErr;
    const bool schedule = CFEqual(command, kKestrinSchedulePowerEventCommand);
    if (schedule || CFEqual(command, kKestrinCancelScheduledPowerEventCommand))
        return RunPowerEventCall(schedule, request);
    if (CFEqual(command, kKestrinInstallCommand)) return noErr;
    return paramErr;
}
