// IOPMLib's scheduled power events over the paths fixed at build time. The same source is built once
// with the system's paths (kestrin_iokit) and once with paths inside the build tree
// (kestrin_iokit_sandbox); nothing else differs.
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <unistd.h>

#include "power_event_store.h"
#include "scheduled_power_events.h"
#include "wake_alarm.h"

#if !defined(KESTRIN_EVENT_STORE_PATH) || !defined(KESTRIN_RTC_WAKEALARM_PATH)
#error "KESTRIN_EVENT_STORE_PATH and KESTRIN_RTC_WAKEALARM_PATH must be defined by the build"
#endif

namespace {

// Constant-initialised: no work before main.
constexpr kestrin::iokit::PowerEventStoreConfig kStore = {KESTRIN_EVENT_STORE_PATH,
                                                          KESTRIN_RTC_WAKEALARM_PATH,
                                                          kestrin::iokit::WriteAlarmFile,
                                                          nullptr,
                                                          kestrin::iokit::kDefaultLockDeadlineMs,
                                                          CFAbsoluteTimeGetCurrent};

}  // namespace

IOReturn IOPMSchedulePowerEvent(CFDateRef timeToWake, CFStringRef myId, CFStringRef type) noexcept {
    // The owner is the invoker: the real user, which the set-user-ID tool keeps.
    return kestrin::iokit::SchedulePowerEventInStore(kStore, timeToWake, myId, type, ::getuid(),
                                                     CFAbsoluteTimeGetCurrent());
}

IOReturn IOPMCancelScheduledPowerEvent(CFDateRef timeToWake, CFStringRef myId, CFStringRef type) noexcept {
    return kestrin::iokit::CancelPowerEventInStore(kStore, timeToWake, myId, type, ::getuid(),
                                                   CFAbsoluteTimeGetCurrent());
}

CFArrayRef IOPMCopyScheduledPowerEvents(void) noexcept {
    return kestrin::iokit::CopyPowerEventsInStore(kStore, CFAbsoluteTimeGetCurrent());
}

IOReturn kestrin::iokit::RearmScheduledPowerEvents() noexcept {
    return RearmPowerEventsInStore(kStore, CFAbsoluteTimeGetCurrent());
}

IOReturn kestrin::iokit::ReadScheduledPowerEvents(CFArrayRef *events) noexcept {
    return ReadPowerEventsInStore(kStore, CFAbsoluteTimeGetCurrent(), events);
}

int kestrin::iokit::ReadWakeAlarm(WakeAlarmReading *reading) noexcept {
    return ReadAlarmFile(kStore.alarmPath, CFAbsoluteTimeGetCurrent(), reading);
}
