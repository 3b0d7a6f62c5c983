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
/* This stand-in's own addition: the real user ID (a CFNumber) of whoever scheduled the event. Events
 * stored before owners were recorded are root's (0). */
#define kKestrinPowerEventOwnerKey "owner"

/* Schedules an event owned by the caller's real user; needs effective user root
 * (kIOReturnNotPrivileged). Dates count to the whole second: the date must fall in a later second than
 * now (kIOReturnBadArgument), the type must be one of the three above (kIOReturnUnsupported), the
 * identifier at most 255 UTF-16 units (kIOReturnBadArgument). Scheduling an event equal to one of the
 * same owner succeeds and keeps one; a new event beyond 1024 stored ones, or beyond 64 of one user
 * other than root, is kIOReturnNoResources.
 *
 * Schedule and cancel take a lock that only root can open and try for it for 5 seconds at most
 * (kIOReturnBusy after that, nothing changed). They run the change in a forked child that is root in
 * all three user IDs and in a session of its own, so that the invoker of a set-user-ID caller can
 * neither stop nor kill it halfway; the caller must be single-threaded at the call. A child that ends
 * without reporting gives kIOReturnIOError. docs/power-events.md has the store and the alarm. */
IOReturn IOPMSchedulePowerEvent(CFDateRef time_to_wake, CFStringRef my_id, CFStringRef type) CF_NOEXCEPT;
/* Removes the first event of equal date (same second), identifier and type that the caller's real user
 * owns (root: of any owner), with the same checks; kIOReturnNotFound when there is none. */
IOReturn IOPMCancelScheduledPowerEvent(CFDateRef time_to_wake, CFStringRef my_id, CFStringRef type) CF_NOEXCEPT;
/* Every user's future events, earliest first, as dictionaries of the keys above (owner included);
 * null when there are none or the store cannot be read. Needs no privilege and takes no lock. */
CFArrayRef IOPMCopyScheduledPowerEvents(void) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
