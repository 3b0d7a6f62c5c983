// Self-repair in this process: the repair of an open file and what a writer could do without its
// check, and relay mode with real privileged instances (the probe tool, launched through the sandbox
// launcher) and its result for every way the transfer can end.
#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
using kestrin::repair::kCopyNotRepairableErr;
using kestrin::repair::kExecutableOpenForWritingErr;
using kestrin::repair::RefuseUnrepairableCopy;
using kestrin::repair::RepairExecutable;
using kestrin::repair::RunRelayMode;
using kestrin_test::ChildChecks;
using kestrin_test::ChildReport;
using kestrin_test::RunInChild;
using tooltest::CFOwner;

namespace {

const std::string kProbe = KESTRIN_SELF_REPAIR_PROBE;
const std::string kTool = KESTRIN_TOOL_SANDBOX;

class SelfRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tooltest::IgnoreSigPipe();
        if (::geteuid() != 0) GTEST_SKIP() << "owner changes and the sandbox launcher need root";
        if (!folder_.ready()) GTEST_SKIP() << "no folder here honours set-user-ID";
    }
    CopyFolder folder_;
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
        paths.push_back(folder_.write("file" + std::to_string(i), "content of file " + std::to_string(i)));
        ASSERT_FALSE(paths.back().empty());
        holders.push_back(std::make_unique<FileHolder>());
        if (cases[i].held) {
            ASSERT_TRUE(holders.back()->start(paths.back(), cases[i].forWriting, cases[i].mapped));
            ASSERT_EQ(holders.back()->openError, 0) << cases[i].name;
        }
    }

    const ChildReport child = RunInChild([&](ChildChecks &checks) {
        if (!checks.expect(::setresuid(kUser, 0, 0) == 0 && ::seteuid(kUser) == 0, "becoming the user"))
            return;
        for (size_t i = 0; i < count; ++i) {
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            const int result[2] = {fd < 0 ? -errno : static_cast<int>(RepairExecutable(fd)),
                                   static_cast<int>(::geteuid())};
            if (fd >= 0) (void)::close(fd);
            checks.send(result, sizeof result);
        }
    });
    ASSERT_EQ("", child.failures);
    ASSERT_EQ(child.output.size(), count * 2 * sizeof(int));
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        int result[2];
        memcpy(result, child.output.data() + i * sizeof result, sizeof result);
        EXPECT_EQ(result[0], cases[i].expected);
        EXPECT_EQ(result[1], static_cast<int>(kUser)) << "the effective user ID was not lowered again";
        FileState state = StateOf(paths[i]);
        EXPECT_EQ(state.owner, 0u);
        EXPECT_EQ(state.group, kUser) << "the group changed";
        EXPECT_EQ(state.mode, cases[i].mode) << Describe(state);
        EXPECT_EQ(state.content, "content of file " + std::to_string(i));
    }
}

// ---- The moment the set-user-ID bit is granted ------------------------------------------------------

// Every fchmod of this test program passes here: the repair's calls are observed, and a writer can be
// made to arrive at the very moment the set-user-ID bit is asked for.
constexpr size_t kMaxObservedModes = 8;
mode_t observedModes[kMaxObservedModes];
size_t observedModeCount = 0;
const char *writerPath = nullptr;  // opened for writing from another process when the bit is asked for
int writerOutcome = 0;             // what that open gave: 1 a descriptor, else -errno

