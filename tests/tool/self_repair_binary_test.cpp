// Self-repair with three real processes: a client here, a fresh copy of the tool (owned by uid 65534,
// mode 0755, in a folder of that user) run by uid 65534 as the relay, and the privileged instance that
// the sandbox launcher starts. The copy is kestrin-tool-sandbox, or the probe build of the tool where a
// case needs a command procedure of its own.
#include <CoreServices/MacErrors.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <Security/Authorization.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "protocol/kestrin_protocol.h"
#include "self_repair_support.h"
#include "tool_runner.h"
#include "tool_test_support.h"

using namespace repairtest;
using kestrin_test::CheckInChild;
using kestrin_test::ChildChecks;
using kestrin_test::ChildReport;
using kestrin_test::RunInChild;
using tooltest::CFOwner;
using tooltest::ServedWith;
using tooltest::ToolResult;
using tooltest::ToolRun;

namespace {

const std::string kTool = KESTRIN_TOOL_SANDBOX;
const std::string kProbe = KESTRIN_SELF_REPAIR_PROBE;
constexpr int kExecFailed = 127;  // the runner's child status when execve fails

std::string IdBytes(pid_t pid) {
    const int32_t id = static_cast<int32_t>(pid);
    return std::string(reinterpret_cast<const char *>(&id), sizeof id);
}

bool StoreHolds(CFStringRef identifier) {
    CFOwner<CFArrayRef> events(IOPMCopyScheduledPowerEvents());
    for (CFIndex i = 0; events.get() != nullptr && i < CFArrayGetCount(events.get()); ++i) {
        auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events.get(), i));
        CFTypeRef by = CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventAppNameKey));
        if (by != nullptr && CFEqual(by, identifier)) return true;
    }
    return false;
}

// A wake-up an hour ahead under an identifier of this test process's own, and the requests that
// schedule and cancel it.
struct HourAheadEvent {
    explicit HourAheadEvent(const char *name)
        : identifier(tooltest::Str(
              ("org.kestrin.test." + std::string(name) + "." + std::to_string(::getpid())).c_str())),
          date(CFDateCreate(nullptr, static_cast<CFAbsoluteTime>(
                                         static_cast<long long>(CFAbsoluteTimeGetCurrent()) + 3600))),
          schedule(tooltest::MakeRequest("SchedulePowerEvent", {{"PowerEventDate", date.get()},
                                                                {"PowerEventIdentifier", identifier.get()}})),
          cancel(tooltest::MakeRequest(
              "CancelScheduledPowerEvent",
              {{"PowerEventDate", date.get()}, {"PowerEventIdentifier", identifier.get()}})) {}

    CFOwner<CFStringRef> identifier;
    CFOwner<CFDateRef> date;
    CFOwner<CFDictionaryRef> schedule;
    CFOwner<CFDictionaryRef> cancel;
};

// After the change of user, no_new_privs and a filter that kills the process at any attempt to start
// another one: a relay that goes for the launch dies by SIGSYS.
bool ForbidNewProcesses() {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    const std::vector<uint32_t> calls = {
        __NR_clone,
#ifdef __NR_clone3
        __NR_clone3,
#endif
#ifdef __NR_fork
        __NR_fork,
#endif
#ifdef __NR_vfork
        __NR_vfork,
#endif
    };
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (size_t i = 0; i < calls.size(); ++i)  // a match jumps over the rest and the allow, to the kill
        filter.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i], static_cast<uint8_t>(calls.size() - i), 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The privileged instance seen from a launch of its own, by the user, with nothing on its input: how it
