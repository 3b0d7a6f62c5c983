// IOPMSchedulePowerEvent, IOPMCancelScheduledPowerEvent and IOPMCopyScheduledPowerEvents as
// kestrin_iokit_sandbox builds them: the real code over the store and alarm paths of the build tree,
// with the real clock.
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <gtest/gtest.h>

#include "iokit_test_support.h"

namespace {

using namespace iokit_test;

constexpr char kStore[] = KESTRIN_SANDBOX_EVENT_STORE;
constexpr char kAlarm[] = KESTRIN_SANDBOX_RTC_WAKEALARM;

class IOPMLibSandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the store is written by root only; run as root";
        ::unlink(kStore);
        ASSERT_TRUE(WriteFile(kAlarm, "")) << kAlarm;
    }
    void TearDown() override { ::unlink(kStore); }

    std::optional<std::vector<Event>> copyEvents() {
        CFOwner events(IOPMCopyScheduledPowerEvents());
        return events.get() == nullptr ? std::nullopt : EventsOf(events.get());
    }
};

TEST_F(IOPMLibSandboxTest, ScheduleCopyAndCancelOverTheSandboxPaths) {
    CFAbsoluteTime at = std::floor(CFAbsoluteTimeGetCurrent()) + 3600;
    auto date = Date(at + 0.5);
    EXPECT_EQ(copyEvents(), std::nullopt);
    ASSERT_STATUS(kIOReturnSuccess,
                  IOPMSchedulePowerEvent(date.get(), CFSTR("org.example.sandbox"), CFSTR("wake")));
    EXPECT_EQ(copyEvents(), (std::vector<Event>{{at, "org.example.sandbox", "wake"}}));
    EXPECT_EQ(ReadFile(kAlarm),
              std::to_string(static_cast<long long>(at + kCFAbsoluteTimeIntervalSince1970)) + "\n");
    struct stat info {};
    ASSERT_EQ(::lstat(kStore, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    ASSERT_STATUS(kIOReturnSuccess,
                  IOPMCancelScheduledPowerEvent(date.get(), CFSTR("org.example.sandbox"), CFSTR("wake")));
    EXPECT_EQ(copyEvents(), std::nullopt);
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
    EXPECT_STATUS(kIOReturnNotPrivileged,
                  AsNobody([&] { return IOPMSchedulePowerEvent(soon.get(), CFSTR("b"), CFSTR("wake")); }));
    EXPECT_STATUS(kIOReturnNotPrivileged, AsNobody([&] {
                      return IOPMCancelScheduledPowerEvent(soon.get(), CFSTR("a"), CFSTR("wake"));
                  }));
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
    EXPECT_STATUS(kIOReturnNotFound, AsInvoker(65533, [&] {
                      return IOPMCancelScheduledPowerEvent(date, CFSTR("a"), CFSTR("wake"));
                  }));
    EXPECT_STATUS(kIOReturnSuccess, AsInvoker(65534, [&] {
                      return IOPMCancelScheduledPowerEvent(date, CFSTR("a"), CFSTR("wake"));
                  }));
    EXPECT_EQ(copyEvents(), std::nullopt);
}

}  // namespace
