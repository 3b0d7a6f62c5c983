// IOPMSchedulePowerEvent, IOPMCancelScheduledPowerEvent and IOPMCopyScheduledPowerEvents as
// kestrin_iokit_sandbox builds them: the real code over the store and alarm paths of the build tree,
// with the real clock.
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <gtest/gtest.h>

#include "iokit_test_support.h"

namespace {

using namespace iokit_test;

// Both paths are fixed at build time, so the tests here, the calls under test and the re-arming
// program all work on the same two files. Each test therefore has to start from a known state.
constexpr char kStore[] = KESTRIN_SANDBOX_EVENT_STORE;
constexpr char kAlarm[] = KESTRIN_SANDBOX_RTC_WAKEALARM;

class IOPMLibSandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the store is written by root only; run as root";
        ::unlink(kStore);
        // The alarm file has to exist beforehand: scheduling arms a file that is there but does
        // not create a missing one.
        ASSERT_TRUE(WriteFile(kAlarm, "")) << kAlarm;
    }
    void TearDown() override { ::unlink(kStore); }

    // Gives nullopt both when the call returns null, as it does with no future event, and when the
    // array does not parse as events. The owner releases the copied array.
    std::optional<std::vector<Event>> copyEvents() {
        CFOwner events(IOPMCopyScheduledPowerEvents());
        return events.get() == nullptr ? std::nullopt : EventsOf(events.get());
    }
};

// The alarm as it was last written, "+seconds" ahead of the RTC's now, expected to reach `at` from a
// clock read between `before` and `after`.
void ExpectAlarmArmedFor(CFAbsoluteTime at, CFAbsoluteTime before, CFAbsoluteTime after) {
    const std::string text = ReadFile(kAlarm).value_or("");
    // A cleared alarm, "0\n", or a missing file, read as "", stops here, so the bounds below are
    // only applied to a relative time.
    ASSERT_TRUE(text.size() > 2 && text[0] == '+' && text.back() == '\n') << text;
    const long long ahead = std::atoll(text.c_str() + 1);
    // The later the clock is read, the smaller the offset, so `after` gives the lower bound and
    // `before` the upper. With `at` 4600, `before` 1000.2 and `after` 1001.3, both +3599 and +3600
    // pass.
    EXPECT_GE(ahead, static_cast<long long>(at - std::floor(after))) << text;
    EXPECT_LE(ahead, static_cast<long long>(at - std::floor(before))) << text;
}

