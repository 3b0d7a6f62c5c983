// The real tool (its sandbox build) driven through KestrinRunRequestInTool in request mode: "Install",
// then scheduling and cancelling one power event, with the commands' statuses read from the responses
// and the event looked up in the sandbox store in between.
#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "client_test_support.h"
#include "platform/common/cf_owner.h"
#include "power_event_requests.h"

namespace {

using client_test::IsScheduled;
using client_test::PowerEventRequest;
using client_test::ProcessState;
using kestrin::CFOwner;

class SandboxToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Request mode needs a tool that is root at entry; the sandbox build is not set-user-ID.
        if (geteuid() != 0) GTEST_SKIP() << "the tool serves requests itself only when started as root";
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &savedPipeAction_));
        url_.reset(client_test::FileURL(KESTRIN_SANDBOX_TOOL));
        before_ = ProcessState::Now();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_STATE(before_, ProcessState::Now());
        (void)sigaction(SIGPIPE, &savedPipeAction_, nullptr);
    }

    // Runs the request and returns the command's status; the result of the run itself must be 0.
    OSStatus command(CFDictionaryRef request) {
        CFDictionaryRef response = nullptr;
        OSStatus result = KestrinRunRequestInTool(url_.get(), authorization_.get(), request, &response);
        EXPECT_STATUS(noErr, result);
        if (response == nullptr) {
            ADD_FAILURE() << "no response";
            return result;
        }
        OSStatus status = KestrinResponseError(response);
        EXPECT_EQ(1, CFDictionaryGetCount(response)) << "the response holds more than the error number";
        KestrinCloseDescriptors(CFDictionaryGetValue(response, kKestrinDescriptorKey));
        CFRelease(response);
        return status;
    }

    CFOwner<CFURLRef> url_;
    kestrin::AuthorizationOwner authorization_ = client_test::NewAuthorization();
    ProcessState before_;

  private:
    struct sigaction savedPipeAction_ {};
};

TEST_F(SandboxToolTest, InstallScheduleAndCancelInRequestMode) {
    CFOwner<CFDictionaryRef> install(PowerEventRequest(CFSTR("Install"), nullptr, nullptr));
    EXPECT_STATUS(noErr, command(install.get()));

    // A whole second, a week ahead: the store keeps dates to the second.
    CFOwner<CFDateRef> date(CFDateCreate(nullptr, static_cast<CFAbsoluteTime>(static_cast<long long>(
                                                      CFAbsoluteTimeGetCurrent() + 7 * 86400))));
    CFOwner<CFStringRef> identifier(CFStringCreateWithFormat(
        nullptr, nullptr, CFSTR("com.kestrin.client-test.%d"), static_cast<int>(getpid())));
    CFOwner<CFDictionaryRef> schedule(
        PowerEventRequest(CFSTR("SchedulePowerEvent"), date.get(), identifier.get()));
    CFOwner<CFDictionaryRef> cancel(
        PowerEventRequest(CFSTR("CancelScheduledPowerEvent"), date.get(), identifier.get()));

    EXPECT_STATUS(kIOReturnSuccess, command(schedule.get()));
    EXPECT_TRUE(IsScheduled(date.get(), identifier.get()));
    EXPECT_STATUS(kIOReturnSuccess, command(cancel.get()));
    EXPECT_FALSE(IsScheduled(date.get(), identifier.get()));
    // The command's failure travels in the response; the run itself succeeds.
    EXPECT_STATUS(kIOReturnNotFound, command(cancel.get()));
}

TEST_F(SandboxToolTest, RefusedCommandsTravelInTheResponse) {
    CFOwner<CFDictionaryRef> withoutDate(PowerEventRequest(CFSTR("SchedulePowerEvent"), nullptr, nullptr));
    EXPECT_STATUS(paramErr, command(withoutDate.get()));
    CFOwner<CFDictionaryRef> unknown(PowerEventRequest(CFSTR("install"), nullptr, nullptr));
    EXPECT_STATUS(paramErr, command(unknown.get()));
}

}  // namespace
