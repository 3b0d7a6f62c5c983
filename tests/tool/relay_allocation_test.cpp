// The launch hand-off with the n-th allocation failing, for every n: relay mode in this process
// launches a copy of the probe tool through the sandbox launcher (the form goes to the launcher, the
// trampoline hands it to the privileged instance), pumps the request to it and passes its response, two
// descriptors with it, back to the client. The privileged instance runs in its own image, out of the
// allocator's reach; what the relay allocates (the launch's stream, the pump's buffer, the response
// received and sent again, its descriptor list) fails in turn. Each run must end in success with the
// whole response, or in a code for memory that ran out with nothing sent to the client; either way with
// the relay's descriptors as they were, the privileged instance waited for and no block left behind.
#include <CoreServices/MacErrors.h>
#include <Security/Authorization.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "platform/common/authorization_owner.h"
#include "protocol/kestrin_protocol.h"
#include "self_repair_support.h"
#include "stream_io.h"
#include "tool/self_repair_internal.h"
#include "tool_test_support.h"

namespace {

using kestrin::CFOwner;

const std::string kProbe = KESTRIN_SELF_REPAIR_PROBE;

std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
    }
    return fds;
}

TEST(RelayAllocationTest, EveryFailureEndsInAnOutOfMemoryCodeWithNothingSentOrInTheWholeResponse) {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox launcher and the repair need root";
    tooltest::IgnoreSigPipe();
    repairtest::CopyFolder folder;
    if (!folder.ready()) GTEST_SKIP() << "no folder here honours set-user-ID";
    ASSERT_TRUE(repairtest::PrepareLauncher());
    ASSERT_TRUE(repairtest::SetLauncherDecision("grant"));
    const std::string copy = folder.copy(kProbe, "kestrin-tool");
    ASSERT_FALSE(copy.empty());

    AuthorizationRef created = nullptr;
    ASSERT_STATUS(noErr, AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &created));
    const kestrin::AuthorizationOwner authorization(created);
    CFOwner<CFNumberRef> two(tooltest::Int32(2));
    CFOwner<CFDictionaryRef> describe(tooltest::MakeRequest("Describe", {{"DescriptorCount", two.get()}}));
    const std::string request = tooltest::MessageOf(describe.get());

    tooltest::SocketPair sockets;
    std::vector<int> before;
    bool prepared = false;
    long runs = 0;
    kestrin_test::ForEveryAllocationFailure(
        [&] {
            {
                kestrin_test::AllocatorPaused preparing;
                ++runs;
                sockets.reopen();
                prepared = kestrin_test::WriteAll(sockets.client, request) &&
                           ::shutdown(sockets.client, SHUT_WR) == 0;
                before = OpenDescriptors();
            }
            return kestrin::repair::RunRelayMode(authorization.get(), copy.c_str(), sockets.tool,
                                                 sockets.tool);
        },
        [&](OSStatus status) {
            ASSERT_TRUE(prepared);
            EXPECT_EQ(before, OpenDescriptors()) << "the relay left descriptors open or closed its own";
            EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD)
                << "the privileged instance was not waited for";
            sockets.closeTool();
            if (status != noErr) {
                EXPECT_TRUE(kestrin_test::IsOutOfMemoryStatus(status)) << kestrin_test::StatusName(status);
                EXPECT_EQ("", kestrin_test::ReadToEnd(sockets.client)) << "the client received something";
                return;
            }
            CFOwner<CFDictionaryRef> response;
            ASSERT_STATUS(noErr, KestrinReceiveMessage(sockets.client, response.out()));
            EXPECT_EQ("", kestrin_test::ReadToEnd(sockets.client)) << "more than one response";
            const auto list =
                static_cast<CFArrayRef>(CFDictionaryGetValue(response.get(), kKestrinDescriptorKey));
            ASSERT_TRUE(list != nullptr && CFGetTypeID(list) == CFArrayGetTypeID());
            ASSERT_EQ(2, CFArrayGetCount(list));
            for (CFIndex i = 0; i < 2; ++i) {
                int fd = -1;
                ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(list, i)),
                                             kCFNumberIntType, &fd));
                EXPECT_EQ("descriptor " + std::to_string(i), kestrin_test::ReadToEnd(fd));
            }
            KestrinCloseDescriptors(list);
        });
    std::cout << "[ sweep    ] relay: " << runs << " runs" << std::endl;
}

}  // namespace
