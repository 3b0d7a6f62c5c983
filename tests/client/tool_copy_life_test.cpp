// The whole life of a tool copy, as a user lives it: uid 65534 with a home folder of its own (the
// Folder Manager's home redirected there), an application that ships a copy of kestrin-tool-sandbox
// (the sandbox's installed tool, times kept), and consent from the sandbox launcher. The copy is
// absent, placed, repaired by its first request, found trusted by the next placement (and served with
// consent refused), and replaced once the shipped tool's modification time changes; that copy is no
// longer the installed tool's version, and it refuses to serve without asking anyone.
#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client_test_support.h"
#include "folder_manager_internal.h"
#include "platform/common/cf_owner.h"
#include "power_event_requests.h"
#include "self_repair_support.h"
#include "stream_io.h"

namespace {

using kestrin::CFOwner;
using kestrin::coreservices::FolderRoots;
using kestrin::coreservices::SetFolderRootsForTesting;
using kestrin_test::ChildChecks;

std::string PathOf(CFURLRef url) {
    UInt8 path[1024];
    if (url == nullptr || !CFURLGetFileSystemRepresentation(url, true, path, sizeof path)) return "<no path>";
    return reinterpret_cast<const char *>(path);
}

class ToolCopyLifeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a user's copies and the sandbox launcher need root";
        if (!home_.ready()) GTEST_SKIP() << "no folder here honours set-user-ID";
        ASSERT_TRUE(repairtest::PrepareLauncher());
        ASSERT_TRUE(repairtest::SetLauncherDecision("grant"));
        ASSERT_TRUE(app_.ok() && root_.ok());
        ASSERT_EQ(0, chmod(app_.path().c_str(), 0755));
        ASSERT_EQ(0, chmod(root_.path().c_str(), 0755));
        // The application's tool: root's, mode 0755, the sandbox tool's bytes.
        shipped_ = app_ / "kestrin-tool";
        ASSERT_TRUE(kestrin_test::CopyFile(KESTRIN_SANDBOX_TOOL, shipped_, 0755));
        ASSERT_TRUE(kestrin_test::TakeTimesOf(KESTRIN_SANDBOX_TOOL, shipped_));
        const FolderRoots roots{home_.path().c_str(), root_.path().c_str(), nullptr};
        ASSERT_TRUE(SetFolderRootsForTesting(&roots));
        copy_ = home_.pathOf(".local/share/kestrin/kestrin-tool");
    }
    void TearDown() override { (void)SetFolderRootsForTesting(nullptr); }

    // KestrinPlaceToolCopy as the user; the copy's path, or what failed.
    std::string placeAsUser() const {
        const kestrin_test::ChildReport report = kestrin_test::RunInChild([&](ChildChecks &checks) {
            if (!checks.expect(repairtest::BecomeUser(), "becoming the user")) return;
            (void)umask(022);
            CFOwner<CFURLRef> shipped(client_test::FileURL(shipped_));
            CFURLRef copy = nullptr;
            if (!checks.expectStatus(noErr,
                                     KestrinPlaceToolCopy(shipped.get(), kApplicationSupportFolderType,
                                                          CFSTR("kestrin"), CFSTR("kestrin-tool"), &copy),
                                     "placing")) {
                return;
            }
            checks.send(PathOf(copy));
            CFRelease(copy);
        });
        return report.failures.empty() ? report.output : "failed: " + report.failures;
    }

    // "Install" through the copy as the user; what failed, empty when the request ended with `expected`
    // (and, when that is 0, the command succeeded).
    std::string requestAsUser(OSStatus expected = noErr) const {
        return kestrin_test::CheckInChild([&](ChildChecks &checks) {
            if (!checks.expect(repairtest::BecomeUser(), "becoming the user")) return;
            (void)signal(SIGPIPE, SIG_IGN);
            kestrin::AuthorizationOwner authorization = client_test::NewAuthorization();
            CFOwner<CFURLRef> url(client_test::FileURL(copy_));
            CFOwner<CFDictionaryRef> install(
                client_test::PowerEventRequest(CFSTR("Install"), nullptr, nullptr));
            CFDictionaryRef response = nullptr;
            checks.expectStatus(
                expected, KestrinRunRequestInTool(url.get(), authorization.get(), install.get(), &response),
                "the request");
            if (response != nullptr) {
                checks.expectStatus(kIOReturnSuccess, KestrinResponseError(response), "the command");
                CFRelease(response);
            }
        });
    }

    repairtest::CopyFolder home_;
    kestrin_test::TemporaryFolder app_{"kestrin-app"};
    kestrin_test::TemporaryFolder root_{"kestrin-root"};
    std::string shipped_;
    std::string copy_;
};

TEST_F(ToolCopyLifeTest, AbsentPlacedRepairedTrustedReplaced) {
    // Absent.
    EXPECT_FALSE(repairtest::StateOf(copy_).exists);

    // Placed: the user's, not set-user-ID.
    ASSERT_EQ(copy_, placeAsUser());
    repairtest::FileState placed = repairtest::StateOf(copy_);
    EXPECT_EQ(repairtest::kUser, placed.owner) << repairtest::Describe(placed);
    EXPECT_EQ(0755u, placed.mode) << repairtest::Describe(placed);

    // Repaired by its first request, through the launcher.
    ASSERT_EQ("", requestAsUser());
    const repairtest::FileState repaired = repairtest::StateOf(copy_);
    ASSERT_TRUE(repairtest::IsSetUserIdRoot(repaired)) << repairtest::Describe(repaired);
    EXPECT_EQ(04555u, repaired.mode);

    // Trusted: the next placement returns it as it is, and it serves without anyone's consent.
    ASSERT_TRUE(repairtest::SetLauncherDecision("refuse"));
    ASSERT_EQ(copy_, placeAsUser());
    EXPECT_EQ(repaired, repairtest::StateOf(copy_));
    EXPECT_EQ("", requestAsUser());

    // The application ships another version (another modification time): the repaired copy no longer
    // matches it and a placed copy replaces it. That copy is not the installed tool's version either,
    // so its relay refuses before it launches anything: consent refused would have read as
    // errAuthorizationDenied, and the copy stays the user's.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {1800000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, shipped_.c_str(), later, 0));
    ASSERT_EQ(copy_, placeAsUser());
    placed = repairtest::StateOf(copy_);
    EXPECT_EQ(repairtest::kUser, placed.owner) << repairtest::Describe(placed);
    EXPECT_EQ(0755u, placed.mode) << repairtest::Describe(placed);
    struct stat copyTimes {};
    ASSERT_EQ(0, stat(copy_.c_str(), &copyTimes));
    EXPECT_EQ(1800000000, copyTimes.st_mtim.tv_sec);
    EXPECT_EQ("", requestAsUser(kKestrinToolFailedErr));
    EXPECT_EQ(placed, repairtest::StateOf(copy_));
}

}  // namespace
