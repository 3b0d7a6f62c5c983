// Self-repair in this process: the repair of an open file and what a writer could do without its
// check, and relay mode with real privileged instances (the probe tool, launched through the sandbox
// launcher) and its result for every way the transfer can end.
#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "protocol/kestrin_protocol.h"
#include "protocol/kestrin_status.h"
#include "self_repair_support.h"
#include "tool/self_repair_internal.h"
#include "tool_test_support.h"

using namespace repairtest;
using kestrin::repair::kExecutableOpenForWritingErr;
using kestrin::repair::RepairExecutable;
using kestrin::repair::RunRelayMode;
using tooltest::CF;

namespace {

const std::string kProbe = KESTRIN_SELF_REPAIR_PROBE;
const std::string kTool = KESTRIN_TOOL_SANDBOX;

class SelfRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tooltest::ignoreSigPipe();
        if (::geteuid() != 0) GTEST_SKIP() << "owner changes and the sandbox launcher need root";
        if (!folder.ready()) GTEST_SKIP() << "no folder here honours set-user-ID";
    }
    CopyFolder folder;
};

// ---- The repair of an open file ----------------------------------------------------------------

// Each file is held as the case says while a process that runs as the user, set-user-ID root, opens it
// with its effective user lowered and repairs it.
TEST_F(SelfRepairTest, RepairRefusesWhileAnyoneHoldsTheFileOpenForWriting) {
    const struct {
        const char *name;
        bool held, forWriting, mapped;
        OSStatus expected;
        mode_t mode;
    } cases[] = {
        {"nobody else holds it", false, false, false, noErr, 04555},
        {"a descriptor open for reading", true, false, false, noErr, 04555},
        {"a descriptor open for writing", true, true, false, kExecutableOpenForWritingErr, 0555},
        {"a shared writable mapping, its descriptor closed", true, true, true, kExecutableOpenForWritingErr,
         0555},
    };
    const size_t count = std::size(cases);
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<FileHolder>> holders;
    for (size_t i = 0; i < count; ++i) {
        paths.push_back(folder.write("file" + std::to_string(i), "content of file " + std::to_string(i)));
        ASSERT_FALSE(paths.back().empty());
        holders.push_back(std::make_unique<FileHolder>());
        if (cases[i].held) {
            ASSERT_TRUE(holders.back()->start(paths.back(), cases[i].forWriting, cases[i].mapped));
            ASSERT_EQ(holders.back()->openError, 0) << cases[i].name;
        }
    }

    ChildOutcome child = runChild([&](int report) {
        if (::setresuid(kUser, 0, 0) != 0 || ::seteuid(kUser) != 0) return;
        for (size_t i = 0; i < count; ++i) {
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            const int result[2] = {fd < 0 ? -errno : static_cast<int>(RepairExecutable(fd)),
                                   static_cast<int>(::geteuid())};
            if (fd >= 0) (void)::close(fd);
            (void)!::write(report, result, sizeof result);
        }
    });
    ASSERT_EQ(child.report.size(), count * 2 * sizeof(int)) << describeWaitStatus(child.waitStatus);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        int result[2];
        memcpy(result, child.report.data() + i * sizeof result, sizeof result);
        EXPECT_EQ(result[0], cases[i].expected);
        EXPECT_EQ(result[1], static_cast<int>(kUser)) << "the effective user ID was not lowered again";
        FileState state = stateOf(paths[i]);
        EXPECT_EQ(state.owner, 0u);
        EXPECT_EQ(state.group, kUser) << "the group changed";
        EXPECT_EQ(state.mode, cases[i].mode) << describe(state);
        EXPECT_EQ(state.content, "content of file " + std::to_string(i));
    }
}

