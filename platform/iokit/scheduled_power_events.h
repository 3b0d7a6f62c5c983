// The build's own store, read with a status: what IOPMCopyScheduledPowerEvents gives, for callers that
// must tell "no event" from "the store cannot be read" (the application interface's list). Defined
// beside the public calls, over the same build-time paths.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

namespace kestrin::iokit {

// ReadPowerEventsInStore (power_event_store.h) over the build's store at the current time.
IOReturn ReadScheduledPowerEvents(CFArrayRef *events) noexcept;

}  // namespace kestrin::iokit
