// KestrinRunRequestInTool against real child processes: a fake tool that answers and exits as each
// request asks, shell scripts that read nothing, files that cannot run, and callers in unusual states
// (standard descriptors closed, no descriptors or processes to spare, SIGCHLD ignored, a signal during
// the wait). After every call the caller must hold exactly the descriptors it held before, plus those of
// a response it was handed, and no child.
#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client_test_support.h"
#include "failing_allocator.h"
#include "platform/common/cf_owner.h"
#include "temporary_folder.h"

namespace {

using client_test::FileURL;
using client_test::OpenDescriptors;
using client_test::ProcessState;
using kestrin::CFOwner;
using kestrin_test::ChildChecks;
using kestrin_test::InChild;
using kestrin_test::StatusName;

const std::string kFakeTool = KESTRIN_FAKE_TOOL;

// What the fake tool is asked to do (see fake_tool.cpp).
struct FakeOptions {
    bool answer = true;
    int exitStatus = 0;
    int errorNumber = 0;
    int descriptorCount = 0;
    bool zeroLengthWord = false;
    bool killSelf = false;
    const char *holdUntil = nullptr;    // a path
    const char *lingerUntil = nullptr;  // a path
};

void SetNumber(CFMutableDictionaryRef dictionary, CFStringRef key, int value) {
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &value);
    CFDictionarySetValue(dictionary, key, number);
    CFRelease(number);
}

// An "Install" request carrying the fake tool's instructions, and a descriptor list when one is given.
CFDictionaryRef FakeRequest(const FakeOptions &options, CFArrayRef descriptorList = nullptr) {
    CFMutableDictionaryRef request = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(request, CFSTR("CommandName"), CFSTR("Install"));
    CFDictionarySetValue(request, CFSTR("FakeAnswer"), options.answer ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(request, CFSTR("FakeZeroLengthWord"),
                         options.zeroLengthWord ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(request, CFSTR("FakeKillSelf"), options.killSelf ? kCFBooleanTrue : kCFBooleanFalse);
    SetNumber(request, CFSTR("FakeExitStatus"), options.exitStatus);
    SetNumber(request, CFSTR("FakeErrorNumber"), options.errorNumber);
    SetNumber(request, CFSTR("FakeDescriptorCount"), options.descriptorCount);
    for (auto [key, path] : {std::pair{CFSTR("FakeHoldUntil"), options.holdUntil},
                             std::pair{CFSTR("FakeLingerUntil"), options.lingerUntil}}) {
        if (path == nullptr) continue;
        CFOwner<CFStringRef> string(kestrin_test::MakeString(path));
        CFDictionarySetValue(request, key, string.get());
    }
    if (descriptorList != nullptr) CFDictionarySetValue(request, kKestrinDescriptorKey, descriptorList);
    return request;
}

// The numbers of an array of numbers; {-1000} when the value is no array.
std::vector<int> NumbersOf(CFTypeRef value) {
    if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID()) return {-1000};
    std::vector<int> numbers;
    auto array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        int number = -1;
        (void)CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, i)), kCFNumberIntType,
                               &number);
        numbers.push_back(number);
    }
    return numbers;
}

// The descriptors that a response names, as the caller's numbers.
std::vector<int> DescriptorsOf(CFDictionaryRef response) {
    CFTypeRef list = CFDictionaryGetValue(response, kKestrinDescriptorKey);
    return list == nullptr ? std::vector<int>{} : NumbersOf(list);
}

int NumberOf(CFDictionaryRef dictionary, CFStringRef key) {
    CFTypeRef value = CFDictionaryGetValue(dictionary, key);
    int number = -1000;
    if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID()) {
        (void)CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &number);
    }
    return number;
}

std::vector<std::string> StringsOf(CFTypeRef value) {
    std::vector<std::string> strings;
    if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID()) return {"(no array)"};
    auto array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        char buffer[2048];
        auto string = static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, i));
        strings.push_back(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer
                                                                                                   : "(?)");
    }
    return strings;
}

std::string ReadAll(int fd) { return kestrin_test::ReadToEnd(fd); }

