// Times and durations as a person writes and reads them: ISO 8601 times (local unless they carry a
// zone), durations such as 90s, 10m, 1h30m or 2d, and times shown in local time with how far away
// they are. Local time follows TZ and the C library's zone data.
#pragma once

#include <time.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrinctl {

// A parse's outcome: the seconds, or what is wrong in words.
struct Parsed {
    std::optional<long long> value;
    std::string error;
};

// A time since the epoch from ISO 8601: YYYY-MM-DD, YYYY-MM-DDThh:mm, YYYY-MM-DDThh:mm:ss (a space may
// stand for the T; a fraction of the second is dropped), the basic forms YYYYMMDD and
// YYYYMMDDThhmm[ss] (and rtcwake's YYYYMMDDhhmmss), each optionally followed by a zone: Z, +hh, +hhmm
// or +hh:mm (or -). Without a zone it is local time; a local time that the clocks skip (daylight
// saving starts) or show twice (it ends) is refused, the latter with a hint to give the offset.
Parsed ParseTime(std::string_view text);

// Seconds from a duration: one or more of a number followed by d, h, m or s, largest unit first, each
// at most once (1h30m, 2d, 90s, 10m); a bare number is seconds. At most 100 years.
Parsed ParseDuration(std::string_view text);

// "2026-12-17 03:32:00 CET" in local time.
std::string FormatLocalTime(time_t when);

// "in 9m 58s", "in 2d 3h", "now" or "2m ago": the two largest units of the distance from now.
std::string FormatDistance(time_t when, time_t now);

// "2026-12-17T03:32:00+01:00", for machines.
std::string FormatIsoTime(time_t when);

}  // namespace kestrinctl
