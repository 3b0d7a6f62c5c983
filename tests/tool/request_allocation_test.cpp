// A whole request in this process with the n-th allocation failing, for every n: the serving routine
// reads the form and the request from a socket pair, the command procedure changes an event store in a
// temporary folder (the power-management calls are defined here over that store, with a plain file
// standing in for the RTC alarm), and the response goes back over the pair. Whatever n, the routine
// ends in success or in one of the codes for memory that ran out, leaves no block behind, the store
// holds either what it held or the whole change, and the client receives one whole response or
// nothing at all. The change is made in a forked child, which the failing allocator counts too.
#include <CoreServices/MacErrors.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <Security/Authorization.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands/power_command.h"
#include "failing_allocator.h"
#include "iokit_test_support.h"
#include "power_event_store.h"
#include "protocol/kestrin_protocol.h"
#include "stream_io.h"
#include "tool/kestrin_tool.h"
#include "tool_test_support.h"

namespace {

using iokit_test::Event;
using kestrin::CFOwner;
using kestrin::iokit::PowerEventStoreConfig;

// The store the power-management calls below work on; set by the fixture.
const PowerEventStoreConfig *store = nullptr;

}  // namespace

IOReturn IOPMSchedulePowerEvent(CFDateRef date, CFStringRef identifier, CFStringRef type) noexcept {
    return kestrin::iokit::SchedulePowerEventInStore(*store, date, identifier, type, ::getuid(),
                                                     CFAbsoluteTimeGetCurrent());
}

IOReturn IOPMCancelScheduledPowerEvent(CFDateRef date, CFStringRef identifier, CFStringRef type) noexcept {
    return kestrin::iokit::CancelPowerEventInStore(*store, date, identifier, type, ::getuid(),
                                                   CFAbsoluteTimeGetCurrent());
}