// Ignores SIGPIPE, as a client of the tool should, gives each test a temporary folder and an
// authorization, and checks at the end that the caller holds what it held at the start.
class RunRequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &savedPipeAction_));
        ASSERT_TRUE(folder_.ok());
        before_ = ProcessState::Now();
    }

    void TearDown() override {
        EXPECT_STATE(before_, ProcessState::Now());
        (void)sigaction(SIGPIPE, &savedPipeAction_, nullptr);
    }

    // One request through the tool at path. Whenever the result is not 0, the slot must be null.
    OSStatus Run(const std::string &path, CFDictionaryRef request, CFOwner<CFDictionaryRef> *response) {
        CFOwner<CFURLRef> url(FileURL(path));
        return runUrl(url.get(), request, response);
    }

    OSStatus runUrl(CFURLRef url, CFDictionaryRef request, CFOwner<CFDictionaryRef> *response) {
        CFDictionaryRef slot = nullptr;
        OSStatus status = KestrinRunRequestInTool(url, authorization_.get(), request, &slot);
        if (status != noErr) {
            EXPECT_EQ(nullptr, slot) << "a response survived " << StatusName(status);
        }
        response->reset(slot);
        return status;
    }

    OSStatus runFake(const FakeOptions &options, CFOwner<CFDictionaryRef> *response) {
        CFOwner<CFDictionaryRef> request(FakeRequest(options));
        return Run(kFakeTool, request.get(), response);
    }

    std::string writeFile(const std::string &name, const std::string &contents, mode_t mode) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << contents;
        EXPECT_EQ(0, chmod(path.c_str(), mode));
        return path;
    }

    kestrin_test::TemporaryFolder folder_{"kestrin-client"};
    std::string dir_ = folder_.path();
    kestrin::AuthorizationOwner authorization_ = client_test::NewAuthorization();
    ProcessState before_;

  private:
    struct sigaction savedPipeAction_ {};
};

// Closes the response's descriptors and releases it, as a caller does.
void Dispose(CFOwner<CFDictionaryRef> *response) {
    if (*response) KestrinCloseDescriptors(CFDictionaryGetValue(response->get(), kKestrinDescriptorKey));
    response->reset();
}

TEST_F(RunRequestTest, URLWithoutAPathOfAtMost1024BytesStartsNothing) {
    std::string longDir = dir_ + "/" + std::string(1000 - dir_.size(), 'd');
    struct Case {
        const char *name;
        CFURLRef url;
    } cases[] = {
        {"no URL", nullptr},
        {"not a file URL", CFURLCreateWithString(nullptr, CFSTR("http://localhost/kestrin-tool"), nullptr)},
        {"path of 1024 bytes", FileURL("/" + std::string(1023, 'k'))},
        // Short on its own; 1024 bytes and more once resolved against its base.
        {"relative path beyond 1024 bytes from its base",
         CFURLCreateFromFileSystemRepresentationRelativeToBase(
             nullptr, reinterpret_cast<const UInt8 *>("kestrin-tool-with-a-long-name"), 29, false,
             CFOwner<CFURLRef>(FileURL(longDir + "/")).get())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CFOwner<CFDictionaryRef> response;
        CFOwner<CFDictionaryRef> request(FakeRequest({}));
        EXPECT_STATUS(coreFoundationUnknownErr, runUrl(c.url, request.get(), &response));
        EXPECT_STATE(before_, ProcessState::Now());
        if (c.url != nullptr) CFRelease(c.url);
    }
}

TEST_F(RunRequestTest, PathOf1023BytesIsRun) {
    // 1023 bytes and the NUL fill the buffer exactly: the path converts, and its absence is the tool's
    // failure to start.
    std::string path = dir_;
    while (path.size() < 1023) path += "/" + std::string(std::min<size_t>(200, 1022 - path.size()), 'k');
    ASSERT_EQ(1023u, path.size());
    CFOwner<CFDictionaryRef> response;
    CFOwner<CFDictionaryRef> request(FakeRequest({}));
    EXPECT_STATUS(kKestrinToolFailedErr, Run(path, request.get(), &response));
}

TEST_F(RunRequestTest, FileThatCannotRunIsToolFailure) {
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"missing", dir_ + "/missing-tool"},
        {"without execute permission", writeFile("plain", "#!/bin/sh\nexit 0\n", 0644)},
        {"a folder", dir_},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CFOwner<CFDictionaryRef> response;
        CFOwner<CFDictionaryRef> request(FakeRequest({}));
        EXPECT_STATUS(kKestrinToolFailedErr, Run(c.path, request.get(), &response));
        EXPECT_STATE(before_, ProcessState::Now());
    }
}

