// The application interface's view of the RTC alarm: read through the IOKit stand-in's reader, over the
// alarm of the variant linked (the system's or the sandbox's).
#include <kestrin/kestrin.h>

#include <cmath>

#include "platform/iokit/wake_alarm.h"

KestrinStatus KestrinGetWakeAlarm(int32_t *state, time_t *when) noexcept {
    if (state == nullptr || when == nullptr) return kKestrinStatusBadParameter;
    kestrin::iokit::WakeAlarmReading reading;
    if (int error = kestrin::iokit::ReadWakeAlarm(&reading); error != 0) return error;
    switch (reading.state) {
        case kestrin::iokit::WakeAlarmReading::State::kNoAlarm:
            *state = kKestrinWakeAlarmNone;
            *when = 0;
            break;
        case kestrin::iokit::WakeAlarmReading::State::kOff:
            *state = kKestrinWakeAlarmOff;
            *when = 0;
            break;
        case kestrin::iokit::WakeAlarmReading::State::kArmed:
            *state = kKestrinWakeAlarmArmed;
            *when = static_cast<time_t>(std::floor(reading.firesAt + kCFAbsoluteTimeIntervalSince1970));
            break;
    }
    return kKestrinStatusOK;
}
