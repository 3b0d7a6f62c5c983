// kestrinctl's reading of times and durations, its wording of times, and the message and exit status
// of each class of failure. Times are read in a fixed zone with daylight saving (TZ set here, in POSIX
// form, so that no zone data is needed): Central European Time, which springs forward on the last
// Sunday of March at 02:00 and falls back on the last Sunday of October at 03:00.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <optional>
#include <string>

#include "alarm_text.h"
#include "outcome.h"
#include "time_text.h"

namespace kestrinctl {
namespace {

// Shared by every test here, so readings and wordings of local time do not depend on the zone of
// the machine that runs them. The tests hold tables of input and expected outcome, and each row is
// traced by its text or name, so a failure inside a loop tells which row it came from.
class KestrinctlTextTest : public ::testing::Test {
  protected:
    // POSIX writes offsets with the sign turned round: CET-1 is one hour east of Greenwich, UTC+1,
    // and CEST, given no offset of its own, is one hour ahead of that. The 1 overwrites a TZ
    // already in the environment, and tzset makes the C library take up the new value before a
    // test converts a time.
    void SetUp() override {
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
};

// Marks a row whose input must be refused. Zero could not serve, because "0s" is a valid duration
// of 0 seconds; no accepted row expects a negative number.
constexpr long long kUnset = -1;

// 2026-07-01T12:00:00Z and 2026-01-15T12:00:00Z.
constexpr long long kJulyNoonUtc = 1782907200;
constexpr long long kJanuaryNoonUtc = 1768478400;

// Drives ParseTime, which gives either a value in seconds since the epoch or an error text.
TEST_F(KestrinctlTextTest, TimesOverATableOfFormsZonesAndDaylightSavingEdges) {
    struct Case {
        const char *text;
        long long expected;  // kUnset: refused
        const char *errorPart = "";
    };
    // The date alone means local midnight, 13 hours before 13:00 CET, hence the subtraction of 13
    // * 3600. In March 01:59:59 and 03:00 are one second apart (1774745999 and 1774746000). In
    // October 01:59:59 and 03:00 are 7201 seconds apart, since the hour between them runs twice. A
    // written offset settles both edges: 02:30+02:00 and 02:30+01:00 are accepted and lie 3600
    // seconds apart. A fraction of a second is dropped, not rounded: .75 gives the same value as
    // the whole second.
    const Case cases[] = {
        // Local time, summer (UTC+2) and winter (UTC+1).
        {"2026-07-01T14:00", kJulyNoonUtc},
        {"2026-07-01 14:00:00", kJulyNoonUtc},
        {"2026-07-01t14:00:00.75", kJulyNoonUtc},
        {"2026-01-15T13:00:00", kJanuaryNoonUtc},
        {"2026-01-15", kJanuaryNoonUtc - 13 * 3600},
        // Zones.
        {"2026-07-01T12:00Z", kJulyNoonUtc},
        {"2026-07-01T12:00:00+00:00", kJulyNoonUtc},
        {"2026-07-01T07:00:00-05:00", kJulyNoonUtc},
        {"2026-07-01T17:30+0530", kJulyNoonUtc},
        {"2026-07-01T21:00+09", kJulyNoonUtc},
        // Basic forms, rtcwake's run-on form included.
        {"20260701T140000", kJulyNoonUtc},
        {"20260701T1400Z", kJulyNoonUtc + 2 * 3600},
        {"20260701140000", kJulyNoonUtc},
        // Daylight saving starts 2026-03-29: 02:00 to 02:59 local time do not exist.
        {"2026-03-29T01:59:59", 1774745999},
        {"2026-03-29T02:30", kUnset, "does not exist in local time"},
        {"2026-03-29T03:00", 1774746000},
        {"2026-03-29T02:30+01:00", 1774747800},
        // It ends 2026-10-25: 02:00 to 02:59 local time happen twice.
        {"2026-10-25T01:59:59", 1792886399},
        {"2026-10-25T02:30", kUnset, "happens twice in local time"},
        {"2026-10-25T02:30+02:00", 1792888200},
        {"2026-10-25T02:30+01:00", 1792891800},
        {"2026-10-25T03:00", 1792893600},
        // Invalid.
        {"", kUnset, "not an ISO 8601 time"},
        {"tomorrow", kUnset, "not an ISO 8601 time"},
        {"2026-7-1", kUnset, "not an ISO 8601 time"},
        {"2026-07-01T14", kUnset, "not an ISO 8601 time"},
        {"2026-0701", kUnset, "not an ISO 8601 time"},
        {"2026-02-30", kUnset, "not a valid date"},
        {"2026-02-30T10:00Z", kUnset, "not a valid date"},
        {"2026-13-01", kUnset, "not a valid date"},
        {"2026-07-01T24:00", kUnset, "not a valid date"},
        {"2026-07-01T12:60", kUnset, "not a valid date"},
        {"2026-07-01T12:00:60", kUnset, "not a valid date"},
        {"1969-12-31T23:59Z", kUnset, "not a valid date"},
        {"2026-07-01T12:00+25:00", kUnset, "no valid zone"},
        {"2026-07-01T12:00Z junk", kUnset, "no valid zone"},
        {"2026-07-01T12:00:00.", kUnset, "not an ISO 8601 time"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed parsed = ParseTime(c.text);
        // A refused row needs its own errorPart: with the default empty string the search below
        // would match whatever the error said.
        if (c.expected == kUnset) {
            // The value is dereferenced only when the expectation fails, which is just when there
            // is one to print.
            EXPECT_FALSE(parsed.value.has_value()) << *parsed.value;
            EXPECT_NE(parsed.error.find(c.errorPart), std::string::npos) << parsed.error;
            // The error must quote the input exactly as given, so even the empty string shows up
            // as a pair of quotes.
            EXPECT_NE(parsed.error.find(std::string("'") + c.text + "'"), std::string::npos) << parsed.error;
        } else {
            // An empty optional is unequal to every number, so an unexpected refusal fails here
            // too and prints its error.
            EXPECT_EQ(parsed.value, c.expected) << parsed.error;
        }
    }
    // The hint for a time that happens twice gives an offset that reads back.
    const Parsed twice = ParseTime("2026-10-25T02:30");
    // The suggested time must be the last thing in the message, as everything after "like " is
    // parsed again. The assertion has to stop the test when the phrase is missing, because npos +
    // 5 would wrap round to 4 and cut the text at a meaningless place.
    const size_t like = twice.error.rfind("like ");
    ASSERT_NE(like, std::string::npos);
    // This is the value of 02:30+02:00 in the table, the earlier of the two moments.
    EXPECT_EQ(ParseTime(twice.error.substr(like + 5)).value, 1792888200);
}

TEST_F(KestrinctlTextTest, DurationsOverATable) {
    struct Case {
        const char *text;
        long long expected;
    };
    // Units go from large to small, each at most once, and a bare number counts as seconds only
    // when it stands alone: "90" is accepted, "1h30" is not. As an example, 1d2h3m4s is 86400 +
    // 7200 + 180 + 4 = 93784. The upper limit lies somewhere from 36500 days up to, but not
    // including, 36700. The LL is needed because 36500 * 86400 = 3153600000 does not fit a 32-bit
    // int.
    const Case cases[] = {
        {"90s", 90},
        {"10m", 600},
        {"1h30m", 5400},
        {"2d", 172800},
        {"1d2h3m4s", 93784},
        {"90", 90},
        {"0s", 0},
        {"10M", 600},
        {"36500d", 36500LL * 86400},
        {"", kUnset},
        {"m", kUnset},
        {"10x", kUnset},
        {"30m1h", kUnset},
        {"1h1h", kUnset},
        {"1h30", kUnset},
        {"-5m", kUnset},
        {"1.5h", kUnset},
        {"10 m", kUnset},
        {"99999999999999999999s", kUnset},
        {"36700d", kUnset},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed parsed = ParseDuration(c.text);
        if (c.expected == kUnset) {
            EXPECT_FALSE(parsed.value.has_value());
            EXPECT_FALSE(parsed.error.empty());
        } else {
            EXPECT_EQ(parsed.value, c.expected) << parsed.error;
        }
    }
}

// FormatDistance takes the moment first and the present second. It shows at most two neighbouring
// units and drops the rest: 598 seconds are 9m 58s, but 2 days, 3 hours and 59 seconds become "2d
// 3h", and a day and 5 seconds just "1d".
TEST_F(KestrinctlTextTest, TimesAreShownInLocalTimeWithTheirDistance) {
    EXPECT_EQ(FormatLocalTime(kJulyNoonUtc), "2026-07-01 14:00:00 CEST");
    EXPECT_EQ(FormatLocalTime(kJanuaryNoonUtc), "2026-01-15 13:00:00 CET");
    EXPECT_EQ(FormatIsoTime(kJulyNoonUtc), "2026-07-01T14:00:00+02:00");
    EXPECT_EQ(FormatDistance(1000 + 600, 1000), "in 10m");
    EXPECT_EQ(FormatDistance(1000 + 598, 1000), "in 9m 58s");
    EXPECT_EQ(FormatDistance(1000 + 2 * 86400 + 3 * 3600 + 59, 1000), "in 2d 3h");
    EXPECT_EQ(FormatDistance(1000 + 86400 + 5, 1000), "in 1d");
    EXPECT_EQ(FormatDistance(1000, 1000), "now");
    EXPECT_EQ(FormatDistance(1000 - 120, 1000), "2m ago");
}

// Each class of failure: its exit status, and a line that says why in words and names the code.
TEST_F(KestrinctlTextTest, EachFailureClassHasItsExitStatusAndWords) {
    struct Case {
        KestrinStatus status;
        ExitStatus exit;
        const char *words;
        const char *name;
    };
    // The statuses come from different ranges: Kestrin's own codes, an authorization status
    // without a name here (-60008, shown as a number) and a plain errno (24, shown as EMFILE with
    // the system's words).
    const Case cases[] = {
        {kKestrinStatusBadArgument, kExitRefused, "not in the future",
         "kKestrinStatusBadArgument, 0xE00002C2"},
        {kKestrinStatusTooManyWakes, kExitRefused, "64 per user", "kKestrinStatusTooManyWakes, 0xE00002BE"},
        {kKestrinStatusBusy, kExitRefused, "busy", "kKestrinStatusBusy, 0xE00002D5"},
        {kKestrinStatusWakeNotFound, kExitRefused, "no such wake-up", "kKestrinStatusWakeNotFound"},
        {kKestrinStatusUnsupportedType, kExitRefused, "type", "kKestrinStatusUnsupportedType"},
        {kKestrinStatusStoreError, kExitRefused, "store", "kKestrinStatusStoreError"},
        {kKestrinStatusAuthorizationDenied, kExitAuthorization, "denied",
         "kKestrinStatusAuthorizationDenied"},
        {kKestrinStatusAuthorizationCanceled, kExitAuthorization, "cancelled",
         "kKestrinStatusAuthorizationCanceled"},
        {kKestrinStatusToolDenied, kExitAuthorization, "did not consent", "kKestrinStatusToolDenied"},
        {kKestrinStatusToolCanceled, kExitAuthorization, "dismissed", "kKestrinStatusToolCanceled"},
        {-60008, kExitAuthorization, "authorization", "status -60008"},
        {kKestrinStatusUnsafeFolder, kExitToolFailure, "set-user-ID", "kKestrinStatusUnsafeFolder"},
        {kKestrinStatusToolFailed, kExitToolFailure, "ended by a signal", "kKestrinStatusToolFailed"},
        {kKestrinStatusToolNotFound, kExitToolFailure, "not installed", "kKestrinStatusToolNotFound"},
        {kKestrinStatusNotPrivileged, kExitToolFailure, "not running as root", "kKestrinStatusNotPrivileged"},
        {24, kExitToolFailure, "Too many open files", "EMFILE"},
        {kKestrinStatusBadParameter, kExitUsage, "UTF-8", "kKestrinStatusBadParameter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassOf(c.status), c.exit);
        const std::string line = FailureLine("cannot schedule the wake", c.status);
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix.
        EXPECT_EQ(line.rfind("kestrinctl: cannot schedule the wake: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.words), std::string::npos) << line;
        // Only the opening parenthesis is matched, so a row may give the name alone or the name
        // with its hexadecimal code.
        EXPECT_NE(line.find(std::string("(") + c.name), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // The third argument changes the words for the same status: without it the table expects "not
    // in the future".
    EXPECT_NE(FailureLine("x", kKestrinStatusBadArgument, true).find("that time has already passed"),
              std::string::npos);
}

// Whether the RTC alarm is armed for the first wake-up, or why not.
TEST_F(KestrinctlTextTest, TheAlarmIsArmedForTheFirstWakeUpOrSaysWhyNot) {
    const time_t first = kJulyNoonUtc;
    struct Case {
        const char *name;
        KestrinStatus status;
        int32_t state;
        time_t when;
        std::optional<time_t> firstWake;
        const char *expectedState;
        bool armedForFirst;
        const char *reason;  // nullptr: none
        const char *words;
    };
    // The status outranks the state: with EACCES the state passed is "none", yet the view must say
    // "unknown". One second of difference still counts as armed for the first wake-up, while 3600
    // do not. With no wake-up scheduled there is never a reason, even if the alarm is set; only
    // the sentence tells that something else set it.
    const Case cases[] = {
        {"armed for it", kKestrinStatusOK, kKestrinWakeAlarmArmed, first, first, "armed", true, nullptr,
         "armed for the first wake-up"},
        {"a second off, through the RTC's clock", kKestrinStatusOK, kKestrinWakeAlarmArmed, first + 1, first,
         "armed", true, nullptr, "armed for the first wake-up"},
        {"set for another time", kKestrinStatusOK, kKestrinWakeAlarmArmed, first + 3600, first, "armed",
         false, "other_time", "set for 2026-07-01 15:00:00 CEST, not for the first wake-up"},
        {"refused by the RTC", kKestrinStatusOK, kKestrinWakeAlarmOff, 0, first, "off", false,
         "too_far_ahead", "too far ahead for this machine's RTC"},
        {"no RTC", kKestrinStatusOK, kKestrinWakeAlarmNone, 0, first, "none", false, "no_rtc",
         "this machine has no RTC alarm"},
        {"unreadable", EACCES, kKestrinWakeAlarmNone, 0, first, "unknown", false, "unreadable",
         "cannot be read: Permission denied (EACCES)"},
        {"nothing scheduled, off", kKestrinStatusOK, kKestrinWakeAlarmOff, 0, std::nullopt, "off", false,
         nullptr, "off"},
        {"nothing scheduled, set by another", kKestrinStatusOK, kKestrinWakeAlarmArmed, first, std::nullopt,
         "armed", false, nullptr, "by something other than Kestrin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AlarmView view = ViewAlarm(c.status, c.state, c.when, c.firstWake);
        EXPECT_STREQ(view.state, c.expectedState);
        EXPECT_EQ(view.armedForFirst, c.armedForFirst);
        // EXPECT_STREQ accepts two null pointers as equal but not null and an empty string, so a
        // row without a reason demands a real nullptr.
        EXPECT_STREQ(view.reason, c.reason);
        EXPECT_NE(view.sentence.find(c.words), std::string::npos) << view.sentence;
    }
}

}  // namespace
}  // namespace kestrinctl
