/*
 * Reads times and durations from text into seconds and formats times back into text. ParseTime
 * runs in stages: ReadFields takes the date and time, ReadZone takes what is left, and the C
 * library converts the result. Because timegm and mktime silently normalize impossible fields,
 * each conversion is checked by comparing the fields with those written. The parsers report bad
 * input through the error text of Parsed, with an empty value. The local-time paths depend on the
 * process's time zone.
 */
#include "time_text.h"

#include <cctype>
#include <cstdio>

namespace kestrinctl {

namespace {

// Counts each year as 366 days, which gives 3162240000 seconds. That exceeds a 32-bit int, so the
// LL suffix has to stay for the multiplication to be done in 64 bits.
constexpr long long kMaxDurationSeconds = 100LL * 366 * 86400;

// Reads exactly `count` digits at `at`, moving it on.
bool ReadDigits(std::string_view text, size_t &at, size_t count, int &value) {
    // On failure `at` stays where it was, but `value` may already hold zero or a partial number,
    // so callers use it only after true.
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The broken-down fields of a time as written, before any zone applies.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// struct tm counts years from 1900 and months from 0, so 2026-12 is held as 126 and 11.
bool SameFields(const struct tm &tm, const Fields &fields) {
    return tm.tm_year == fields.year - 1900 && tm.tm_mon == fields.month - 1 && tm.tm_mday == fields.day &&
           tm.tm_hour == fields.hour && tm.tm_min == fields.minute && tm.tm_sec == fields.second;
}

struct tm ToTm(const Fields &fields) {
    struct tm tm {};
    tm.tm_year = fields.year - 1900;
    tm.tm_mon = fields.month - 1;
    tm.tm_mday = fields.day;
    tm.tm_hour = fields.hour;
    tm.tm_min = fields.minute;
    tm.tm_sec = fields.second;
    return tm;
}

// The date and time part; `at` ends after it. The extended form (dashes and colons) and the basic form
// (digits only) are not mixed.
bool ReadFields(std::string_view text, size_t &at, Fields &fields) {
    if (!ReadDigits(text, at, 4, fields.year)) return false;
    // The character after the year settles the form for the whole text: with a dash here, the
    // later dash and the colon between hour and minute become mandatory. 2026-12-24T0730 is
    // therefore refused.
    const bool extended = at < text.size() && text[at] == '-';
    if (extended) ++at;
    if (!ReadDigits(text, at, 2, fields.month)) return false;
    if (extended && (at >= text.size() || text[at++] != '-')) return false;
    if (!ReadDigits(text, at, 2, fields.day)) return false;
    // A date alone leaves the time fields at their initial zeros, which means midnight.
    if (at == text.size()) return true;
    // A time follows after T or a space; the basic form also runs on without one (rtcwake's).
    if (text[at] == 'T' || text[at] == 't' || text[at] == ' ') {
        ++at;
    } else if (extended || !IsDigit(text[at])) {
        // A zone may follow the date directly. `at` is left on its first character for ReadZone.
        return at < text.size() && (text[at] == 'Z' || text[at] == '+' || text[at] == '-');
    }
    if (!ReadDigits(text, at, 2, fields.hour)) return false;
    if (extended && (at >= text.size() || text[at++] != ':')) return false;
    if (!ReadDigits(text, at, 2, fields.minute)) return false;
    const bool secondsFollow =
        extended ? at < text.size() && text[at] == ':' : at < text.size() && IsDigit(text[at]);
    if (secondsFollow) {
        if (extended) ++at;
        if (!ReadDigits(text, at, 2, fields.second)) return false;
        // A fraction is accepted only after seconds and needs at least one digit. Its digits are
        // skipped, so 07:30:00.9 reads as 07:30:00.
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
            ++at;
            if (at == text.size() || !IsDigit(text[at])) return false;
            while (at < text.size() && IsDigit(text[at])) ++at;
        }
    }
    return true;
}

// The zone's offset east of UTC in seconds; `at` must reach the end.
bool ReadZone(std::string_view text, size_t &at, long long &offset) {
    // Reads text[at] without a bounds check, so the caller must make sure that something is left,
    // as ParseTime does.
    if (text[at] == 'Z' || text[at] == 'z') {
        offset = 0;
        return ++at == text.size();
    }
    if (text[at] != '+' && text[at] != '-') return false;
    const int sign = text[at++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!ReadDigits(text, at, 2, hours)) return false;
    if (at < text.size() && text[at] == ':') ++at;
    if (at < text.size() && !ReadDigits(text, at, 2, minutes)) return false;
    if (hours > 23 || minutes > 59) return false;
    // The sign applies to hours and minutes together: -05:30 gives -(18000 + 1800) = -19800.
    offset = sign * (hours * 3600LL + minutes * 60LL);
    return at == text.size();
}

}  // namespace

Parsed ParseTime(std::string_view text) {
    const std::string quoted = "'" + std::string(text) + "'";
    Fields fields;
    size_t at = 0;
    if (!ReadFields(text, at, fields)) {
        return {std::nullopt,
                quoted + " is not an ISO 8601 time (like 2026-12-24T07:30 or 2026-12-24 07:30:00+01:00)"};
    }
    std::optional<long long> offset;
    if (at < text.size()) {
        long long zone = 0;
        if (!ReadZone(text, at, zone))
            return {std::nullopt, quoted + " has no valid zone (Z, +hh:mm or -hh:mm)"};
        offset = zone;
    }
    // A coarse check only: day 31 passes for every month, and April 31st is caught by the later
    // comparison of fields. A leap second written as :60 is refused here.
    if (fields.month < 1 || fields.month > 12 || fields.day < 1 || fields.day > 31 || fields.hour > 23 ||
        fields.minute > 59 || fields.second > 59 || fields.year < 1970) {
        return {std::nullopt, quoted + " is not a valid date and time"};
    }

    if (offset) {
        struct tm tm = ToTm(fields);
        const time_t utc = timegm(&tm);
        // timegm moves an impossible date (February 30th) on to a real one: compare.
        if (!SameFields(tm, fields)) return {std::nullopt, quoted + " is not a valid date and time"};
        // An offset east of UTC is subtracted: 07:30+01:00 is 06:30 UTC. The result can be
        // negative, as 1970-01-01T00:00+01:00 gives -3600.
        return {static_cast<long long>(utc) - *offset, ""};
    }

    // Local time: try it as standard and as daylight-saving time and keep what reads back as written.
    std::optional<time_t> found[2];
    for (int dst = 0; dst < 2; ++dst) {
        struct tm tm = ToTm(fields);
        // mktime takes this as the presumed kind of time and shifts the clock when it is wrong for
        // the date. In Berlin, 07:30 on December 24th tried as daylight-saving time reads back as
        // 06:30 and is dropped.
        tm.tm_isdst = dst;
        const time_t candidate = mktime(&tm);
        struct tm back {};
        if (candidate != static_cast<time_t>(-1) && localtime_r(&candidate, &back) != nullptr &&
            SameFields(back, fields)) {
            found[dst] = candidate;
        }
    }
    // Both tries may arrive at the same instant, so the time is ambiguous only if the two differ.
    // The hint takes its offset from the daylight-saving reading: substr(19) cuts off
    // YYYY-MM-DDThh:mm:ss, so 2026-10-25T02:30 in Berlin is offered with +02:00.
    if (found[0] && found[1] && *found[0] != *found[1]) {
        return {std::nullopt,
                quoted +
                    " happens twice in local time (the clocks go back then); add the offset you "
                    "mean, like " +
                    std::string(text) + FormatIsoTime(*found[1]).substr(19)};
    }
    if (found[0]) return {static_cast<long long>(*found[0]), ""};
    if (found[1]) return {static_cast<long long>(*found[1]), ""};
    // Check whether the date itself is impossible or only the local hour is skipped.
    struct tm tm = ToTm(fields);
    (void)timegm(&tm);
    // timegm knows no clock changes, so a mismatch here can only come from the calendar. If the
    // fields survive, as for 02:30 on 2026-03-29 in Berlin, the local hour was skipped.
    if (!SameFields(tm, fields)) return {std::nullopt, quoted + " is not a valid date and time"};
    return {std::nullopt, quoted + " does not exist in local time (the clocks go forward then)"};
}

// Adds up number and unit pairs from left to right: 1h30m is 1 * 3600 + 30 * 60 = 5400. Zero is
// accepted, so 0s yields 0 and not an error.
Parsed ParseDuration(std::string_view text) {
    const std::string quoted = "'" + std::string(text) + "'";
    const std::string invalid = quoted + " is not a duration (like 90s, 10m, 1h30m or 2d)";
    if (text.empty()) return {std::nullopt, invalid};
    static constexpr struct {
        char unit;
        long long seconds;
    } kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    long long total = 0;
    size_t at = 0;
    size_t nextUnit = 0;  // units must come largest first, each once
    while (at < text.size()) {
        if (!IsDigit(text[at])) return {std::nullopt, invalid};
        long long number = 0;
        while (at < text.size() && IsDigit(text[at])) {
            number = number * 10 + (text[at++] - '0');
            // Checking after each digit stops a long run of digits before `number` can overflow,
            // and also keeps the multiplication by the unit below within range.
            if (number > kMaxDurationSeconds) return {std::nullopt, quoted + " is longer than 100 years"};
        }
        if (at == text.size()) {
            // A bare number is seconds, but only on its own.
            if (nextUnit != 0) return {std::nullopt, invalid};
            total = number;
            break;
        }
        const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at++])));
        // The search starts after the last unit used, which enforces the order: in 30m1h, m sets
        // nextUnit to 3, only s is left to try, and h is refused.
        size_t index = nextUnit;
        while (index < 4 && kUnits[index].unit != unit) ++index;
        if (index == 4) return {std::nullopt, invalid};
        total += number * kUnits[index].seconds;
        if (total > kMaxDurationSeconds) return {std::nullopt, quoted + " is longer than 100 years"};
        nextUnit = index + 1;
    }
    return {total, ""};
}