// ended, and whether it wrote exactly its process ID ("exit 4, its process ID").
ChildReport LaunchDirectly(const std::string &copy) {
    return RunInChild([&](ChildChecks &checks) {
        AuthorizationRef authorization = nullptr;
        FILE *stream = nullptr;
        char argument[] = "--self-repair";
        char *const arguments[] = {argument, nullptr};
        if (!checks.expect(BecomeUser(), "becoming the user") ||
            !checks.expectStatus(
                noErr, AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization),
                "creating an authorization") ||
            !checks.expectStatus(
                noErr,
                AuthorizationExecuteWithPrivileges(authorization, copy.c_str(), kAuthorizationFlagDefaults,
                                                   arguments, &stream),
                "the launch"))
            return;
        (void)::shutdown(fileno(stream), SHUT_WR);
        std::string written;
        char chunk[256];
        for (ssize_t n; (n = ::read(fileno(stream), chunk, sizeof chunk)) > 0;)
            written.append(chunk, static_cast<size_t>(n));
        (void)::fclose(stream);
        int waitStatus = 0;
        const pid_t instance = ::waitpid(-1, &waitStatus, 0);
        const std::string line =
            DescribeWaitStatus(waitStatus) + ", " +
            (written == IdBytes(instance) ? "its process ID" : std::to_string(written.size()) + " bytes");
        checks.send(line);
    });
}

class SelfRepairBinaryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tooltest::IgnoreSigPipe();
        if (::geteuid() != 0) GTEST_SKIP() << "the sandbox launcher and the copies' owners need root";
        if (!folder_.ready()) GTEST_SKIP() << "no folder here honours set-user-ID";
        ASSERT_TRUE(PrepareLauncher());
        ASSERT_TRUE(SetLauncherDecision("grant"));
        form_ = tooltest::ExternalFormOfUser(kUser);
        ASSERT_EQ(form_.size(), 32u);
        CFOwner<CFDictionaryRef> install(tooltest::MakeRequest("Install"));
        installMessage_ = tooltest::MessageOf(install.get());
    }

    // The copy run by the user as a client starts it; extra runs in its child after the change of user.
    static ToolRun UserRun(const std::string &path, const std::string &input,
                           std::function<bool()> extra = nullptr) {
        ToolRun run;
        run.executable = path;
        run.args = {path};
        run.input = input;
        run.childSetup = [extra] {
            if (!BecomeUser() || (extra && !extra())) ::_exit(125);
        };
        return run;
    }

    CopyFolder folder_;
    std::string form_;
    std::string installMessage_;
};

TEST_F(SelfRepairBinaryTest, ServedThroughSelfRepairThenInRequestMode) {
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    const FileState fresh = StateOf(copy);

    EXPECT_TRUE(ServedWith(RunTool(UserRun(copy, form_ + installMessage_)), noErr));
    const FileState repaired = StateOf(copy);
    EXPECT_EQ(repaired.owner, 0u);
    EXPECT_EQ(repaired.group, fresh.group) << "the group changed";
    EXPECT_EQ(repaired.mode, 04555u);
    EXPECT_EQ(repaired.inode, fresh.inode);
    EXPECT_TRUE(repaired.content == fresh.content) << "the content changed";

    // Root at entry now: served without a launch, which would be refused.
    ASSERT_TRUE(SetLauncherDecision("refuse"));
    EXPECT_TRUE(ServedWith(RunTool(UserRun(copy, form_ + installMessage_)), noErr));
    EXPECT_TRUE(StateOf(copy) == repaired);
}

