/* Scheduled power events. */
#ifndef KESTRIN_IOKIT_IOPMLIB_H
#define KESTRIN_IOKIT_IOPMLIB_H

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

CF_EXTERN_C_BEGIN

/* Event types. All three wake types are carried out by the RTC wake alarm. */
#define kIOPMAutoWake "wake"
#define kIOPMAutoPowerOn "poweron"
#define kIOPMAutoWakeOrPowerOn "wakepoweron"

/* Keys of the dictionaries that IOPMCopyScheduledPowerEvents returns. */
#define kIOPMPowerEventTimeKey "time"
#define kIOPMPowerEventAppNameKey "scheduledby"
#define kIOPMPowerEventTypeKey "eventtype"

/* Schedules an event; needs effective user root (kIOReturnNotPrivileged). Dates count to the whole
 * second: the date must fall in a later second than now (kIOReturnBadArgument), the type must be one of
 * the three above (kIOReturnUnsupported), the identifier at most 255 UTF-16 units
 * (kIOReturnBadArgument). Scheduling an equal event again succeeds and keeps one; a new event beyond
 * 1024 stored ones is kIOReturnNoResources. docs/power-events.md has the store and the alarm. */
IOReturn IOPMSchedulePowerEvent(CFDateRef time_to_wake, CFStringRef my_id, CFStringRef type) CF_NOEXCEPT;
/* Removes the event of equal date (same second), identifier and type, with the same checks;
 * kIOReturnNotFound when there is none. */
IOReturn IOPMCancelScheduledPowerEvent(CFDateRef time_to_wake, CFStringRef my_id, CFStringRef type) CF_NOEXCEPT;
/* The future events, earliest first, as dictionaries of the keys above; null when there are none or
 * the store cannot be read. */
CFArrayRef IOPMCopyScheduledPowerEvents(void) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
