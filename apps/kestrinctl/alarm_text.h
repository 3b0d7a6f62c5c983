// What list says about the RTC alarm: whether it is armed for the first wake-up, or why not.
#pragma once

#include <kestrin/kestrin.h>

#include <optional>
#include <string>

namespace kestrinctl {

struct AlarmView {
    const char *state;           // "armed", "off", "none" or "unknown"
    bool armedForFirst = false;  // the alarm goes off at the first wake-up
    // Why it is not armed for the first wake-up: "no_rtc", "too_far_ahead", "other_time" or
    // "unreadable"; nullptr when it is, or when nothing is scheduled.
    const char *reason;
    std::string sentence;  // for people: "armed for the first wake-up", ...
};

// Puts KestrinGetWakeAlarm's outcome (`status`, `state`, `when`) beside the first wake-up (none when
// nothing is scheduled).
AlarmView ViewAlarm(KestrinStatus status, int32_t state, time_t when, std::optional<time_t> firstWake);

}  // namespace kestrinctl