// A response of every property-list type, and three descriptors: the client receives what the
// privileged instance sent, and nothing else. The instance runs as a set-user-ID start by the user
// would: the user as its real user, root as its saved one and, at the command, the user as its
// effective one; and the user can neither trace it nor read its memory.
TEST_F(SelfRepairBinaryTest, ResponseAndDescriptorsArriveAsTheInstanceSentThem) {
    const std::string copy = folder_.copy(kProbe, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    const UInt8 bytes[] = {0, 1, 2, 0xFE, 0xFF};
    CFOwner<CFStringRef> text(
        tooltest::Str("Gr\xC3\xBC\xC3\x9F"
                      "e \xE2\x9C\x93"));
    CFOwner<CFDateRef> date(CFDateCreate(nullptr, 800000000.0));
    CFOwner<CFDataRef> data(CFDataCreate(nullptr, bytes, sizeof bytes));
    const double realValue = -2.5;
    CFOwner<CFNumberRef> real(CFNumberCreate(nullptr, kCFNumberDoubleType, &realValue));
    CFTypeRef listValues[] = {real.get(), kCFBooleanTrue, text.get()};
    CFOwner<CFArrayRef> list(CFArrayCreate(nullptr, listValues, 3, &kCFTypeArrayCallBacks));
    CFOwner<CFDictionaryRef> payload(tooltest::MakeDictionary(
        {{"Text", text.get()}, {"When", date.get()}, {"Bytes", data.get()}, {"List", list.get()}}));
    CFOwner<CFNumberRef> three(tooltest::Int32(3)), zero(tooltest::Int32(0)), user(tooltest::Int32(kUser));
    CFOwner<CFNumberRef> notPermitted(tooltest::Int32(EPERM)), accessDenied(tooltest::Int32(EACCES));
    const std::string lowered = std::to_string(kUser) + "," + std::to_string(kUser) + ",0";
    CFOwner<CFStringRef> userIds(tooltest::Str(lowered.c_str()));
    CFOwner<CFDictionaryRef> request(
        tooltest::MakeRequest("Describe", {{"Payload", payload.get()}, {"DescriptorCount", three.get()}}));
    CFOwner<CFDictionaryRef> expected(
        tooltest::MakeDictionary({{"Payload", payload.get()},
                                  {"RealUser", user.get()},
                                  {"UserIds", userIds.get()},
                                  {"PtraceError", notPermitted.get()},
                                  {"MemError", accessDenied.get()},
                                  {"AuthorizationUser", user.get()},
                                  {"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", zero.get()}}));

    tooltest::SocketPair sockets;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(sockets.tool, 0) < 0 || ::dup2(sockets.tool, 1) < 0 || !BecomeUser()) ::_exit(125);
        char *const argv[] = {const_cast<char *>(copy.c_str()), nullptr};
        char *const envp[] = {nullptr};
        ::execve(copy.c_str(), argv, envp);
        ::_exit(kExecFailed);
    }
    sockets.closeTool();
    ASSERT_TRUE(tooltest::WriteAll(sockets.client, form_ + tooltest::MessageOf(request.get())));
    ASSERT_EQ(::shutdown(sockets.client, SHUT_WR), 0);
    CFDictionaryRef received = nullptr;
    const OSStatus receiveStatus = KestrinReceiveMessage(sockets.client, &received);
    char extra = 0;
    const ssize_t more = ::read(sockets.client, &extra, 1);
    int waitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &waitStatus, 0), pid);

    EXPECT_EQ(DescribeWaitStatus(waitStatus), "exit 0");
    ASSERT_EQ(receiveStatus, noErr);
    CFOwner<CFDictionaryRef> response(received);
    EXPECT_EQ(more, 0) << "more than one response arrived";
    CFTypeRef descriptors = CFDictionaryGetValue(response.get(), kKestrinDescriptorKey);
    ASSERT_NE(descriptors, nullptr);
    ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(descriptors)), 3);
    for (CFIndex i = 0; i < 3; ++i) {
        int fd = -1;
        ASSERT_TRUE(CFNumberGetValue(
            static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(descriptors), i)),
            kCFNumberIntType, &fd));
        char content[64] = "";
        const ssize_t n = ::read(fd, content, sizeof content);
        EXPECT_EQ(std::string(content, n > 0 ? static_cast<size_t>(n) : 0),
                  "descriptor " + std::to_string(i));
        EXPECT_EQ(::read(fd, content, sizeof content), 0) << "the pipe's write end is still open somewhere";
    }
    KestrinCloseDescriptors(descriptors);
    CFOwner<CFMutableDictionaryRef> rest(CFDictionaryCreateMutableCopy(nullptr, 0, response.get()));
    CFDictionaryRemoveValue(rest.get(), kKestrinDescriptorKey);
    EXPECT_TRUE(CFEqual(rest.get(), expected.get())) << tooltest::Describe(rest.get());
    EXPECT_EQ(StateOf(copy).mode, 04555u);
}

