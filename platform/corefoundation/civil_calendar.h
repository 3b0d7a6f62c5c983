// The proleptic Gregorian calendar in days since 1970-01-01, for any 64-bit day count: the one conversion
// that the XML date format and date descriptions share, and the split of seconds into days.
#pragma once

#include <cstdint>

namespace cf {

// Days from 1970-01-01 to the given day.
constexpr int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) noexcept {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

inline constexpr int64_t kSecondsPerDay = 86400;

struct DayAndSecond {
    int64_t day;      // days since 1970-01-01, rounded down
    unsigned second;  // of that day, 0 to 86399
};

// A count of seconds since 1970-01-01 00:00:00 split into its day and the second of that day.
constexpr DayAndSecond SplitSeconds(int64_t seconds) noexcept {
    const int64_t day = (seconds >= 0 ? seconds : seconds - (kSecondsPerDay - 1)) / kSecondsPerDay;
    return {day, static_cast<unsigned>(seconds - day * kSecondsPerDay)};
}

struct CivilDay {
    int64_t year;
    unsigned month, day;
};

// The day that lies `days` days after 1970-01-01.
constexpr CivilDay CivilFromDays(int64_t days) noexcept {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    return {static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace cf
