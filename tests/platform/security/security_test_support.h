// Shared by the Authorization Services tests: status names for assertions, and forked children for
// anything that changes process credentials or descriptors. A child reports bytes through a pipe and
// a status through its exit code; an alarm turns a child that blocks into a failure, not a hung test.
#pragma once

#include <Security/Authorization.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kestrin_test {

inline std::string StatusName(OSStatus status) {
    switch (status) {
        case errAuthorizationSuccess:
            return "errAuthorizationSuccess";
        case errAuthorizationInvalidRef:
            return "errAuthorizationInvalidRef";
        case errAuthorizationInvalidPointer:
            return "errAuthorizationInvalidPointer";
        case errAuthorizationDenied:
            return "errAuthorizationDenied";
        case errAuthorizationInternal:
            return "errAuthorizationInternal";
        case errAuthorizationInvalidFlags:
            return "errAuthorizationInvalidFlags";
        case errAuthorizationCanceled:
            return "errAuthorizationCanceled";
        case errAuthorizationToolExecuteFailure:
            return "errAuthorizationToolExecuteFailure";
        default:
            return std::to_string(status);
    }
}

inline constexpr uid_t kNobody = 65534;

struct ChildResult {
    int waitStatus = -1;
    std::string output;

    bool exitedWith(int code) const { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == code; }
};

// body gets the pipe's writing end and returns the child's exit code.
inline ChildResult RunInChild(const std::function<int(int out)> &body) {
    ChildResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return result;
    }
    if (pid == 0) {
        close(pipeFds[0]);
        alarm(10);
        _exit(body(pipeFds[1]));
    }
    close(pipeFds[1]);
    char chunk[256];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) result.output.append(chunk, n);
    close(pipeFds[0]);
    (void)waitpid(pid, &result.waitStatus, 0);
    return result;
}

inline bool WriteAllTo(int fd, const void *bytes, size_t size) {
    return write(fd, bytes, size) == static_cast<ssize_t>(size);
}

// All ids of the process become the given ones, supplementary groups dropped.
inline bool BecomeUser(uid_t user) {
    return setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 && setresuid(user, user, user) == 0;
}

}  // namespace kestrin_test

// Compares two statuses by name, so that a failure reads as a code rather than a number.
#define EXPECT_STATUS(actual, expected) \
    EXPECT_EQ(kestrin_test::StatusName(actual), kestrin_test::StatusName(expected))