TEST_F(SelfRepairBinaryTest, RefusedOrDismissedConsentWritesNothing) {
    const struct {
        const char *decision;
        int exitStatus;
    } cases[] = {{"refuse", 2}, {"dismiss", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.decision);
        const std::string copy = folder_.copy(kTool, std::string("kestrin-tool-") + c.decision);
        ASSERT_FALSE(copy.empty());
        const FileState fresh = StateOf(copy);
        ASSERT_TRUE(SetLauncherDecision(c.decision));
        ToolResult result = RunTool(UserRun(copy, form_ + installMessage_));
        EXPECT_TRUE(result.exited(c.exitStatus)) << result.how();
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.unreadInput, installMessage_) << "the relay read more than the form";
        EXPECT_TRUE(StateOf(copy) == fresh) << Describe(StateOf(copy));
    }
}

// The repair fails: an immutable copy refuses its change of owner, as a file system may. Relay mode
// never launches such a copy (CopiesNoRepairCanHelpAreRefusedWithoutALaunch), so the privileged
// instance is launched here directly. (A copy held open for writing is refused too, but on kernels that
// deny such a file to exec the launch never gets that far; see WritableDescriptorOpenedBeforehand.)
TEST_F(SelfRepairBinaryTest, AFailedRepairWritesOnlyTheProcessIdToTheRelay) {
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    const FileState fresh = StateOf(copy);
    if (!SetImmutable(copy, true)) GTEST_SKIP() << "this file system has no immutable attribute";

    const ChildReport launch = LaunchDirectly(copy);
    EXPECT_EQ("", launch.failures);
    EXPECT_EQ(launch.output, "exit 4, its process ID");
    EXPECT_TRUE(SetImmutable(copy, false));
    EXPECT_TRUE(StateOf(copy) == fresh) << Describe(StateOf(copy));
}

// The client has written its request and gone before the relay forwards the response: the relay's
// result is the privileged instance's, which served the request.
TEST_F(SelfRepairBinaryTest, ClientGoneBeforeTheResponseIsForwarded) {
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    const HourAheadEvent event("self-repair");

    ToolRun run = UserRun(copy, form_ + tooltest::MessageOf(event.schedule.get()));
    run.clientGoneBeforeStart = true;
    ToolResult result = RunTool(run);
    EXPECT_TRUE(result.exited(0)) << result.how();
    EXPECT_TRUE(StoreHolds(event.identifier.get())) << "the privileged instance did not serve the request";
    EXPECT_EQ(StateOf(copy).mode, 04555u);

    EXPECT_TRUE(ServedWith(RunTool(UserRun(copy, form_ + tooltest::MessageOf(event.cancel.get()))), noErr));
    EXPECT_FALSE(StoreHolds(event.identifier.get()));
}

TEST_F(SelfRepairBinaryTest, SelfRepairStartedByHand) {
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    const FileState fresh = StateOf(copy);
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        bool asUser;
        bool writesProcessId;
    } cases[] = {
        {"by the user", {"--self-repair"}, true, true},
        {"by root, without a launch", {"--self-repair"}, false, true},
        {"with a second argument", {"--self-repair", "x"}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = c.asUser ? UserRun(copy, form_ + installMessage_) : ToolRun{};
        run.executable = copy;
        run.input = form_ + installMessage_;
        run.args = {copy};
        run.args.insert(run.args.end(), c.arguments.begin(), c.arguments.end());
        pid_t pid = -1;
        run.beforeInput = [&pid](pid_t started) {
            pid = started;
            return true;
        };
        ToolResult result = RunTool(run);
        EXPECT_TRUE(result.exited(1)) << result.how();
        EXPECT_EQ(result.output, c.writesProcessId ? IdBytes(pid) : "");
        EXPECT_EQ(result.unreadInput, run.input) << "the tool read its input";
        EXPECT_TRUE(StateOf(copy) == fresh) << Describe(StateOf(copy));
    }
}

// The relay lives under the reset's soft process limit of 100, which Linux counts over all of the
// user's processes.
TEST_F(SelfRepairBinaryTest, UserWithMoreThanOneHundredProcesses) {
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    UserProcesses sleepers(110);
    EXPECT_GT(sleepers.running(), 100);

    ToolRun run = UserRun(copy, form_ + installMessage_);
    run.childSetup = [] {
        // Room for the client's own start; the tool lowers the soft limit to 100 again.
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(125);
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || !BecomeUser()) ::_exit(125);
    };
    ToolResult result = RunTool(run);
    sleepers.end();
    EXPECT_TRUE(ServedWith(result, noErr));
    EXPECT_EQ(StateOf(copy).mode, 04555u);
}

