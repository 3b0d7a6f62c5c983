/*
 * Runs a test body in a forked child and carries its failures and output back to the parent over a
 * pipe. The child gathers both in a ChildChecks and sends them once, when the body returns. The
 * parent reads until the pipe closes, then waits for the child and adds a failure if it did not
 * exit with 0. CheckInChild and InChild are thin layers over RunInChild.
 */
#include "child_checks.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/common/wait_child.h"
#include "status_names.h"
#include "stream_io.h"

namespace kestrin_test {
namespace {

// The child's report on the pipe: the length of its failures, the failures, then its output.
[[noreturn]] void ReportAndExit(int fd, const ChildChecks &checks) {
    const uint64_t length = checks.failures().size();
    bool sent = WriteAll(fd, &length, sizeof length) && WriteAll(fd, checks.failures().data(), length) &&
                WriteAll(fd, checks.output().data(), checks.output().size());
    // _exit skips exit handlers and stdio flushing, which belong to the parent's copy of the
    // process.
    _exit(sent ? 0 : 1);
}

}  // namespace

bool ChildChecks::expect(bool condition, const std::string &what) {
    if (!condition) failures_ += what + "; ";
    return condition;
}

bool ChildChecks::expectStatus(int32_t expected, int32_t actual, const std::string &what) {
    return expect(expected == actual,
                  what + ": expected " + StatusName(expected) + ", got " + StatusName(actual));
}

// Adds no separator, unlike expect, so an empty text leaves the report empty.
void ChildChecks::fail(const std::string &what) { failures_ += what; }

void ChildChecks::send(const void *bytes, size_t size) {
    output_.append(static_cast<const char *>(bytes), size);
}

ChildReport RunInChild(const std::function<void(ChildChecks &)> &body) {
    ChildReport report;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        report.failures = std::string("pipe failed: ") + strerror(errno);
        return report;
    }
    // Otherwise the child would inherit unwritten output and could print it a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        (void)close(ends[0]);
        alarm(kChildAlarmSeconds);
        ChildChecks checks;
        body(checks);
        ReportAndExit(ends[1], checks);
    }
    (void)close(ends[1]);
    // Read before waiting: a child whose report overfills the pipe blocks until someone reads, and
    // waiting first would deadlock.
    const std::string bytes = pid < 0 ? std::string() : ReadToEnd(ends[0]);
    (void)close(ends[0]);
    if (pid < 0) {
        report.failures = std::string("fork failed: ") + strerror(errno);
        return report;
    }
    int status = 0;
    const pid_t waited = kestrin::WaitForChild(pid, &status);
    uint64_t length = 0;
    if (bytes.size() >= sizeof length) {
        memcpy(&length, bytes.data(), sizeof length);
        // A child may die halfway through its report. If it announced 20 bytes and 12 arrived, the
        // length becomes 12 and the output is empty.
        length = std::min<uint64_t>(length, bytes.size() - sizeof length);
        report.failures = bytes.substr(sizeof length, length);
        report.output = bytes.substr(sizeof length + length);
    }
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report.failures += "the child ended abnormally (" + DescribeWaitStatus(status) + ")";
    }
    return report;
}

std::string CheckInChild(const std::function<void(ChildChecks &)> &body) { return RunInChild(body).failures; }

std::string InChild(const std::function<std::string()> &body) {
    return CheckInChild([&](ChildChecks &checks) { checks.fail(body()); });
}

std::string DescribeWaitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "status " + std::to_string(waitStatus);
}

bool BecomeUser(uid_t user) {
    // The user id goes last, because changing the groups needs the privilege that this step gives
    // up.
    return setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 && setresuid(user, user, user) == 0;
}

}  // namespace kestrin_test