std::string FormatLocalTime(time_t when) {
    struct tm tm {};
    char text[64];
    // strftime returns 0 when the text does not fit; that or a failed conversion falls back to the
    // plain number of seconds.
    if (localtime_r(&when, &tm) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0) {
        return std::to_string(static_cast<long long>(when));
    }
    return text;
}

std::string FormatIsoTime(time_t when) {
    struct tm tm {};
    char text[64];
    if (localtime_r(&when, &tm) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0) {
        return std::to_string(static_cast<long long>(when));
    }
    // %z gives +hhmm; ISO 8601's extended form wants +hh:mm.
    std::string iso = text;
    // Two characters from the end is the point between hours and minutes: +0100 becomes +01:00.
    iso.insert(iso.size() - 2, ":");
    return iso;
}

// Cuts off rather than rounds: 598 seconds ahead gives "in 9m 58s", and 7325 seconds gives "in 2h
// 2m", without the last 5.
std::string FormatDistance(time_t when, time_t now) {
    long long seconds = static_cast<long long>(when) - static_cast<long long>(now);
    if (seconds == 0) return "now";
    const bool past = seconds < 0;
    if (past) seconds = -seconds;
    static constexpr struct {
        const char *unit;
        long long seconds;
    } kUnits[] = {{"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}};
    std::string text;
    int shown = 0;
    for (const auto &unit : kUnits) {
        const long long count = seconds / unit.seconds;
        if (count == 0 && shown == 0) continue;
        if (count != 0) text += (text.empty() ? "" : " ") + std::to_string(count) + unit.unit;
        seconds -= count * unit.seconds;
        // A zero after the first unit adds no text but still counts as shown. 172805 seconds is
        // therefore "in 2d", not "in 2d 5s".
        if (++shown == 2) break;
    }
    return past ? text + " ago" : "in " + text;
}

}  // namespace kestrinctl
