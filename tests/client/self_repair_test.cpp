// KestrinRunRequestInTool against fresh copies of the sandbox tool (owned by uid 65534, mode 0755), run
// by uid 65534: each request is served through self-repair (the copy relays to a privileged instance
// of itself, started through the sandbox launcher), and the copy ends root-owned and set-user-ID, after
// which it serves requests itself.
#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client_test_support.h"
#include "platform/common/cf_owner.h"
#include "power_event_requests.h"
#include "self_repair_support.h"

namespace {

using client_test::IsScheduled;
using client_test::PowerEventRequest;
using kestrin::CFOwner;
using kestrin_test::ChildChecks;

class ClientSelfRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "copies for another user and the sandbox launcher need root";
        if (!folder_.ready()) GTEST_SKIP() << "no folder here honours set-user-ID";
        ASSERT_TRUE(repairtest::PrepareLauncher());
        ASSERT_TRUE(repairtest::SetLauncherDecision("grant"));
    }

    // Runs the request in the tool as uid 65534, with an authorization of that user, and checks the
    // run's result, the command's status and that the caller is left as it was. Returns what failed.
    static std::string RunAsUser(const std::string &tool, CFDictionaryRef request, OSStatus commandStatus) {
        return kestrin_test::InChild([&] {
            ChildChecks checks;
            if (!repairtest::BecomeUser()) return std::string("could not become the user");
            (void)signal(SIGPIPE, SIG_IGN);
            kestrin::AuthorizationOwner authorization = client_test::NewAuthorization();
            CFOwner<CFURLRef> url(client_test::FileURL(tool));
            const client_test::ProcessState before = client_test::ProcessState::Now();
            CFDictionaryRef response = nullptr;
            checks.expectStatus(
                noErr, KestrinRunRequestInTool(url.get(), authorization.get(), request, &response), "run");
            checks.expect(response != nullptr, "a response");
            if (response != nullptr) {
                checks.expectStatus(commandStatus, KestrinResponseError(response), "command");
                checks.expect(CFDictionaryGetCount(response) == 1, "only the error number in the response");
                CFRelease(response);
            }
            checks.expect(client_test::ProcessState::Now() == before, "descriptors and children as before");
            return checks.failures();
        });
    }

    std::string freshCopy(const std::string &name) { return folder_.copy(KESTRIN_SANDBOX_TOOL, name); }

  private:
    repairtest::CopyFolder folder_;
};

TEST_F(ClientSelfRepairTest, InstallScheduleAndCancelThroughSelfRepair) {
    // A whole second, a week ahead: the store keeps dates to the second.
    CFOwner<CFDateRef> date(CFDateCreate(nullptr, static_cast<CFAbsoluteTime>(static_cast<long long>(
                                                      CFAbsoluteTimeGetCurrent() + 7 * 86400))));
    CFOwner<CFStringRef> identifier(CFStringCreateWithFormat(
        nullptr, nullptr, CFSTR("com.kestrin.client-self-repair-test.%d"), static_cast<int>(getpid())));
    CFOwner<CFDictionaryRef> install(PowerEventRequest(CFSTR("Install"), nullptr, nullptr));
    CFOwner<CFDictionaryRef> schedule(
        PowerEventRequest(CFSTR("SchedulePowerEvent"), date.get(), identifier.get()));
    CFOwner<CFDictionaryRef> cancel(
        PowerEventRequest(CFSTR("CancelScheduledPowerEvent"), date.get(), identifier.get()));

    const struct {
        const char *name;
        CFDictionaryRef request;
        bool scheduledAfter;
    } steps[] = {
        {"Install", install.get(), false},
        {"SchedulePowerEvent", schedule.get(), true},
        {"CancelScheduledPowerEvent", cancel.get(), false},
    };
    std::string lastCopy;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        lastCopy = freshCopy(std::string("kestrin-tool-") + step.name);
        ASSERT_FALSE(lastCopy.empty());
        EXPECT_EQ("", RunAsUser(lastCopy, step.request, kIOReturnSuccess));
        EXPECT_EQ(step.scheduledAfter, IsScheduled(date.get(), identifier.get()));
        struct stat repaired {};
        ASSERT_EQ(0, stat(lastCopy.c_str(), &repaired));
        EXPECT_EQ(0u, repaired.st_uid);
        EXPECT_EQ(repairtest::kUser, repaired.st_gid);
        EXPECT_EQ(04555u, repaired.st_mode & 07777);
    }

    // Repaired: served without a launch, which would now be refused.
    ASSERT_TRUE(repairtest::SetLauncherDecision("refuse"));
    EXPECT_EQ("", RunAsUser(lastCopy, cancel.get(), kIOReturnNotFound));
}

}  // namespace
