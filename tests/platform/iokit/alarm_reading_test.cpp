// Reading the RTC alarm back: the kernel's attribute (the alarm in the RTC's own seconds, beside the
// RTC's reading), the plain file standing in for it, and what must not be trusted or waited for.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "child_checks.h"
#include "iokit_test_support.h"
#include "power_event_store.h"
#include "temporary_folder.h"

namespace {

using iokit_test::WriteFile;
using kestrin::iokit::ReadAlarmFile;
using kestrin::iokit::WakeAlarmReading;
using kestrin_test::TemporaryFolder;
using State = WakeAlarmReading::State;

// 2026-12-17T12:00:00Z, and half a second after it.
constexpr long long kNowUnix = 1797508800;
constexpr CFAbsoluteTime kNow = kNowUnix - kCFAbsoluteTimeIntervalSince1970 + 0.5;

// What a reading comes to: an errno value, or the state and (armed) the Unix second it goes off.
struct Outcome {
    int error = 0;
    State state = State::kNoAlarm;
    long long firesAt = 0;
    bool operator==(const Outcome &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Outcome &outcome) {
    return out << "{error " << outcome.error << ", state " << static_cast<int>(outcome.state) << ", at "
               << outcome.firesAt << "}";
}

Outcome Read(const std::string &path) {
    WakeAlarmReading reading;
    reading.firesAt = -1;
    Outcome outcome;
    outcome.error = ReadAlarmFile(path.c_str(), kNow, &reading);
    if (outcome.error != 0) return outcome;
    outcome.state = reading.state;
    if (reading.state == State::kArmed) {
        outcome.firesAt = static_cast<long long>(reading.firesAt + kCFAbsoluteTimeIntervalSince1970);
    }
    return outcome;
}

bool SetModified(const std::string &path, long long unixSeconds) {
    const struct timeval times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    return ::utimes(path.c_str(), times) == 0;
}

Outcome Armed(long long at) { return {0, State::kArmed, at}; }
const Outcome kOff{0, State::kOff, 0};

TEST(AlarmReadingTest, TheKernelsAlarmIsTurnedIntoTheSystemClocksTimeThroughTheRtcsReading) {
    struct Case {
        const char *name;
        std::string alarm;
        std::optional<std::string> sinceEpoch;  // the RTC's reading; none: no such attribute
        Outcome expected;
    };
    const std::string utc = std::to_string(kNowUnix);
    const Case cases[] = {
        {"not set", "", utc + "\n", kOff},
        {"an RTC keeping UTC", std::to_string(kNowUnix + 300) + "\n", utc + "\n", Armed(kNowUnix + 300)},
        {"an RTC keeping local time east of Greenwich", std::to_string(kNowUnix + 7200 + 300) + "\n",
         std::to_string(kNowUnix + 7200) + "\n", Armed(kNowUnix + 300)},
        {"an RTC that drifted behind", std::to_string(kNowUnix - 61 + 300) + "\n",
         std::to_string(kNowUnix - 61), Armed(kNowUnix + 300)},
        {"an alarm that has gone off", std::to_string(kNowUnix - 5) + "\n", utc + "\n", kOff},
        {"no RTC reading beside it: taken as UTC", std::to_string(kNowUnix + 60) + "\n", std::nullopt,
         Armed(kNowUnix + 60)},
        {"an RTC reading that is no number: taken as UTC", std::to_string(kNowUnix + 60), "soon",
         Armed(kNowUnix + 60)},
        {"words", "soon\n", utc, {EINVAL}},
        {"a negative time", "-5\n", utc, {EINVAL}},
        {"trailing bytes", "1797508900x\n", utc, {EINVAL}},
        {"past the year 9999", "253402300800\n", utc, {EINVAL}},
        {"more than an alarm holds", std::string(40, '1'), utc, {EFBIG}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder rtc;
        ASSERT_TRUE(WriteFile(rtc / "wakealarm", c.alarm));
        if (c.sinceEpoch) {
            ASSERT_TRUE(WriteFile(rtc / "since_epoch", *c.sinceEpoch));
        }
        EXPECT_EQ(Read(rtc / "wakealarm"), c.expected);
    }
}

TEST(AlarmReadingTest, APlainFileStandingInCountsFromItsLastWriting) {
    TemporaryFolder rtc;
    const std::string alarm = rtc / "wakealarm";
    for (const char *cleared : {"", "0\n"}) {
        ASSERT_TRUE(WriteFile(alarm, cleared));
        EXPECT_EQ(Read(alarm), kOff);
    }
    ASSERT_TRUE(WriteFile(alarm, "+300\n"));
    ASSERT_TRUE(SetModified(alarm, kNowUnix - 100));
    EXPECT_EQ(Read(alarm), Armed(kNowUnix + 200));
    ASSERT_TRUE(SetModified(alarm, kNowUnix - 300));
    EXPECT_EQ(Read(alarm), kOff) << "the alarm has gone off";
}

TEST(AlarmReadingTest, NoAlarmIsNoErrorButWhatCannotBeTrustedOrReadIs) {
    TemporaryFolder rtc;
    EXPECT_EQ(Read(rtc / "wakealarm"), (Outcome{0, State::kNoAlarm, 0}));
    EXPECT_EQ(Read(rtc / "rtc0/wakealarm"), (Outcome{0, State::kNoAlarm, 0}));

    // A link is not followed, so the reading cannot be pointed at some other file's contents.
    ASSERT_TRUE(WriteFile(rtc / "elsewhere", std::to_string(kNowUnix + 60)));
    ASSERT_EQ(::symlink((rtc / "elsewhere").c_str(), (rtc / "wakealarm").c_str()), 0);
    EXPECT_EQ(Read(rtc / "wakealarm"), (Outcome{ELOOP}));

    // A FIFO without a writer reads as nothing instead of holding the reader.
    ASSERT_EQ(::mkfifo((rtc / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(Read(rtc / "fifo"), kOff);

    // Without the right to read it: the errno value, as an ordinary user sees it.
    ASSERT_TRUE(WriteFile(rtc / "secret", std::to_string(kNowUnix + 60), 0600));
    ASSERT_EQ(::chmod(rtc.path().c_str(), 0755), 0);
    EXPECT_EQ("", kestrin_test::CheckInChild([&](kestrin_test::ChildChecks &checks) {
                  if (!checks.expect(kestrin_test::BecomeUser(kestrin_test::kNobody), "becoming 65534"))
                      return;
                  checks.expect(Read(rtc / "secret") == Outcome{EACCES}, "EACCES for an unreadable alarm");
              }));
}

TEST(AlarmReadingTest, NullArgumentsAreRefused) {
    WakeAlarmReading reading;
    EXPECT_EQ(ReadAlarmFile(nullptr, kNow, &reading), EINVAL);
    EXPECT_EQ(ReadAlarmFile("/nonexistent", kNow, nullptr), EINVAL);
}

}  // namespace