TEST_F(RunRequestTest, ExchangeAndExitStatusFoldIntoOneResult) {
    struct Case {
        const char *name;
        FakeOptions options;
        OSStatus expected;
        bool expectResponse;
    } cases[] = {
        {"answers, exits 0", {}, noErr, true},
        {"answers with the command's error, exits 0", {.errorNumber = paramErr}, noErr, true},
        {"answers, exits 1", {.exitStatus = 1}, kKestrinBadInvocationErr, false},
        {"answers, exits 3", {.exitStatus = 3}, kKestrinUserCanceledErr, false},
        {"answers, exits 9", {.exitStatus = 9}, kKestrinToolFailedErr, false},
        {"answers, ended by a signal", {.killSelf = true}, kKestrinToolFailedErr, false},
        {"exits 2 without answering", {.answer = false, .exitStatus = 2}, kKestrinAuthDeniedErr, false},
        {"exits 4 without answering", {.answer = false, .exitStatus = 4}, kKestrinToolFailedErr, false},
        {"exits 9 without answering", {.answer = false, .exitStatus = 9}, kKestrinToolFailedErr, false},
        {"exits 0 without answering", {.answer = false}, noErr, false},
        // A broken answer is the exchange's own error; the exit status is not consulted.
        {"length word 0, exits 0", {.zeroLengthWord = true}, paramErr, false},
        {"length word 0, exits 3", {.exitStatus = 3, .zeroLengthWord = true}, paramErr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CFOwner<CFDictionaryRef> response;
        EXPECT_STATUS(c.expected, runFake(c.options, &response));
        EXPECT_EQ(c.expectResponse, static_cast<bool>(response));
        if (response) {
            EXPECT_STATUS(c.options.errorNumber, KestrinResponseError(response.get()));
        }
        Dispose(&response);
        EXPECT_STATE(before_, ProcessState::Now());
    }
}

TEST_F(RunRequestTest, ProgramThatReadsNothingIsJudgedByItsExitStatus) {
    struct Case {
        const char *script;
        OSStatus expected;
    } cases[] = {
        {"exit 0", noErr},
        {"exit 2", kKestrinAuthDeniedErr},
        {"exit 3", kKestrinUserCanceledErr},
        {"kill -9 $$", kKestrinToolFailedErr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        std::string path = writeFile("script", std::string("#!/bin/sh\n") + c.script + "\n", 0755);
        CFOwner<CFDictionaryRef> response;
        CFOwner<CFDictionaryRef> request(FakeRequest({}));
        EXPECT_STATUS(c.expected, Run(path, request.get(), &response));
        EXPECT_FALSE(response);
        EXPECT_STATE(before_, ProcessState::Now());
    }
}

TEST_F(RunRequestTest, ToolGetsTheSocketOnZeroAndOneItsPathAndTheForm) {
    CFOwner<CFDictionaryRef> response;
    ASSERT_STATUS(noErr, runFake({}, &response));
    ASSERT_TRUE(response);
    EXPECT_EQ(std::vector<std::string>{kFakeTool},
              StringsOf(CFDictionaryGetValue(response.get(), CFSTR("Arguments"))));
    EXPECT_EQ(kCFBooleanTrue, CFDictionaryGetValue(response.get(), CFSTR("StandardStreamsShareSocket")));
    EXPECT_STATUS(noErr, NumberOf(response.get(), CFSTR("FormStatus")));
    EXPECT_EQ(0, NumberOf(response.get(), CFSTR("DescriptorsWithRequest")));
    EXPECT_STATUS(noErr, KestrinResponseError(response.get()));
}

TEST_F(RunRequestTest, RequestDescriptorListTravelsAsPlainNumbers) {
    kestrin_test::FdPair pipe = kestrin_test::MakePipe();
    std::vector<int> listed = {pipe.first.get(), pipe.second.get()};
    CFOwner<CFArrayRef> list(kestrin_test::MakeDescriptorList(listed));
    CFOwner<CFDictionaryRef> request(FakeRequest({}, list.get()));
    CFOwner<CFDictionaryRef> response;
    ProcessState withPipe = ProcessState::Now();
    ASSERT_STATUS(noErr, Run(kFakeTool, request.get(), &response));
    EXPECT_EQ(0, NumberOf(response.get(), CFSTR("DescriptorsWithRequest")));
    auto echoed = static_cast<CFDictionaryRef>(CFDictionaryGetValue(response.get(), CFSTR("Request")));
    ASSERT_NE(nullptr, echoed);
    EXPECT_EQ(listed, NumbersOf(CFDictionaryGetValue(echoed, kKestrinDescriptorKey)));
    EXPECT_EQ(nullptr, CFDictionaryGetValue(response.get(), kKestrinDescriptorKey));
    EXPECT_STATE(withPipe, ProcessState::Now());
}

TEST_F(RunRequestTest, ResponseDescriptorsBelongToTheCallerOnSuccess) {
    CFOwner<CFDictionaryRef> response;
    ASSERT_STATUS(noErr, runFake({.descriptorCount = 2}, &response));
    std::vector<int> received = DescriptorsOf(response.get());
    ASSERT_EQ(2u, received.size());
    std::vector<int> expected = before_.descriptors;
    expected.insert(expected.end(), received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, OpenDescriptors());
    EXPECT_EQ("descriptor 0", ReadAll(received[0]));
    EXPECT_EQ("descriptor 1", ReadAll(received[1]));
    Dispose(&response);
}

TEST_F(RunRequestTest, ResponseDescriptorsAreClosedWhenTheResultIsNotZero) {
    struct Case {
        const char *name;
        FakeOptions options;
        OSStatus expected;
    } cases[] = {
        {"exits 3", {.exitStatus = 3, .descriptorCount = 2}, kKestrinUserCanceledErr},
        {"exits 1", {.exitStatus = 1, .descriptorCount = 3}, kKestrinBadInvocationErr},
        {"ended by a signal", {.descriptorCount = 2, .killSelf = true}, kKestrinToolFailedErr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CFOwner<CFDictionaryRef> response;
        EXPECT_STATUS(c.expected, runFake(c.options, &response));
        EXPECT_FALSE(response);
        EXPECT_STATE(before_, ProcessState::Now());
    }
}

// The client's side of a request with every allocation failing in turn: the request's text, the
// response read back and its descriptor list. Each run ends in success with the whole response and both
// descriptors, or in a code for memory that ran out with no response, descriptor, child or block left.
TEST_F(RunRequestTest, EveryAllocationFailureEndsInNoMemoryOrTheWholeResponse) {
    CFOwner<CFDictionaryRef> request(FakeRequest({.descriptorCount = 2}));
    CFOwner<CFURLRef> url(FileURL(kFakeTool));
    struct Result {
        OSStatus status;
        bool slotEmpty;                     // no response handed out
        std::vector<std::string> received;  // what each descriptor of the response held
    };
    long runs = 0;
    kestrin_test::ForEveryAllocationFailure(
        [&] {
            ++runs;
            CFDictionaryRef slot = nullptr;
            Result result{KestrinRunRequestInTool(url.get(), authorization_.get(), request.get(), &slot),
                          slot == nullptr,
                          {}};
            if (slot != nullptr) {
                {
                    kestrin_test::AllocatorPaused reading;
                    for (int fd : DescriptorsOf(slot)) result.received.push_back(ReadAll(fd));
                }
                // Released inside the run, so that its blocks are counted out again.
                KestrinCloseDescriptors(CFDictionaryGetValue(slot, kKestrinDescriptorKey));
                CFRelease(slot);
            }
            return result;
        },
        [&](const Result &result) {
            EXPECT_STATE(before_, ProcessState::Now());
            if (result.status == noErr) {
                EXPECT_EQ((std::vector<std::string>{"descriptor 0", "descriptor 1"}), result.received);
            } else {
                EXPECT_TRUE(result.status == ENOMEM || result.status == coreFoundationUnknownErr)
                    << StatusName(result.status);
                EXPECT_TRUE(result.slotEmpty);
            }
        });
    std::cout << "[ sweep    ] client: " << runs << " runs" << std::endl;
}

TEST_F(RunRequestTest, RelativeURLIsResolvedAgainstItsBase) {
    std::filesystem::path tool(kFakeTool);
    CFOwner<CFURLRef> base(FileURL(tool.parent_path().string() + "/"));
    std::string name = tool.filename().string();
    CFOwner<CFURLRef> url(CFURLCreateFromFileSystemRepresentationRelativeToBase(
        nullptr, reinterpret_cast<const UInt8 *>(name.data()), static_cast<CFIndex>(name.size()), false,
        base.get()));
    CFOwner<CFDictionaryRef> request(FakeRequest({}));
    CFOwner<CFDictionaryRef> response;
    ASSERT_STATUS(noErr, runUrl(url.get(), request.get(), &response));
    EXPECT_EQ(std::vector<std::string>{kFakeTool},
              StringsOf(CFDictionaryGetValue(response.get(), CFSTR("Arguments"))));
}

TEST_F(RunRequestTest, AuthorizationWithoutExternalFormStartsNothing) {
    CFOwner<CFURLRef> url(FileURL(kFakeTool));
    CFOwner<CFDictionaryRef> request(FakeRequest({}));
    CFDictionaryRef slot = nullptr;
    EXPECT_STATUS(errAuthorizationInvalidRef,
                  KestrinRunRequestInTool(url.get(), nullptr, request.get(), &slot));
    EXPECT_EQ(nullptr, slot);
}

TEST_F(RunRequestTest, MissingResponseSlotIsParamErr) {
    CFOwner<CFURLRef> url(FileURL(kFakeTool));
    CFOwner<CFDictionaryRef> request(FakeRequest({}));
    EXPECT_STATUS(paramErr, KestrinRunRequestInTool(url.get(), authorization_.get(), request.get(), nullptr));
}

// The system call the thread is blocked in, or -1 when it is not blocked in one.
long BlockedSyscall(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    file >> first;
    return first.empty() || first == "running" ? -1 : std::stol(first);
}

bool WaitUntilBlockedIn(pid_t tid, long syscallNumber) {
    for (int i = 0; i < 10000; ++i) {
        if (BlockedSyscall(tid) == syscallNumber) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::atomic<int> interruptions{0};

TEST_F(RunRequestTest, WaitInterruptedByASignalIsResumed) {
    // A handler without SA_RESTART makes the interrupted waitpid fail with EINTR, as an application's
    // SIGCHLD or timer handler may.
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = [](int) { interruptions.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &saved));
    interruptions = 0;

    std::string marker = dir_ + "/may-exit";
    pthread_t caller = pthread_self();
    pid_t callerTid = static_cast<pid_t>(syscall(SYS_gettid));
    bool interrupted = false;
    std::thread helper([&] {
        // The tool has answered and lingers; the caller waits for it. Interrupt the wait, see the caller
        // wait again, then let the tool go.
        if (WaitUntilBlockedIn(callerTid, SYS_wait4)) {
            (void)pthread_kill(caller, SIGUSR1);
            for (int i = 0; i < 10000 && interruptions.load() == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            interrupted = WaitUntilBlockedIn(callerTid, SYS_wait4);
        }
        std::ofstream{marker};
    });
    CFOwner<CFDictionaryRef> response;
    OSStatus status = runFake({.errorNumber = 7, .lingerUntil = marker.c_str()}, &response);
    helper.join();
    (void)sigaction(SIGUSR1, &saved, nullptr);

    EXPECT_TRUE(interrupted) << "the wait was not interrupted and resumed";
    EXPECT_EQ(1, interruptions.load());
    EXPECT_STATUS(noErr, status);
    EXPECT_STATUS(7, KestrinResponseError(response.get()));
}

// ---- Callers in unusual states, each in a forked child ----------------------------------------------

// One request to the fake tool from inside a child; the response is handed back through *response.
OSStatus RunFakeInChild(const FakeOptions &options, CFDictionaryRef *response) {
    kestrin::AuthorizationOwner authorization = client_test::NewAuthorization();
    CFOwner<CFURLRef> url(FileURL(kFakeTool));
    CFOwner<CFDictionaryRef> request(FakeRequest(options));
    *response = nullptr;
    return KestrinRunRequestInTool(url.get(), authorization.get(), request.get(), response);
}

// A call that must fail with expected and leave the caller as it found it: no response, the same
// descriptors, no child.
void ExpectFailureLeavesNothing(ChildChecks *checks, OSStatus expected,
                                const std::function<OSStatus(CFDictionaryRef *)> &call) {
    ProcessState start = ProcessState::Now();
    CFDictionaryRef response = nullptr;
    checks->expectStatus(expected, call(&response), "result");
    checks->expect(response == nullptr, "a response");
    checks->expect(ProcessState::Now() == start, "descriptors or children left behind");
}

void SetCloseOnExecAbove2() {
    for (int fd : OpenDescriptors()) {
        if (fd > 2) (void)fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

TEST_F(RunRequestTest, CallerWithClosedStandardDescriptorsKeepsThemClosed) {
    struct Case {
        const char *name;
        std::vector<int> closed;
    } cases[] = {
        {"0 closed", {0}},
        {"1 closed", {1}},
        {"0 and 1 closed", {0, 1}},
        {"0, 1 and 2 closed", {0, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string failures = InChild([&] {
            ChildChecks checks;
            signal(SIGPIPE, SIG_IGN);
            // Only the socket may reach the tool: everything else the test process holds closes on exec.
            SetCloseOnExecAbove2();
            for (int fd : c.closed) (void)close(fd);
            ProcessState start = ProcessState::Now();
            CFDictionaryRef response = nullptr;
            checks.expectStatus(noErr, RunFakeInChild({.descriptorCount = 1}, &response), "result");
            if (response == nullptr) return checks.failures() + "no response";
            checks.expect(
                CFDictionaryGetValue(response, CFSTR("StandardStreamsShareSocket")) == kCFBooleanTrue,
                "the tool's 0 and 1 are not the socket");
            checks.expect(NumbersOf(CFDictionaryGetValue(response, CFSTR("ExtraDescriptors"))).empty(),
                          "the tool holds descriptors above 2");
            checks.expect(StringsOf(CFDictionaryGetValue(response, CFSTR("Arguments"))) ==
                              std::vector<std::string>{kFakeTool},
                          "the tool's arguments");
            std::vector<int> received = DescriptorsOf(response);
            std::vector<int> expected = start.descriptors;
            expected.insert(expected.end(), received.begin(), received.end());
            std::sort(expected.begin(), expected.end());
            checks.expect(OpenDescriptors() == expected,
                          "the caller's descriptors are not its own plus the response's");
            checks.expect(received.size() == 1 && ReadAll(received[0]) == "descriptor 0",
                          "the passed descriptor");
            KestrinCloseDescriptors(CFDictionaryGetValue(response, kKestrinDescriptorKey));
            CFRelease(response);
            checks.expect(ProcessState::Now() == start, "descriptors or children left behind");
            return checks.failures();
        });
        EXPECT_EQ("", failures);
    }
}

// What the fake tool, started as a plain child of the caller, lists as its descriptors above 2.
std::string DescriptorsOfAnotherChild() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    char *argv[] = {const_cast<char *>(kFakeTool.c_str()), const_cast<char *>("--list-descriptors"), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, kFakeTool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    (void)close(ends[1]);
    std::string listed = spawned == 0 ? kestrin_test::ReadToEnd(ends[0]) : "spawn failed";
    (void)close(ends[0]);
    if (spawned == 0) (void)waitpid(pid, nullptr, 0);
    return listed;
}

TEST_F(RunRequestTest, OtherChildrenOfTheCallerDoNotInheritTheSocket) {
    std::string marker = dir_ + "/may-answer";
    std::string failures = InChild([&] {
        ChildChecks checks;
        signal(SIGPIPE, SIG_IGN);
        SetCloseOnExecAbove2();
        pid_t callerTid = static_cast<pid_t>(syscall(SYS_gettid));
        std::string listed = "(not started)";
        // While the caller waits for the answer, the application starts another program.
        std::thread helper([&] {
            if (WaitUntilBlockedIn(callerTid, SYS_read)) listed = DescriptorsOfAnotherChild();
            std::ofstream{marker};
        });
        CFDictionaryRef response = nullptr;
        checks.expectStatus(noErr, RunFakeInChild({.holdUntil = marker.c_str()}, &response), "result");
        helper.join();
        checks.expect(listed.empty(), "the other child holds descriptors above 2: " + listed);
        if (response != nullptr) CFRelease(response);
        return checks.failures();
    });
    EXPECT_EQ("", failures);
}

// Fills every free descriptor number from 3 up to the highest open one, so that the next new descriptor
// gets the number above it; returns that number.
int FillDescriptorHoles() {
    std::vector<int> open = OpenDescriptors();
    int highest = open.empty() ? 2 : std::max(2, open.back());
    for (int fd = 3; fd < highest; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) (void)dup2(STDERR_FILENO, fd);
    }
    return highest + 1;
}

TEST_F(RunRequestTest, SocketPairThatCannotBeMadeStartsNothing) {
    struct Case {
        const char *name;
        bool closeZero;
        int spare;  // descriptor numbers left under the limit
    } cases[] = {
        {"no descriptor to spare", false, 0},
        // The pair lands on 0 and the next number; moving the end off 0 finds no number left.
        {"no descriptor to move an end off 0", true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string failures = InChild([&] {
            ChildChecks checks;
            kestrin::AuthorizationOwner authorization = client_test::NewAuthorization();
            CFOwner<CFURLRef> url(FileURL(kFakeTool));
            CFOwner<CFDictionaryRef> request(FakeRequest({}));
            if (c.closeZero) (void)close(STDIN_FILENO);
            int next = FillDescriptorHoles();
            rlimit limit{};
            (void)getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(next + c.spare);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
            ExpectFailureLeavesNothing(&checks, EMFILE, [&](CFDictionaryRef *response) {
                return KestrinRunRequestInTool(url.get(), authorization.get(), request.get(), response);
            });
            return checks.failures();
        });
        EXPECT_EQ("", failures);
    }
}

TEST_F(RunRequestTest, FailedVforkClosesBothEnds) {
    std::string failures = InChild([] {
        ChildChecks checks;
        // No process to spare for this user (root is exempt from the limit, so leave root first).
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return std::string("cannot drop to 65534");
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("setrlimit failed");
        ExpectFailureLeavesNothing(&checks, EAGAIN,
                                   [](CFDictionaryRef *response) { return RunFakeInChild({}, response); });
        return checks.failures();
    });
    EXPECT_EQ("", failures);
}

TEST_F(RunRequestTest, FailedWaitDiscardsTheResponse) {
    std::string failures = InChild([] {
        ChildChecks checks;
        signal(SIGPIPE, SIG_IGN);
        // With SIGCHLD ignored the kernel reaps the tool itself, and waitpid fails with ECHILD.
        signal(SIGCHLD, SIG_IGN);
        ExpectFailureLeavesNothing(&checks, ECHILD, [](CFDictionaryRef *response) {
            return RunFakeInChild({.descriptorCount = 2}, response);
        });
        return checks.failures();
    });
    EXPECT_EQ("", failures);
}

}  // namespace
