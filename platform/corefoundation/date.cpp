// Dates: an absolute time in seconds since 2001-01-01 00:00:00 UTC. Dates order and hash as the
// doubles they hold do under compareDoubles, so -0.0 equals 0.0 and NaN dates equal each other.
#include "civil_calendar.h"
#include "number_internal.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

struct __CFDate {
    CFRuntimeBase base;
    CFAbsoluteTime time;
};

namespace {

CFAbsoluteTime TimeOf(CFTypeRef date) noexcept { return static_cast<CFDateRef>(date)->time; }

bool EqualDates(CFTypeRef a, CFTypeRef b) noexcept { return cf::CompareDoubles(TimeOf(a), TimeOf(b)) == 0; }

CFHashCode HashDate(CFTypeRef date) noexcept { return cf::HashDouble(TimeOf(date)); }

constexpr size_t kDateTextSize = 96;

// Writes "2001-01-01 00:00:00 +0000"; false for times that no calendar date can hold.
bool FormatCalendarTime(CFAbsoluteTime time, char (&text)[kDateTextSize]) noexcept {
    // Whole seconds toward the past, so that -0.5 is the last second of 2000.
    double unixSeconds = std::floor(time) + kCFAbsoluteTimeIntervalSince1970;
    constexpr double kTimeLimit = 0x1p62;
    if (!(unixSeconds > -kTimeLimit && unixSeconds < kTimeLimit)) return false;
    const cf::DayAndSecond split = cf::SplitSeconds(static_cast<int64_t>(unixSeconds));
    const unsigned secondOfDay = split.second;
    const cf::CivilDay civil = cf::CivilFromDays(split.day);
    // The years a struct tm can count (its year is an int counted from 1900), as the C library's own
    // conversion would accept them.
    if (civil.year - 1900 < INT_MIN || civil.year - 1900 > INT_MAX) return false;
    (void)std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02u:%02u:%02u +0000",
                        static_cast<long long>(civil.year), civil.month, civil.day, secondOfDay / 3600,
                        secondOfDay / 60 % 60, secondOfDay % 60);
    return true;
}

// Times beyond the calendar print as seconds.
CFStringRef CopyDateDescription(CFTypeRef date) noexcept {
    char text[kDateTextSize];
    if (!FormatCalendarTime(TimeOf(date), text)) {
        char seconds[cf::kShortestDoubleSize];
        cf::FormatShortestDouble(TimeOf(date), seconds);
        (void)std::snprintf(text, sizeof text, "%s seconds since 2001-01-01 00:00:00 +0000", seconds);
    }
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingASCII);
}

}  // namespace

const cf::RuntimeClass cf::kDateClass = {"CFDate", nullptr, EqualDates, HashDate, CopyDateDescription};

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) noexcept {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0.0;
    // Subtract the epochs in integers first so that the nanoseconds keep their precision.
    return static_cast<double>(now.tv_sec - static_cast<time_t>(kCFAbsoluteTimeIntervalSince1970)) +
           static_cast<double>(now.tv_nsec) * 1e-9;
}

CFTypeID CFDateGetTypeID(void) noexcept { return cf::kTypeDate; }

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) noexcept {
    auto *date = cf::NewObject<__CFDate>(cf::kTypeDate);
    if (date != nullptr) date->time = at;
    return date;
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) noexcept { return theDate->time; }

CFTimeInterval CFDateGetTimeIntervalSinceDate(CFDateRef theDate, CFDateRef otherDate) noexcept {
    return theDate->time - otherDate->time;
}

CFComparisonResult CFDateCompare(CFDateRef theDate, CFDateRef otherDate, void *) noexcept {
    return static_cast<CFComparisonResult>(cf::CompareDoubles(theDate->time, otherDate->time));
}
