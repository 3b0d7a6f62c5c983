// Dates: the 2001 epoch, arithmetic, order, equality and descriptions.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "container_test_values.h"
#include "platform/common/cf_owner.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A new date, held until the end of the scope.
kestrin::CFOwner<CFDateRef> NewDate(CFAbsoluteTime at) {
    // CFOwner's type argument is deduced from what CFDateCreate returns. The check below has to be
    // an EXPECT, because gtest's ASSERT macros need a function that returns void.
    kestrin::CFOwner date(CFDateCreate(kCFAllocatorDefault, at));
    EXPECT_NE(date.get(), nullptr);
    return date;
}

TEST(Date, KeepsItsTimeAndMeasuresIntervals) {
    auto later = NewDate(100.5);
    auto earlier = NewDate(-20.25);
    // Exact comparison works here: 100.5, -20.25 and their difference 120.75 are all sums of
    // powers of two, so no rounding enters.
    EXPECT_EQ(CFDateGetAbsoluteTime(later.get()), 100.5);
    EXPECT_EQ(CFDateGetTimeIntervalSinceDate(later.get(), earlier.get()), 120.75);
    EXPECT_EQ(CFDateGetTimeIntervalSinceDate(earlier.get(), later.get()), -120.75);
    EXPECT_EQ(CFGetTypeID(later.get()), CFDateGetTypeID());
}

TEST(Date, ComparesAndEqualsByAbsoluteTime) {
    struct Case {
        const char *what;
        double a;
        double b;
        CFComparisonResult order;
    };
    const Case cases[] = {
        {"earlier", 1.0, 2.0, kCFCompareLessThan},
        {"later by a nanosecond", 1e-9, 0.0, kCFCompareGreaterThan},
        {"before the epoch", -978307200.0, 0.0, kCFCompareLessThan},
        {"same time", 821687400.0, 821687400.0, kCFCompareEqualTo},
        {"-0.0 and 0.0", -0.0, 0.0, kCFCompareEqualTo},
        {"NaN sorts last", kNaN, 1e300, kCFCompareGreaterThan},
        {"NaN equals NaN", kNaN, kNaN, kCFCompareEqualTo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto a = NewDate(c.a);
        auto b = NewDate(c.b);
        EXPECT_EQ(CFDateCompare(a.get(), b.get(), nullptr), c.order);
        // kCFCompareLessThan is -1 and kCFCompareGreaterThan is 1, so negating the expected order
        // gives the answer for swapped arguments and leaves kCFCompareEqualTo, 0, as it is.
        EXPECT_EQ(CFDateCompare(b.get(), a.get(), nullptr), -c.order);
        EXPECT_EQ(static_cast<bool>(CFEqual(a.get(), b.get())), c.order == kCFCompareEqualTo);
        // Equal objects must hash alike. The -0.0 row is the sharp one: its bits differ from those
        // of 0.0, so a hash of the raw double would fail here.
        if (c.order == kCFCompareEqualTo) {
            EXPECT_EQ(CFHash(a.get()), CFHash(b.get()));
        }
    }
}

TEST(Date, IsNeverEqualToANumberOfTheSameValue) {
    auto date = NewDate(5.0);
    double seconds = 5.0;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &seconds);
    ASSERT_NE(number, nullptr);
    EXPECT_FALSE(CFEqual(date.get(), number));
    CFRelease(number);
}

TEST(Date, CurrentTimeCountsFrom2001) {
    // Two clocks read a moment apart: they agree to within a few seconds whatever the machine's load.
    double unixNow = static_cast<double>(std::time(nullptr));
    CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    EXPECT_NEAR(now, unixNow - kCFAbsoluteTimeIntervalSince1970, 5.0);
}

TEST(Date, DescriptionIsTheCalendarTimeInUTC) {
    struct Case {
        double at;
        const char *text;
    };
    // Fractions round down, not toward zero: -0.5 is still 23:59:59 of the day before, and
    // 821687400.25 loses its quarter second. Year 0 exists, one second before year 1. The year
    // 2147483679 is INT_MAX + 32, but less 1900 it fits an int; 6.78e16 lies about a million years
    // further on, does not fit, and falls back to a count of seconds, as NaN does.
    const Case cases[] = {
        {0.0, "2001-01-01 00:00:00 +0000"},
        {-0.5, "2000-12-31 23:59:59 +0000"},
        {821687400.25, "2027-01-15 06:30:00 +0000"},
        {-26481600.0, "2000-02-29 12:00:00 +0000"},
        {-978307200.0, "1970-01-01 00:00:00 +0000"},
        {-63113904001.0, "0000-12-31 23:59:59 +0000"},
        {1e12, "33689-09-27 01:46:40 +0000"},
        // Past INT_MAX as a year, still a calendar year a struct tm can hold (counted from 1900).
        {67767976233532800.0, "2147483679-01-01 00:00:00 +0000"},
        {-67768040609740800.0, "-2147481717-01-01 00:00:00 +0000"},
        {6.78e16, "6.78e+16 seconds since 2001-01-01 00:00:00 +0000"},
        {1e300, "1e+300 seconds since 2001-01-01 00:00:00 +0000"},
        {kNaN, "nan seconds since 2001-01-01 00:00:00 +0000"},
    };
    for (const Case &c : cases) {
        auto date = NewDate(c.at);
        EXPECT_EQ(cftest::Describe(date.get()), c.text);
    }
}

}  // namespace