// Opens the file for writing in a forked process with the caller's credentials, and reports whether
// it got a descriptor. Without blocking: a writer held back by a lease sees EWOULDBLOCK, and its
// attempt alone breaks the lease.
int OpenForWritingElsewhere(const char *path) {
    int ends[2];
    if (::pipe(ends) != 0) return -errno;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const int outcome = fd >= 0 ? 1 : -errno;
        (void)!::write(ends[1], &outcome, sizeof outcome);
        ::_exit(0);
    }
    (void)::close(ends[1]);
    int outcome = -ECHILD;
    if (pid > 0) {
        (void)!::read(ends[0], &outcome, sizeof outcome);
        (void)::waitpid(pid, nullptr, 0);
    }
    (void)::close(ends[0]);
    return outcome;
}

}  // namespace

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (observedModeCount < kMaxObservedModes) observedModes[observedModeCount++] = mode & 07777;
    if ((mode & S_ISUID) != 0 && writerPath != nullptr) writerOutcome = OpenForWritingElsewhere(writerPath);
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace {

// The bit is granted only while nobody can hold the file open for writing: not asked for at all while a
// writer exists, and taken away again, before that writer gets a descriptor, when one comes at the very
// moment it is granted.
TEST_F(SelfRepairTest, TheSetUserIdBitIsNeverGrantedWhileAWriterCanHoldTheFile) {
    const struct {
        const char *name;
        bool writerBefore;  // a process of the user holds it open for writing from the start
        bool writerAtGrant;
        OSStatus expected;
        bool bitAskedFor;
    } cases[] = {
        {"no writer", false, false, noErr, true},
        {"a writer from before", true, false, kExecutableOpenForWritingErr, false},
        {"a writer as the bit is granted", false, true, kExecutableOpenForWritingErr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_.write(
            std::string("file-") + (c.writerBefore ? "b" : "n") + (c.writerAtGrant ? "g" : "n"), "content");
        ASSERT_FALSE(path.empty());
        FileHolder holder;
        if (c.writerBefore) {
            ASSERT_TRUE(holder.start(path, true, false));
            ASSERT_EQ(holder.openError, 0);
        }
        const bool writerAtGrant = c.writerAtGrant;
        const ChildReport child = RunInChild([&](ChildChecks &checks) {
            if (!checks.expect(::setresuid(kUser, 0, 0) == 0 && ::seteuid(kUser) == 0, "becoming the user"))
                return;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (!checks.expect(fd >= 0, std::string("opening the copy: ") + strerror(errno))) return;
            observedModeCount = 0;
            writerPath = writerAtGrant ? path.c_str() : nullptr;
            const int result[2] = {static_cast<int>(RepairExecutable(fd)), writerOutcome};
            bool bitAskedFor = false;
            for (size_t i = 0; i < observedModeCount; ++i) bitAskedFor |= (observedModes[i] & S_ISUID) != 0;
            (void)::close(fd);
            checks.send(result, sizeof result);
            checks.send(&bitAskedFor, sizeof bitAskedFor);
        });
        int result[2];
        bool bitAskedFor = false;
        ASSERT_EQ("", child.failures);
        ASSERT_EQ(child.output.size(), sizeof result + sizeof bitAskedFor);
        memcpy(result, child.output.data(), sizeof result);
        memcpy(&bitAskedFor, child.output.data() + sizeof result, sizeof bitAskedFor);
        EXPECT_EQ(result[0], c.expected);
        EXPECT_EQ(bitAskedFor, c.bitAskedFor);
        if (c.writerAtGrant) {
            EXPECT_EQ(result[1], -EWOULDBLOCK) << "the writer got a descriptor";
        }
        const FileState state = StateOf(path);
        EXPECT_EQ(state.owner, 0u);
        EXPECT_EQ(state.mode, c.expected == noErr ? 04555u : 0555u) << Describe(state);
    }
}

// What the check above protects against: a descriptor opened for writing while the file was the
// user's survives the change of owner and mode. A plain write clears the set-user-ID bit, but a write
// through a shared mapping changes a set-user-ID root file and keeps the bit. Whether the kernel lets
// such a descriptor meet a running program is recorded too; the end-to-end tests follow either answer.
TEST_F(SelfRepairTest, WhatADescriptorOpenedForWritingBeforehandCanDo) {
    const std::string path = folder_.write("file", std::string(64, '.'));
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
    FileState state = StateOf(path);
    EXPECT_EQ(state.content.substr(0, 6), "MAPPED");
    EXPECT_EQ(state.mode, 04555u) << "a write through the mapping kept the set-user-ID bit";

    ASSERT_TRUE(descriptor.writeThroughIt("WRITTEN"));
    state = StateOf(path);
    EXPECT_EQ(state.content.substr(8, 7), "WRITTEN");
    EXPECT_EQ(state.mode, 0555u) << "a plain write by the user cleared the set-user-ID bit";

    // Running a program whose file is open for writing, and opening a running program's file for
    // writing.
    const std::string tool = folder_.copy(kTool, "tool");
    ASSERT_FALSE(tool.empty());
    int execError = 0;
    {
        FileHolder writer;
        ASSERT_TRUE(writer.start(tool, true, false));
        // Only a failed exec reports (the report's pipe closes on exec).
        const ChildReport run = RunInChild([&](ChildChecks &checks) {
            char *const argv[] = {const_cast<char *>(tool.c_str()), const_cast<char *>("-"), nullptr};
            char *const envp[] = {nullptr};
            ::execve(tool.c_str(), argv, envp);
            const int err = errno;
            checks.send(&err, sizeof err);
        });
        if (run.output.size() == sizeof execError) memcpy(&execError, run.output.data(), sizeof execError);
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

std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
    }
    return fds;
}

RelayReport RelayAsUser(const std::string &copy, const RelayCase &c) {
    const std::string input = tooltest::MessageOf(c.request) + c.trailing;
    const ChildReport child = RunInChild([&](ChildChecks &checks) {
        RelayReport report;
        if (!checks.expect(BecomeUser(), "becoming the user")) return;
        if (c.ignoreChildren) (void)::signal(SIGCHLD, SIG_IGN);
        AuthorizationRef authorization = nullptr;
        if (!checks.expectStatus(
                noErr, AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization),
                "creating an authorization"))
            return;
        tooltest::SocketPair sockets;
        int pipeEnds[2] = {-1, -1};
        if (c.pipeOut && !checks.expect(::pipe(pipeEnds) == 0, "making the output pipe")) return;
        if (!checks.expect(
                tooltest::WriteAll(sockets.client, input) && ::shutdown(sockets.client, SHUT_WR) == 0,
                "writing the request"))
            return;

        const std::vector<int> before = OpenDescriptors();
        report.result =
            RunRelayMode(authorization, copy.c_str(), sockets.tool, c.pipeOut ? pipeEnds[1] : sockets.tool);
        report.sameDescriptors = OpenDescriptors() == before;
        report.childrenLeft = !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
        report.unreadRequestBytes = static_cast<int>(tooltest::ReadAvailable(sockets.tool, true).size());
        (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);

        if (!c.pipeOut && !c.responds) {
            report.clientBytes = static_cast<int>(tooltest::ReadAvailable(sockets.client).size());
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
        checks.send(&report, sizeof report);
    });
    RelayReport report;
    EXPECT_EQ("", child.failures) << "in the relay";
    EXPECT_EQ(child.output.size(), sizeof report) << "relay";
    if (child.output.size() == sizeof report) memcpy(&report, child.output.data(), sizeof report);
    return report;
}

// Relay mode launches only a copy that a repair can make trusted: one its user owns and may change.
TEST_F(SelfRepairTest, OnlyACopyThatARepairCanHelpIsLaunched) {
    const struct {
        const char *name;
        uid_t owner;
        mode_t mode;
        unsigned attribute;  // FS_IMMUTABLE_FL, FS_APPEND_FL or 0
        OSStatus expected;
    } cases[] = {
        {"fresh copy of the user", kUser, 0755, 0, noErr},
        {"repaired, the bit ignored", 0, 04555, 0, kCopyNotRepairableErr},
        {"root-owned without the bit, after a refused repair", 0, 0555, 0, kCopyNotRepairableErr},
        {"the user's, immutable", kUser, 0755, FS_IMMUTABLE_FL, kCopyNotRepairableErr},
        {"the user's, append-only", kUser, 0755, FS_APPEND_FL, kCopyNotRepairableErr},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = folder_.write("copy" + std::to_string(i), "copy");
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)) == 0 &&
                    ::chmod(path.c_str(), c.mode) == 0);
        if (c.attribute != 0 && !SetAttribute(path, c.attribute, true)) {
            RecordProperty("file_attributes", "this file system has no immutable or append-only attribute");
            continue;
        }
        EXPECT_EQ(RefuseUnrepairableCopy(path.c_str()), c.expected);
        if (c.attribute != 0) {
            EXPECT_TRUE(SetAttribute(path, c.attribute, false));
        }
    }
    EXPECT_EQ(RefuseUnrepairableCopy(folder_.pathOf("missing").c_str()), ENOENT);
}