// The user swaps the file at the copy's path for another of theirs while the privileged instance runs,
// after it has looked up its path and before it repairs (the probe holds there until the swap): the
// file it runs from is repaired, the swapped-in one is left as it was.
TEST_F(SelfRepairBinaryTest, FileSwappedInAtThePathIsLeftUntouched) {
    const std::string copy = folder_.copy(kProbe, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    ASSERT_EQ(::link(copy.c_str(), folder_.pathOf("running").c_str()), 0);
    const std::string impostor = folder_.write("impostor", "#!/bin/sh\necho not the tool\n");
    ASSERT_FALSE(impostor.empty());
    const FileState impostorBefore = StateOf(impostor);

    std::atomic<bool> swapped{false};
    std::thread user([&] {
        const std::string ready = folder_.pathOf("swap-ready");
        for (int i = 0; i < 30000 && ::access(ready.c_str(), F_OK) != 0; ++i) ::usleep(1000);
        swapped = CheckInChild([&](ChildChecks &checks) {
                      if (!checks.expect(BecomeUser(), "becoming the user")) return;
                      checks.expect(::rename(impostor.c_str(), copy.c_str()) == 0, "renaming the impostor");
                  }).empty();
    });
    ToolResult result = RunTool(UserRun(copy, form_ + installMessage_));
    user.join();

    ASSERT_TRUE(swapped) << "the swap did not happen while the privileged instance ran";
    EXPECT_TRUE(ServedWith(result, noErr));
    EXPECT_TRUE(StateOf(copy) == impostorBefore) << "swapped-in file: " << Describe(StateOf(copy));
    const FileState running = StateOf(folder_.pathOf("running"));
    EXPECT_EQ(running.owner, 0u);
    EXPECT_EQ(running.mode, 04555u) << "the file the instance ran from: " << Describe(running);
}

// A descriptor open for writing (here a shared writable mapping, which a write does not take the
// set-user-ID bit from) must never meet a set-user-ID root copy. This kernel either refuses to run a
// file that is open for writing and to open a running program's file for writing (ETXTBSY), and the
// copy never gets repaired while the descriptor exists; or it allows both, and the privileged instance
// refuses the repair (exit 4, mode 0555). Each case checks whichever answer the kernel gives.
TEST_F(SelfRepairBinaryTest, WritableDescriptorOpenedBeforehand) {
    // Opened before the client starts the copy.
    {
        SCOPED_TRACE("opened before the client starts the copy");
        const std::string copy = folder_.copy(kTool, "kestrin-tool-before");
        ASSERT_FALSE(copy.empty());
        const FileState fresh = StateOf(copy);
        FileHolder writer;
        ASSERT_TRUE(writer.start(copy, true, true));
        ASSERT_EQ(writer.openError, 0);
        ToolResult result = RunTool(UserRun(copy, form_ + installMessage_));
        const FileState after = StateOf(copy);
        EXPECT_FALSE(IsSetUserIdRoot(after)) << Describe(after);
        EXPECT_EQ(result.output, "");
        if (result.exited(kExecFailed)) {
            RecordProperty("writer_before_start", "the copy could not be run");
            EXPECT_TRUE(after == fresh) << Describe(after);
        } else {
            RecordProperty("writer_before_start", "the repair was refused");
            EXPECT_TRUE(result.exited(4)) << result.how();
            EXPECT_EQ(after.owner, 0u);
            EXPECT_EQ(after.mode, 0555u);
        }
    }
    // Opened while the relay runs from the copy and waits for its input.
    {
        SCOPED_TRACE("opened while the relay waits for its input");
        const std::string copy = folder_.copy(kTool, "kestrin-tool-during");
        ASSERT_FALSE(copy.empty());
        FileHolder writer;
        ToolRun run = UserRun(copy, form_ + installMessage_);
        run.beforeInput = [&](pid_t relay) {
            const std::string exe = "/proc/" + std::to_string(relay) + "/exe";
            for (int i = 0; i < 5000; ++i) {  // until exec is through
                char link[4096] = "";
                const ssize_t n = ::readlink(exe.c_str(), link, sizeof link - 1);
                if (n > 0 && std::string(link, static_cast<size_t>(n)) == copy) break;
                ::usleep(1000);
            }
            return writer.start(copy, true, true);
        };
        ToolResult result = RunTool(run);
        const FileState after = StateOf(copy);
        if (writer.openError == ETXTBSY) {
            RecordProperty("writer_during_relay", "could not be opened");
            EXPECT_TRUE(ServedWith(result, noErr));
            EXPECT_EQ(after.mode, 04555u);
        } else {
            RecordProperty("writer_during_relay", "the repair was refused");
            EXPECT_EQ(writer.openError, 0);
            EXPECT_TRUE(result.exited(4)) << result.how();
            EXPECT_EQ(result.output, "");
            EXPECT_FALSE(IsSetUserIdRoot(after)) << Describe(after);
        }
    }
}

// A copy that no repair can make trusted must fail at once instead of asking for consent on every
// request. The kernel ignores the set-user-ID bit under no_new_privs (and on nosuid mounts, and while
// traced), so a repaired copy started that way is not root at entry; a refused repair leaves a copy
// root-owned without the bit, which its user cannot hand back; an immutable copy's owner cannot change.
// Each runs under no_new_privs with a filter that punishes any attempt to start a process, as a launch
// would, with SIGSYS.
TEST_F(SelfRepairBinaryTest, CopiesNoRepairCanHelpAreRefusedWithoutALaunch) {
    ASSERT_TRUE(SetLauncherDecision("refuse"));  // a launch could not serve anything
    enum class Copy { kFresh, kRepaired, kRootWithoutBit, kImmutable };
    const struct {
        const char *name;
        Copy copy;
        bool noNewPrivileges;
        std::string ending;  // how the copy ends
        bool served;
    } cases[] = {
        {"repaired copy under no_new_privs", Copy::kRepaired, true, "exit 4", false},
        {"root-owned copy without the bit", Copy::kRootWithoutBit, true, "exit 4", false},
        {"immutable copy", Copy::kImmutable, true, "exit 4", false},
        {"fresh copy goes for the launch", Copy::kFresh, true, "signal 31", false},
        {"repaired copy with the bit honoured", Copy::kRepaired, false, "exit 0", true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string copy = folder_.copy(kTool, "kestrin-tool-" + std::to_string(i));
        ASSERT_FALSE(copy.empty());
        if (c.copy == Copy::kRepaired || c.copy == Copy::kRootWithoutBit) {
            ASSERT_TRUE(::chown(copy.c_str(), 0, static_cast<gid_t>(-1)) == 0 &&
                        ::chmod(copy.c_str(), c.copy == Copy::kRepaired ? 04555 : 0555) == 0);
        }
        if (c.copy == Copy::kImmutable && !SetImmutable(copy, true)) {
            RecordProperty("immutable_copy", "this file system has no immutable attribute");
            continue;
        }
        const FileState before = StateOf(copy);
        const bool noNewPrivileges = c.noNewPrivileges;
        ToolResult result = RunTool(UserRun(copy, form_ + installMessage_, [noNewPrivileges] {
            return !noNewPrivileges ||
                   (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ForbidNewProcesses());
        }));
        EXPECT_EQ(result.how(), c.ending);
        if (c.served) {
            EXPECT_TRUE(ServedWith(result, noErr));
        } else {
            EXPECT_EQ(result.output, "");
            EXPECT_EQ(result.unreadInput, installMessage_) << "the relay read more than the form";
        }
        EXPECT_TRUE(StateOf(copy) == before) << Describe(StateOf(copy));
        if (c.copy == Copy::kImmutable) {
            EXPECT_TRUE(SetImmutable(copy, false));
        }
    }
}

// Changes to the build tree's kestrin-tool-sandbox, the installed tool of the sandbox builds, undone
// when the object goes: its modification time moved, or the file moved aside. Every suite that runs
// copies of it holds one of this suite's locks.
class InstalledToolChange {
  public:
    InstalledToolChange() { saved_ = ::stat(kTool.c_str(), &times_) == 0; }
    ~InstalledToolChange() { (void)undo(); }
    InstalledToolChange(const InstalledToolChange &) = delete;
    InstalledToolChange &operator=(const InstalledToolChange &) = delete;

    bool moveTime() {
        const struct timespec later[2] = {{0, UTIME_OMIT}, {times_.st_mtim.tv_sec + 1, 0}};
        return saved_ && ::utimensat(AT_FDCWD, kTool.c_str(), later, 0) == 0;
    }
    bool moveAside() { return saved_ && (moved_ = ::rename(kTool.c_str(), Aside().c_str()) == 0); }
    bool undo() {
        if (moved_ && ::rename(Aside().c_str(), kTool.c_str()) == 0) moved_ = false;
        const struct timespec saved[2] = {times_.st_atim, times_.st_mtim};
        return saved_ && !moved_ && ::utimensat(AT_FDCWD, kTool.c_str(), saved, 0) == 0;
    }

  private:
    static std::string Aside() { return kTool + ".moved-aside"; }
    struct stat times_ {};
    bool saved_ = false;
    bool moved_ = false;
};

// A copy made set-user-ID root from the installed tool outlives it. Once the installed tool has another
// modification time, or is gone, the copy refuses to take root: it reads nothing (the form included),
// writes nothing, launches nothing and leaves the store alone. Put back, the same copy serves again.
TEST_F(SelfRepairBinaryTest, ARepairedCopyRefusesOnceTheInstalledToolChanges) {
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    ASSERT_TRUE(ServedWith(RunTool(UserRun(copy, form_ + installMessage_)), noErr));
    const FileState repaired = StateOf(copy);
    ASSERT_TRUE(IsSetUserIdRoot(repaired)) << Describe(repaired);
    ASSERT_TRUE(SetLauncherDecision("refuse"));  // a launch would end in exit 2

    const HourAheadEvent event("stale-copy");
    const std::string input = form_ + tooltest::MessageOf(event.schedule.get());

    const struct {
        const char *name;
        bool (InstalledToolChange::*change)();
    } cases[] = {
        {"the installed tool's modification time changed", &InstalledToolChange::moveTime},
        {"the installed tool removed", &InstalledToolChange::moveAside},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            InstalledToolChange change;
            ASSERT_TRUE((change.*c.change)());
            const ToolResult result = RunTool(UserRun(copy, input));
            EXPECT_EQ(result.how(), "exit 4");
            EXPECT_EQ(result.output, "");
            EXPECT_EQ(result.unreadInput, input) << "the copy read its input";
            EXPECT_FALSE(StoreHolds(event.identifier.get())) << "the copy served as root";
            EXPECT_TRUE(StateOf(copy) == repaired) << Describe(StateOf(copy));
            ASSERT_TRUE(change.undo());
        }
        EXPECT_TRUE(ServedWith(RunTool(UserRun(copy, form_ + installMessage_)), noErr));
    }
}

// A fresh copy of another modification time than the installed tool is never made set-user-ID: its
// relay refuses before it reads anything or asks for consent, and a privileged instance launched for
// it directly refuses before the repair.
TEST_F(SelfRepairBinaryTest, AFreshCopyOfAnotherTimeIsNotRepaired) {
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    const struct timespec earlier[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, copy.c_str(), earlier, 0));
    const FileState fresh = StateOf(copy);

    const ToolResult result = RunTool(UserRun(copy, form_ + installMessage_));
    EXPECT_EQ(result.how(), "exit 4");
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.unreadInput, form_ + installMessage_);
    EXPECT_TRUE(StateOf(copy) == fresh) << Describe(StateOf(copy));

    const ChildReport launch = LaunchDirectly(copy);
    EXPECT_EQ("", launch.failures);
    EXPECT_EQ(launch.output, "exit 4, its process ID");
    EXPECT_TRUE(StateOf(copy) == fresh) << Describe(StateOf(copy));
}

}  // namespace
