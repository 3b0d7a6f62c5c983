// AuthorizationExecuteWithPrivileges: starts KESTRIN_PRIVILEGED_LAUNCHER KESTRIN_TRAMPOLINE <tool>
// --self-repair as a child of the caller, its standard input and output on one UNIX stream socket,
// hands it the authorization's external form and returns once kestrin-trampoline has acknowledged.
//
// Invariants:
// - The launcher's path and the trampoline's are fixed at build time; nothing here reads the
//   environment, and the launcher gets an empty one.
// - Between fork and exec the child makes only async-signal-safe calls on values computed before the
//   fork: the caller may have threads, and its allocator's locks may be held by one of them.
// - The call succeeds only after the acknowledgement. Any other outcome reaps the child, so nothing is
//   left running and no stream reaches the caller; *communicationsPipe is written only on success.
// - The caller's soft RLIMIT_NPROC is raised to its hard limit only around the fork, and the child
//   takes the caller's own limit back before it execs: the launch works for a user who already runs
//   more processes than the soft limit allows, and nothing started runs with a raised limit.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/descriptors.h"
#include "../common/exact_io.h"
#include "../common/owner.h"
#include "../common/process_limit.h"
#include "../common/unique_fd.h"
#include "../common/wait_child.h"
#include "authorization_record.h"
#include "privileged_launch.h"

#ifndef KESTRIN_PRIVILEGED_LAUNCHER_PATH
#error "KESTRIN_PRIVILEGED_LAUNCHER_PATH must name the privileged launcher"
#endif
#ifndef KESTRIN_TRAMPOLINE_PATH
#error "KESTRIN_TRAMPOLINE_PATH must name kestrin-trampoline"
#endif

namespace {

using kestrin::MoveAboveStandardDescriptors;
using kestrin::StreamOwner;
using kestrin::UniqueFd;

constexpr char kLauncherPath[] = KESTRIN_PRIVILEGED_LAUNCHER_PATH;
constexpr char kTrampolinePath[] = KESTRIN_TRAMPOLINE_PATH;
static_assert(kLauncherPath[0] == '/' && kTrampolinePath[0] == '/', "launch paths are absolute");

constexpr char kSelfRepairArgument[] = "--self-repair";

// Everything the child needs, computed before the fork.
struct LaunchPlan {
    char *argv[5] = {};  // launcher, trampoline, tool, --self-repair, null; the strings are borrowed
    int childEnd = -1;
    kestrin::SavedProcessLimit callerProcessLimit;  // raised for the fork, restored in both processes
};

// The trampoline runs a tool only with the one argument --self-repair.
bool IsSelfRepairArgumentList(char *const *arguments) noexcept {
    return arguments != nullptr && arguments[0] != nullptr &&
           strcmp(arguments[0], kSelfRepairArgument) == 0 && arguments[1] == nullptr;
}

void BuildLauncherArguments(const char *tool, LaunchPlan &plan) noexcept {
    // execve takes char *const[] and writes nothing through it.
    plan.argv[0] = const_cast<char *>(kLauncherPath);
    plan.argv[1] = const_cast<char *>(kTrampolinePath);
    plan.argv[2] = const_cast<char *>(tool);
    plan.argv[3] = const_cast<char *>(kSelfRepairArgument);
    plan.argv[4] = nullptr;
}

// Async-signal-safe calls only: see the invariants above.
[[noreturn]] void RunLauncher(const LaunchPlan &plan) noexcept {
    (void)kestrin::RestoreProcessLimit(plan.callerProcessLimit);
    if (dup2(plan.childEnd, STDIN_FILENO) != STDIN_FILENO ||
        dup2(plan.childEnd, STDOUT_FILENO) != STDOUT_FILENO) {
        _exit(auth::kLaunchChildSetupFailed);
    }
    // Standard error stays the caller's. Everything else, the socket's other descriptors included and
    // those above a lowered RLIMIT_NOFILE, is closed; the launcher is not started with one left open.
    if (kestrin::CloseDescriptorsFrom(STDERR_FILENO + 1) != 0) _exit(auth::kLaunchChildSetupFailed);
    // The launcher starts with every signal at its default action and none blocked. SIGKILL, SIGSTOP
    // and the C library's own signals refuse the change, which is harmless.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) (void)sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    // pkexec needs no environment: it learns who asks from the kernel and builds the program's own.
    execve(kLauncherPath, plan.argv, auth::kEmptyEnvironment);
    _exit(auth::kLaunchChildSetupFailed);
}

// Forks the launcher. Every signal is blocked across the fork, so that none of the caller's handlers
// runs in the child before it has reset them.
pid_t StartLauncher(LaunchPlan &plan) noexcept {
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &saved) != 0) return -1;
    // The kernel refuses a fork once the real user's processes reach the soft RLIMIT_NPROC.
    kestrin::RaiseProcessLimit(plan.callerProcessLimit);
    const pid_t pid = fork();
    if (pid == 0) RunLauncher(plan);
    const int forkError = errno;
    (void)kestrin::RestoreProcessLimit(plan.callerProcessLimit);
    (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = forkError;
    return pid;
}

