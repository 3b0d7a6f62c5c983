// kestrinctl's commands, each a call (or a few) of the application interface, kestrin/kestrin.h.
// Each returns the exit status and prints its one-line confirmation on standard output or its one-line
// failure on standard error.
#pragma once

#include <time.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrinctl {

// The identifier kestrinctl schedules with unless told otherwise.
inline constexpr char kDefaultIdentifier[] = "org.kestrin.kestrinctl";

int Schedule(time_t when, const std::string &type, const std::string &identifier);

// Which of the caller's own wake-ups to cancel: those at `when` (when given), of one of `identifiers`
// (when any), of `type` (when given). At least one of the first two is given.
struct CancelFilter {
    std::optional<time_t> when;
    std::vector<std::string> identifiers;
    std::optional<std::string> type;
};
int Cancel(const CancelFilter &filter);

int List(bool json);

int Install();

// rtcwake -m show: "alarm: off", or "alarm: on  <date>" when the RTC alarm is set.
int ShowAlarm();

}  // namespace kestrinctl
