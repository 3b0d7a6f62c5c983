/* The requests of the tool's power-event commands: the keys a request dictionary may hold, the three
 * command names and the defaults the command procedure uses. A request may hold other keys; the
 * procedure ignores them. docs/power-events.md has each key's type, default and errors. */
#ifndef KESTRIN_POWER_REQUEST_H
#define KESTRIN_POWER_REQUEST_H

#include <CoreFoundation/CoreFoundation.h>

/* Keys. "CommandName" (a string) names the command; the three others are read by schedule and cancel:
 * "PowerEventDate" (a date, required), "PowerEventIdentifier" and "PowerEventType" (strings). */
#define kKestrinCommandNameKey CFSTR("CommandName")
#define kKestrinPowerEventDateKey CFSTR("PowerEventDate")
#define kKestrinPowerEventIdentifierKey CFSTR("PowerEventIdentifier")
#define kKestrinPowerEventTypeKey CFSTR("PowerEventType")

/* Commands, compared exactly (case-sensitive). Any other name, or none, is paramErr. */
#define kKestrinSchedulePowerEventCommand CFSTR("SchedulePowerEvent")
#define kKestrinCancelScheduledPowerEventCommand CFSTR("CancelScheduledPowerEvent")
#define kKestrinInstallCommand CFSTR("Install") /* does nothing and answers 0 */

/* What schedule and cancel use when the identifier or the type is missing or is not a string. */
#define kKestrinPowerEventIdentifierDefault CFSTR("com.marlowfen.Brindlemoss")
#define kKestrinPowerEventTypeDefault CFSTR("wake")

#endif