// What the check above protects against: a descriptor opened for writing while the file was the
// user's survives the change of owner and mode. A plain write clears the set-user-ID bit, but a write
// through a shared mapping changes a set-user-ID root file and keeps the bit. Whether the kernel lets
// such a descriptor meet a running program is recorded too; the end-to-end tests follow either answer.
TEST_F(SelfRepairTest, WhatADescriptorOpenedForWritingBeforehandCanDo) {
    const std::string path = folder.write("file", std::string(64, '.'));
    ASSERT_FALSE(path.empty());
    FileHolder mapping, descriptor;
    ASSERT_TRUE(mapping.start(path, true, true));
    ASSERT_TRUE(descriptor.start(path, true, false));
    ASSERT_EQ(mapping.openError, 0);
    ASSERT_EQ(descriptor.openError, 0);
    // A repair without the check.
    ASSERT_EQ(::chown(path.c_str(), 0, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(path.c_str(), 04555), 0);

    ASSERT_TRUE(mapping.writeThroughIt("MAPPED"));
    FileState state = stateOf(path);
    EXPECT_EQ(state.content.substr(0, 6), "MAPPED");
    EXPECT_EQ(state.mode, 04555u) << "a write through the mapping kept the set-user-ID bit";

    ASSERT_TRUE(descriptor.writeThroughIt("WRITTEN"));
    state = stateOf(path);
    EXPECT_EQ(state.content.substr(8, 7), "WRITTEN");
    EXPECT_EQ(state.mode, 0555u) << "a plain write by the user cleared the set-user-ID bit";

    // Running a program whose file is open for writing, and opening a running program's file for
    // writing.
    const std::string tool = folder.copy(kTool, "tool");
    ASSERT_FALSE(tool.empty());
    int execError = 0;
    {
        FileHolder writer;
        ASSERT_TRUE(writer.start(tool, true, false));
        ChildOutcome run = runChild([&](int report) {
            char *const argv[] = {const_cast<char *>(tool.c_str()), const_cast<char *>("-"), nullptr};
            char *const envp[] = {nullptr};
            ::execve(tool.c_str(), argv, envp);
            const int err = errno;
            (void)!::write(report, &err, sizeof err);
        });
        if (run.report.size() == sizeof execError) memcpy(&execError, run.report.data(), sizeof execError);
    }
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t running = ::fork();
    if (running == 0) {
        (void)::dup2(pipeEnds[0], 0);
        char *const argv[] = {const_cast<char *>(tool.c_str()), nullptr};
        char *const envp[] = {nullptr};
        ::execve(tool.c_str(), argv, envp);
        ::_exit(127);
    }
    (void)::close(pipeEnds[0]);
    // Once exec is through, the tool's file is the program of a running process (which waits for input).
    const std::string exeLink = "/proc/" + std::to_string(running) + "/exe";
    for (int i = 0; i < 5000; ++i) {
        char link[4096] = "";
        const ssize_t n = ::readlink(exeLink.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == tool) break;
        ::usleep(1000);
    }
    FileHolder lateWriter;
    ASSERT_TRUE(lateWriter.start(tool, true, false));
    (void)::close(pipeEnds[1]);
    (void)::kill(running, SIGKILL);  // the holder forked since holds the input's other end too
    (void)::waitpid(running, nullptr, 0);

    const std::string execFact = execError == 0 ? "allowed" : strerror(execError);
    const std::string openFact = lateWriter.openError == 0 ? "allowed" : strerror(lateWriter.openError);
    RecordProperty("exec_of_a_file_open_for_writing", execFact);
    RecordProperty("open_for_writing_of_a_running_program", openFact);
    std::cout << "[ kernel   ] exec of a file open for writing: " << execFact
              << "; open for writing of a running program: " << openFact << std::endl;
}

// ---- Relay mode ---------------------------------------------------------------------------------

struct RelayCase {
    const char *name;
    const char *decision;
    CFDictionaryRef request;  // borrowed
    std::string trailing;     // client bytes after the request, which the privileged instance never reads
    bool ignoreChildren;      // SIGCHLD ignored in the relay, so that its wait finds nothing
    bool pipeOut;             // the relay's output is a pipe, on which descriptors cannot travel
    OSStatus expected;
    bool responds;  // the client receives a response
};

// What the relay (a child running as the user) reports back.
struct RelayReport {
    OSStatus result = 1;
    int received = -1;         // KestrinReceiveMessage's status on the client's end, or -1 untried
    int clientBytes = -1;      // bytes on the client's end, where no response is expected
    int descriptorCount = -1;  // descriptors that arrived with the response
    bool descriptorsHoldTheirText = false;
    bool leftoverBytes = true;     // anything on the client's end beyond one response
    bool sameDescriptors = false;  // the relay holds the descriptors it held before
    bool childrenLeft = true;
    int unreadRequestBytes = -1;  // request bytes the relay never read
};

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
    }
    return fds;
}