TEST_F(SelfRepairTest, RelayResultFollowsHowTheTransferEnded) {
    ASSERT_TRUE(PrepareLauncher());
    const std::string copy = folder_.copy(kProbe, "kestrin-tool");
    ASSERT_FALSE(copy.empty());

    CFOwner<CFNumberRef> two(tooltest::Int32(2)), three(tooltest::Int32(3)), zero(tooltest::Int32(0));
    CFOwner<CFDictionaryRef> describe(tooltest::MakeRequest("Describe", {{"DescriptorCount", two.get()}}));
    CFOwner<CFDictionaryRef> exit2(tooltest::MakeRequest("Exit", {{"Status", two.get()}}));
    CFOwner<CFDictionaryRef> exit3(tooltest::MakeRequest("Exit", {{"Status", three.get()}}));
    CFOwner<CFDictionaryRef> exit0(tooltest::MakeRequest("Exit", {{"Status", zero.get()}}));
    CFOwner<CFDictionaryRef> killed(tooltest::MakeRequest("Exit", {{"Signal", kCFBooleanTrue}}));
    const std::string unread = "bytes the privileged instance never reads";
    const int requestBytes = static_cast<int>(tooltest::MessageOf(describe.get()).size());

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
        ASSERT_TRUE(SetLauncherDecision(c.decision));
        RelayReport report = RelayAsUser(copy, c);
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