OSStatus ConsentStatus(int waitStatus) noexcept {
    if (WIFEXITED(waitStatus)) {
        if (WEXITSTATUS(waitStatus) == auth::kLauncherDismissedStatus) return errAuthorizationCanceled;
        if (WEXITSTATUS(waitStatus) == auth::kLauncherRefusedStatus) return errAuthorizationDenied;
    }
    return errAuthorizationToolExecuteFailure;
}

// The child ended its side of the stream without acknowledging: it has exited or is about to.
OSStatus ReapLauncher(pid_t pid) noexcept {
    int waitStatus = 0;
    return kestrin::WaitForChild(pid, &waitStatus) == pid ? ConsentStatus(waitStatus)
                                                          : errAuthorizationToolExecuteFailure;
}

// Reads the one byte that the trampoline writes; stops at the first byte so that the tool's own output
// stays in the stream.
bool ReceiveAcknowledgement(int fd) noexcept {
    unsigned char byte = 0;
    return kestrin::ReadExactly(fd, &byte, 1).complete() && byte == auth::kLaunchAcknowledgement;
}

}  // namespace

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char *pathToTool,
                                            AuthorizationFlags options, char *const *arguments,
                                            FILE **communicationsPipe) noexcept {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if (pathToTool == nullptr) return errAuthorizationInvalidPointer;
    if (options != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
    // The trampoline execs only an absolute path with the argument --self-repair, and takes the form
    // only from a peer whose user the form names; a launch it would refuse is not worth asking anyone's
    // consent for.
    if (pathToTool[0] != '/' || !IsSelfRepairArgumentList(arguments) || authorization->user != geteuid())
        return errAuthorizationToolExecuteFailure;
    AuthorizationExternalForm form;
    auth::EncodeExternalForm(*authorization, &form);

    LaunchPlan plan;
    BuildLauncherArguments(pathToTool, plan);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return errAuthorizationToolExecuteFailure;
    UniqueFd callerEnd(ends[0]);
    UniqueFd childEnd(ends[1]);
    // The child's dup2 onto 0 and 1 must make new descriptors, and the caller's stream must not sit
    // where its standard descriptors belong: both ends go to 3 or above, close-on-exec.
    if (MoveAboveStandardDescriptors(callerEnd) != 0 || MoveAboveStandardDescriptors(childEnd) != 0) {
        return errAuthorizationToolExecuteFailure;
    }
    // The stream exists before anyone is started, so that nothing can fail once the tool runs.
    StreamOwner stream(fdopen(callerEnd.get(), "r+"));
    if (stream.get() == nullptr) return errAuthorizationInternal;
    const int streamFd = callerEnd.release();
    (void)setvbuf(stream.get(), nullptr, _IONBF, 0);

    plan.childEnd = childEnd.get();
    const pid_t pid = StartLauncher(plan);
    childEnd.reset();
    if (pid < 0) return errAuthorizationToolExecuteFailure;

    // A launcher that has already ended leaves the form unsent; the read below then sees the end.
    (void)kestrin::SendExactly(streamFd, form.bytes, sizeof form.bytes);
    if (!ReceiveAcknowledgement(streamFd)) {
        // Closed first, so that a process still reading the stream sees its end and exits.
        stream.reset();
        return ReapLauncher(pid);
    }
    if (communicationsPipe != nullptr) *communicationsPipe = stream.release();
    return errAuthorizationSuccess;
}