RelayReport relayAsUser(const std::string &copy, const RelayCase &c) {
    const std::string input = tooltest::messageOf(c.request) + c.trailing;
    ChildOutcome child = runChild([&](int reportFd) {
        RelayReport report;
        if (!becomeUser()) return;
        if (c.ignoreChildren) (void)::signal(SIGCHLD, SIG_IGN);
        AuthorizationRef authorization = nullptr;
        if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != 0) return;
        tooltest::SocketPair sockets;
        int pipeEnds[2] = {-1, -1};
        if (c.pipeOut && ::pipe(pipeEnds) != 0) return;
        if (!tooltest::writeAll(sockets.client, input) || ::shutdown(sockets.client, SHUT_WR) != 0) return;

        const std::vector<int> before = openDescriptors();
        report.result =
            RunRelayMode(authorization, copy.c_str(), sockets.tool, c.pipeOut ? pipeEnds[1] : sockets.tool);
        report.sameDescriptors = openDescriptors() == before;
        report.childrenLeft = !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
        report.unreadRequestBytes = static_cast<int>(tooltest::readAvailable(sockets.tool, true).size());
        (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);

        if (!c.pipeOut && !c.responds) {
            report.clientBytes = static_cast<int>(tooltest::readAvailable(sockets.client).size());
        } else if (!c.pipeOut) {
            sockets.closeTool();
            CFDictionaryRef response = nullptr;
            report.received = KestrinReceiveMessage(sockets.client, &response);
            if (report.received == 0) {
                CFTypeRef list = CFDictionaryGetValue(response, kKestrinDescriptorKey);
                report.descriptorCount =
                    list == nullptr ? 0 : static_cast<int>(CFArrayGetCount(static_cast<CFArrayRef>(list)));
                report.descriptorsHoldTheirText = true;
                for (int i = 0; i < report.descriptorCount; ++i) {
                    int fd = -1;
                    (void)CFNumberGetValue(
                        static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), i)),
                        kCFNumberIntType, &fd);
                    char text[64] = "";
                    const ssize_t n = ::read(fd, text, sizeof text - 1);
                    if (n < 0 ||
                        std::string(text, static_cast<size_t>(n)) != "descriptor " + std::to_string(i))
                        report.descriptorsHoldTheirText = false;
                }
                KestrinCloseDescriptors(list);
                CFRelease(response);
            }
            char extra;
            report.leftoverBytes = ::read(sockets.client, &extra, 1) != 0;
        }
        (void)!::write(reportFd, &report, sizeof report);
    });
    RelayReport report;
    EXPECT_EQ(child.report.size(), sizeof report) << "relay: " << describeWaitStatus(child.waitStatus);
    if (child.report.size() == sizeof report) memcpy(&report, child.report.data(), sizeof report);
    return report;
}

TEST_F(SelfRepairTest, RelayResultFollowsHowTheTransferEnded) {
    ASSERT_TRUE(prepareLauncher());
    const std::string copy = folder.copy(kProbe, "kestrin-tool");
    ASSERT_FALSE(copy.empty());

    CF<CFNumberRef> two(tooltest::int32(2)), three(tooltest::int32(3)), zero(tooltest::int32(0));
    CF<CFDictionaryRef> describe(tooltest::makeRequest("Describe", {{"DescriptorCount", two.get()}}));
    CF<CFDictionaryRef> exit2(tooltest::makeRequest("Exit", {{"Status", two.get()}}));
    CF<CFDictionaryRef> exit3(tooltest::makeRequest("Exit", {{"Status", three.get()}}));
    CF<CFDictionaryRef> exit0(tooltest::makeRequest("Exit", {{"Status", zero.get()}}));
    CF<CFDictionaryRef> killed(tooltest::makeRequest("Exit", {{"Signal", kCFBooleanTrue}}));
    const std::string unread = "bytes the privileged instance never reads";
    const int requestBytes = static_cast<int>(tooltest::messageOf(describe.get()).size());

    const RelayCase cases[] = {
        {"served, with two descriptors", "grant", describe.get(), "", false, false, noErr, true},
        // The instance ends with bytes of its input unread: Linux reports ECONNRESET at the relay's
        // next read, which counts as the peer gone.
        {"instance exits with 2, input left unread", "grant", exit2.get(), unread, false, false,
         kKestrinAuthDeniedErr, false},
        {"instance exits with 3 after reading everything", "grant", exit3.get(), "", false, false,
         kKestrinUserCanceledErr, false},
        {"instance exits with 0 without a response", "grant", exit0.get(), "", false, false, noErr, false},
        {"instance killed by a signal", "grant", killed.get(), "", false, false, kKestrinToolFailedErr,
         false},
        {"consent refused", "refuse", describe.get(), "", false, false, errAuthorizationDenied, false},
        {"consent dismissed", "dismiss", describe.get(), "", false, false, errAuthorizationCanceled, false},
        {"forwarding fails with another error than EPIPE", "grant", describe.get(), "", false, true, ENOTSOCK,
         false},
        {"instance gone and the wait finds nothing", "grant", exit2.get(), unread, true, false, ECHILD,
         false},
    };
    for (const RelayCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(setLauncherDecision(c.decision));
        RelayReport report = relayAsUser(copy, c);
        EXPECT_EQ(report.result, c.expected);
        EXPECT_TRUE(report.sameDescriptors) << "the relay left descriptors open or closed its own";
        EXPECT_FALSE(report.childrenLeft) << "the privileged instance was not waited for";
        if (c.pipeOut) continue;
        if (c.responds) {
            EXPECT_EQ(report.received, 0);
            EXPECT_EQ(report.descriptorCount, 2);
            EXPECT_TRUE(report.descriptorsHoldTheirText);
            EXPECT_FALSE(report.leftoverBytes) << "the client's end holds more than one response";
        } else {
            EXPECT_EQ(report.clientBytes, 0) << "the client received something";
        }
        if (c.expected == errAuthorizationDenied || c.expected == errAuthorizationCanceled) {
            EXPECT_EQ(report.unreadRequestBytes, requestBytes)
                << "the relay read the request without a launch";
        }
    }
}

}  // namespace
