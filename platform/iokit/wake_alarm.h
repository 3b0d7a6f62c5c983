// The build's own store and RTC alarm for the programs that keep the alarm armed without a request (at
// boot and after each resume), and for those that show it. Defined beside the public calls, over the same
// build-time paths.
#pragma once

#include <IOKit/IOReturn.h>

#include "power_event_store.h"

namespace kestrin::iokit {

// RearmPowerEventsInStore (power_event_store.h) over the build's store and alarm, at the current time.
IOReturn RearmScheduledPowerEvents() noexcept;

// ReadAlarmFile (power_event_store.h) over the build's alarm, at the current time: what the alarm is
// set to, for anyone to see. Returns 0 or an errno value.
int ReadWakeAlarm(WakeAlarmReading *reading) noexcept;

}  // namespace kestrin::iokit