TEST_F(IOPMLibSandboxTest, ScheduleCopyAndCancelOverTheSandboxPaths) {
    const CFAbsoluteTime before = CFAbsoluteTimeGetCurrent();
    CFAbsoluteTime at = std::floor(before) + 3600;
    // The half second shows that the store keeps whole seconds: the copied event below must carry
    // `at`, not `at` + 0.5.
    auto date = Date(at + 0.5);
    EXPECT_EQ(copyEvents(), std::nullopt);
    ASSERT_STATUS(kIOReturnSuccess,
                  IOPMSchedulePowerEvent(date.get(), CFSTR("org.example.sandbox"), CFSTR("wake")));
    // The expected owner is the default 0, since the test itself calls with root as its real user.
    EXPECT_EQ(copyEvents(), (std::vector<Event>{{at, "org.example.sandbox", "wake"}}));
    ExpectAlarmArmedFor(at, before, CFAbsoluteTimeGetCurrent());
    struct stat info {};
    ASSERT_EQ(::lstat(kStore, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    ASSERT_STATUS(kIOReturnSuccess,
                  IOPMCancelScheduledPowerEvent(date.get(), CFSTR("org.example.sandbox"), CFSTR("wake")));
    EXPECT_EQ(copyEvents(), std::nullopt);
    // With no event left the alarm is only cleared, with no second write to set it.
    EXPECT_EQ(ReadFile(kAlarm), "0\n");
    EXPECT_STATUS(kIOReturnNotFound,
                  IOPMCancelScheduledPowerEvent(date.get(), CFSTR("org.example.sandbox"), CFSTR("wake")));
}

TEST_F(IOPMLibSandboxTest, TheCallsUseTheCurrentTimeAndCheckTheirArguments) {
    CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    auto past = Date(now - 1);
    auto soon = Date(now + 60);
    EXPECT_STATUS(kIOReturnBadArgument, IOPMSchedulePowerEvent(past.get(), CFSTR("a"), CFSTR("wake")));
    EXPECT_STATUS(kIOReturnUnsupported, IOPMSchedulePowerEvent(soon.get(), CFSTR("a"), CFSTR("sleep")));
    EXPECT_STATUS(kIOReturnBadArgument, IOPMSchedulePowerEvent(soon.get(), nullptr, CFSTR("wake")));
    EXPECT_STATUS(kIOReturnSuccess, IOPMSchedulePowerEvent(soon.get(), CFSTR("a"), CFSTR("poweron")));
}

TEST_F(IOPMLibSandboxTest, AnotherEffectiveUserMayReadButNotChange) {
    auto soon = Date(CFAbsoluteTimeGetCurrent() + 60);
    ASSERT_STATUS(kIOReturnSuccess, IOPMSchedulePowerEvent(soon.get(), CFSTR("a"), CFSTR("wake")));
    // Only the effective IDs change in this child while the real user stays root, so the refusal
    // must come from the effective user.
    EXPECT_STATUS(kIOReturnNotPrivileged,
                  AsNobody([&] { return IOPMSchedulePowerEvent(soon.get(), CFSTR("b"), CFSTR("wake")); }));
    EXPECT_STATUS(kIOReturnNotPrivileged, AsNobody([&] {
                      return IOPMCancelScheduledPowerEvent(soon.get(), CFSTR("a"), CFSTR("wake"));
                  }));
    // The child can hand back nothing but an IOReturn, so the count travels in it, with -1
    // standing for a null array.
    IOReturn count = AsNobody([] {
        CFOwner events(IOPMCopyScheduledPowerEvents());
        return events.get() == nullptr ? -1 : static_cast<IOReturn>(CFArrayGetCount(events.get()));
    });
    EXPECT_EQ(count, 1);
}

// The set-user-ID tool calls with the invoker as real user and root as effective user: the event is
// the invoker's, and another invoker cannot cancel it.
TEST_F(IOPMLibSandboxTest, EventsBelongToTheCallersRealUser) {
    auto soon = Date(std::floor(CFAbsoluteTimeGetCurrent()) + 60);
    auto date = soon.get();
    ASSERT_STATUS(kIOReturnSuccess,
                  AsInvoker(65534, [&] { return IOPMSchedulePowerEvent(date, CFSTR("a"), CFSTR("wake")); }));
    std::optional<std::vector<Event>> copied = copyEvents();
    ASSERT_TRUE(copied.has_value() && copied->size() == 1u);
    EXPECT_EQ(copied->front().owner, 65534);
    // Another user's event is reported as not found rather than as not permitted, and it stays
    // stored for its owner's cancel below.
    EXPECT_STATUS(kIOReturnNotFound, AsInvoker(65533, [&] {
                      return IOPMCancelScheduledPowerEvent(date, CFSTR("a"), CFSTR("wake"));
                  }));
    EXPECT_STATUS(kIOReturnSuccess, AsInvoker(65534, [&] {
                      return IOPMCancelScheduledPowerEvent(date, CFSTR("a"), CFSTR("wake"));
                  }));
    EXPECT_EQ(copyEvents(), std::nullopt);
}

}  // namespace

namespace {

// kestrin-rearm-sandbox as systemd would run it; its exit status and standard error.
std::pair<int, std::string> RunRearm() {
    // popen reads only standard output, so the redirection is what brings error messages into the
    // pipe.
    const std::string command = std::string(KESTRIN_REARM_SANDBOX) + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    char buffer[256];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    // The output is read to its end first, so the program cannot block on a full pipe. One killed
    // by a signal gives -1, like a failed popen.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The machine woke for its earliest event, which is past now: the program prunes it and arms the next.
TEST_F(IOPMLibSandboxTest, TheRearmingProgramArmsTheNextEventAfterAWake) {
    const CFAbsoluteTime before = CFAbsoluteTimeGetCurrent();
    const CFAbsoluteTime now = std::floor(before);
    // WriteFile makes no folders, so the store's folder is made here; EEXIST means that it was
    // already there.
    ASSERT_EQ(::mkdir(std::string(kStore).substr(0, std::string(kStore).rfind('/')).c_str(), 0755) == 0 ||
                  errno == EEXIST,
              true);
    // Written by hand because scheduling refuses a past date. The two differing owners show that
    // pruning keeps the remaining event's owner.
    ASSERT_TRUE(WriteFile(
        kStore, DocumentOf({{now - 30, "woke-us", "wake", 1000}, {now + 600, "next", "wake", 65534}})));
    ASSERT_TRUE(WriteFile(kAlarm, ""));
    EXPECT_EQ(RunRearm(), (std::pair<int, std::string>{0, ""}));
    // The document is parsed directly because the copy call leaves out past events, and so would
    // not show whether the old one was really pruned.
    EXPECT_EQ(EventsInDocument(ReadFile(kStore).value_or("")),
              (std::vector<Event>{{now + 600, "next", "wake", 65534}}));
    ExpectAlarmArmedFor(now + 600, before, CFAbsoluteTimeGetCurrent());

    // Only root re-arms.
    kestrin_test::ChildReport report = kestrin_test::RunInChild([](kestrin_test::ChildChecks &checks) {
        // All three user IDs are given up for good, which is why this runs in a child.
        checks.expect(kestrin_test::BecomeUser(kestrin_test::kNobody), "became nobody");
        auto [status, output] = RunRearm();
        checks.expect(status == 1, "exit status 1");
        checks.expect(output.find("must run as root") != std::string::npos, "says it must run as root");
    });
    EXPECT_EQ(report.failures, "");
}

}  // namespace