namespace {

// What one run of the serving routine left: its status, the bytes the client received and the events
// in the store afterwards.
struct Outcome {
    OSStatus status = noErr;
    std::string received;
    std::optional<std::vector<Event>> stored;
};

class RequestAllocationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the store is written by root only; run as root";
        tooltest::IgnoreSigPipe();
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
        ASSERT_TRUE(iokit_test::WriteFile(alarm_, ""));
        store = &config_;
        form_ = tooltest::ExternalForm();
        ASSERT_EQ(form_.size(), sizeof(AuthorizationExternalForm));
    }
    void TearDown() override { store = nullptr; }

    // The request message of a command on the test's event.
    std::string requestFor(const char *command) const {
        CFOwner<CFDateRef> date(CFDateCreate(kCFAllocatorDefault, when_));
        CFOwner<CFStringRef> identifier(tooltest::Str(event_.identifier.c_str()));
        CFOwner<CFDictionaryRef> request(tooltest::MakeRequest(
            command, {{"PowerEventDate", date.get()}, {"PowerEventIdentifier", identifier.get()}}));
        return tooltest::MessageOf(request.get());
    }

    // Serves the request once for every n, the store holding `before` at each start; returns how many
    // runs it took. check judges each outcome.
    template <class Check>
    long serveForEveryFailure(const std::vector<Event> &before, const std::string &request, Check check) {
        char name[] = "kestrin-tool";
        char *argv[] = {name, nullptr};
        const std::string document = iokit_test::DocumentOf(before);
        bool prepared = false;
        long runs = 0;
        tooltest::SocketPair sockets;
        kestrin_test::ForEveryAllocationFailure(
            [&] {
                {
                    kestrin_test::AllocatorPaused preparing;
                    ++runs;
                    sockets.reopen();
                    prepared = iokit_test::WriteFile(storePath_, document) &&
                               kestrin_test::WriteAll(sockets.client, form_ + request) &&
                               ::shutdown(sockets.client, SHUT_WR) == 0;
                }
                return KestrinServeTool(sockets.tool, sockets.tool, nullptr, HandlePowerCommand, 1, argv);
            },
            [&](OSStatus status) {
                ASSERT_TRUE(prepared);
                sockets.closeTool();
                Outcome outcome{status, kestrin_test::ReadToEnd(sockets.client), std::nullopt};
                if (auto text = iokit_test::ReadFile(storePath_))
                    outcome.stored = iokit_test::EventsInDocument(*text);
                check(outcome);
            });
        return runs;
    }

    // The response in the bytes received: one whole message and nothing after it; its error number.
    static std::optional<SInt32> ErrorNumberIn(const std::string &received) {
        tooltest::SocketPair carrier;
        if (!kestrin_test::WriteAll(carrier.client, received) || ::shutdown(carrier.client, SHUT_WR) != 0)
            return std::nullopt;
        CFOwner<CFDictionaryRef> response;
        if (KestrinReceiveMessage(carrier.tool, response.out()) != noErr) return std::nullopt;
        if (!kestrin_test::ReadToEnd(carrier.tool).empty()) return std::nullopt;
        SInt32 value = 0;
        if (!tooltest::ErrorNumberOf(response.get(), &value)) return std::nullopt;
        return value;
    }

    // Judges one outcome: success with the command's status inside the response, the store as the status
    // says; or a failure for memory, with nothing received and the store as before or wholly changed.
    static void Judge(const Outcome &outcome, const std::vector<Event> &before,
                      const std::vector<Event> &after) {
        if (outcome.status != noErr) {
            EXPECT_TRUE(kestrin_test::IsOutOfMemoryStatus(outcome.status))
                << kestrin_test::StatusName(outcome.status);
            EXPECT_EQ("", outcome.received) << "a failed run wrote to the client";
            EXPECT_TRUE(outcome.stored == before || outcome.stored == after) << "the store is half-written";
            return;
        }
        const std::optional<SInt32> errorNumber = ErrorNumberIn(outcome.received);
        ASSERT_TRUE(errorNumber.has_value()) << "no whole response: " << outcome.received.size() << " bytes";
        if (*errorNumber == kIOReturnSuccess) {
            EXPECT_TRUE(outcome.stored == after) << "success, and the store lacks the change";
        } else {
            EXPECT_STATUS(kIOReturnNoMemory, *errorNumber);
            EXPECT_TRUE(outcome.stored == before) << "the store changed while the command failed";
        }
    }

    kestrin_test::TemporaryFolder temp_;
    std::string folder_ = temp_.path() + "/kestrin";
    std::string storePath_ = folder_ + "/power-events.plist";
    std::string alarm_ = temp_.path() + "/wakealarm";
    PowerEventStoreConfig config_{storePath_.c_str(), alarm_.c_str()};
    std::string form_;
    // Whole seconds, a day and more ahead; root (the test's user) owns what it schedules.
    const CFAbsoluteTime when_ =
        static_cast<CFAbsoluteTime>(static_cast<long long>(CFAbsoluteTimeGetCurrent()) + 86400);
    const Event other_ = {when_ + 3600, "com.kestrin.other", "wake", 0};
    const Event event_ = {when_, "com.kestrin.allocation", "wake", 0};
};

TEST_F(RequestAllocationTest, ScheduleEndsInSuccessOrInOutOfMemoryWithTheStoreWhole) {
    const std::vector<Event> before = {other_}, after = {event_, other_};
    const long runs = serveForEveryFailure(before, requestFor("SchedulePowerEvent"),
                                           [&](const Outcome &outcome) { Judge(outcome, before, after); });
    std::cout << "[ sweep    ] schedule: " << runs << " runs" << std::endl;
}

TEST_F(RequestAllocationTest, CancelEndsInSuccessOrInOutOfMemoryWithTheStoreWhole) {
    const std::vector<Event> before = {event_, other_}, after = {other_};
    const long runs = serveForEveryFailure(before, requestFor("CancelScheduledPowerEvent"),
                                           [&](const Outcome &outcome) { Judge(outcome, before, after); });
    std::cout << "[ sweep    ] cancel: " << runs << " runs" << std::endl;
}

}  // namespace
