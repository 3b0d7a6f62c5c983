// Translation between the tool's results and its exit status, in both directions.
#include <Security/Authorization.h>
#include <sys/wait.h>

#include "protocol_test_support.h"

namespace {

using namespace kestrin_test;

// Pins down three conversions: result to exit status, exit status to result, and raw wait status
// to result. The first two are plain tables joined by a round trip, while the third uses real
// child processes. Whatever has no exit status of its own ends up as the general tool failure, 4.
TEST(StatusTest, ErrorToExitStatus) {
    // The values just outside the tool's own codes, kKestrinResultBase and kKestrinToolFailedErr +
    // 1, probe both ends of the range. A plain 1 gives 4, not 1: an error number is never passed
    // through as an exit status.
    const std::pair<OSStatus, int> cases[] = {
        {noErr, 0},
        {kKestrinBadInvocationErr, 1},
        {kKestrinAuthDeniedErr, 2},
        {kKestrinUserCanceledErr, 3},
        {kKestrinToolFailedErr, 4},
        {errAuthorizationDenied, 2},
        {errAuthorizationCanceled, 3},
        {kKestrinResultBase, 4},
        {kKestrinToolFailedErr + 1, 4},
        {errAuthorizationInvalidRef, 4},
        {paramErr, 4},
        {EPIPE, 4},
        {1, 4},
        {-1, 4},
        {INT32_MIN, 4},
        {INT32_MAX, 4},
    };
    for (const auto &[error, exitStatus] : cases) {
        EXPECT_EQ(exitStatus, KestrinErrorToExitStatus(error)) << StatusName(error);
    }
}

TEST(StatusTest, ExitStatusToError) {
    const std::pair<int, OSStatus> cases[] = {
        {0, noErr},
        {1, kKestrinBadInvocationErr},
        {2, kKestrinAuthDeniedErr},
        {3, kKestrinUserCanceledErr},
        {4, kKestrinToolFailedErr},
        {5, kKestrinToolFailedErr},
        {255, kKestrinToolFailedErr},
        {-1, kKestrinToolFailedErr},
        {INT32_MIN, kKestrinToolFailedErr},
    };
    for (const auto &[exitStatus, error] : cases) {
        EXPECT_STATUS(error, KestrinExitStatusToError(exitStatus)) << "exit status " << exitStatus;
    }
    // The tool's own codes survive the round trip through an exit status.
    for (OSStatus error = kKestrinBadInvocationErr; error <= kKestrinToolFailedErr; ++error) {
        // This holds for the tool's codes only: errAuthorizationDenied becomes 2 and comes back as
        // kKestrinAuthDeniedErr.
        EXPECT_STATUS(error, KestrinExitStatusToError(KestrinErrorToExitStatus(error)));
    }
}

// Wait statuses as waitpid stores them, from real child processes.
int WaitStatusOf(void (*child)()) {
    pid_t pid = fork();
    if (pid == 0) {
        child();
        // Keeps a child whose function returns from running on into the test runner.
        _exit(99);
    }
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    return status;
}

TEST(StatusTest, WaitStatusToError) {
    struct Case {
        const char *name;
        void (*child)();
        OSStatus error;
    };
    // On Linux exit 9 is stored as 9 * 256 = 2304 and death by SIGKILL as 9, so the converter has
    // to separate the two forms before reading a code.
    const Case cases[] = {
        {"exit 0", [] { _exit(0); }, noErr},
        {"exit 1", [] { _exit(1); }, kKestrinBadInvocationErr},
        {"exit 2", [] { _exit(2); }, kKestrinAuthDeniedErr},
        {"exit 3", [] { _exit(3); }, kKestrinUserCanceledErr},
        {"exit 4", [] { _exit(4); }, kKestrinToolFailedErr},
        {"exit 5", [] { _exit(5); }, kKestrinToolFailedErr},
        {"exit 9", [] { _exit(9); }, kKestrinToolFailedErr},
        {"exit 255", [] { _exit(255); }, kKestrinToolFailedErr},
        {"killed", [] { (void)raise(SIGKILL); }, kKestrinToolFailedErr},
        {"terminated", [] { (void)raise(SIGTERM); }, kKestrinToolFailedErr},
    };
    for (const Case &c : cases) {
        EXPECT_STATUS(c.error, KestrinWaitStatusToError(WaitStatusOf(c.child))) << c.name;
    }
    // A stopped process (as reported with WUNTRACED) did not exit at all.
    pid_t pid = fork();
    if (pid == 0) {
        (void)raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    // Without WUNTRACED this would wait forever, since the stopped child never exits by itself.
    ASSERT_EQ(pid, waitpid(pid, &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));
    // The stop signal occupies the bits that hold the code of an exited process, so WEXITSTATUS
    // alone would return a misleading number.
    EXPECT_STATUS(kKestrinToolFailedErr, KestrinWaitStatusToError(status));
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, &status, 0);
}

}  // namespace
