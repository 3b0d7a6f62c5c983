// The build's own store and RTC alarm for the programs that keep the alarm armed without a request: at
// boot and after each resume. Defined beside the public calls, over the same build-time paths.
#pragma once

#include <IOKit/IOReturn.h>

namespace kestrin::iokit {

// RearmPowerEventsInStore (power_event_store.h) over the build's store and alarm, at the current time.
IOReturn RearmScheduledPowerEvents() noexcept;

}  // namespace kestrin::iokit
