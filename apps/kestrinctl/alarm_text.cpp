#include "alarm_text.h"

#include "outcome.h"
#include "time_text.h"

namespace kestrinctl {

AlarmView ViewAlarm(KestrinStatus status, int32_t state, time_t when, std::optional<time_t> firstWake) {
    if (status != kKestrinStatusOK) {
        return {"unknown", false, "unreadable",
                "unknown: it cannot be read: " + Reason(status, false) + " (" + StatusName(status) + ")"};
    }
    if (state == kKestrinWakeAlarmNone) {
        return {"none", false, firstWake ? "no_rtc" : nullptr, "none: this machine has no RTC alarm"};
    }
    if (state != kKestrinWakeAlarmArmed) {
        if (!firstWake) return {"off", false, nullptr, "off"};
        // Every change and every re-arming sets the alarm to the first wake-up; the RTC refuses only
        // one further ahead than it can reach.
        return {"off", false, "too_far_ahead",
                "not armed: the first wake-up is too far ahead for this machine's RTC; it is armed once it "
                "comes within reach"};
    }
    const std::string at = FormatLocalTime(when);
    if (!firstWake) return {"armed", false, nullptr, "set for " + at + " by something other than Kestrin"};
    // The reading goes through the RTC's own clock, to the second.
    const time_t apart = when > *firstWake ? when - *firstWake : *firstWake - when;
    if (apart <= 1) return {"armed", true, nullptr, "armed for the first wake-up"};
    return {"armed", false, "other_time",
            "set for " + at + ", not for the first wake-up: something other than Kestrin set it"};
}

}  // namespace kestrinctl
