/*
 * Runs the tool in a forked child with one end of a socket pair as its standard input and output,
 * and plays the client on the other end. RunTool sends input and collects output in turns while it
 * polls for the child's exit. It then drains both ends: the client's for the last output, the
 * tool's for input that was never read. The parent keeps its own copy of the tool's end open for
 * this, so the child's exit is noticed by waiting for it and not by an end of stream.
 */
#include "tool_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/common/wait_child.h"
#include "tool_test_support.h"

namespace tooltest {
namespace {

// Counted from the fork, so time spent in beforeInput is included, although that hook is not
// interrupted.
constexpr int kTimeoutMs = 60000;

// The monotonic clock keeps the deadline unaffected by changes to the system time.
long long NowMs() {
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

[[noreturn]] void ExecTool(const ToolRun &run, int toolFd) {
    // The socket pair is close-on-exec, but the copies on 0 and 1 are not, so only they reach the
    // tool. Exit codes 126 and 127 mark a failed setup and a failed execve.
    if (::dup2(toolFd, 0) < 0 || ::dup2(toolFd, 1) < 0) ::_exit(126);
    if (run.childSetup) run.childSetup();
    std::vector<char *> argv, envp;
    for (const std::string &arg : run.args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string &entry : run.environment) envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    ::execve(run.executable.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace

// The initial waitStatus of -1 does not count as an exit, so a run that never got as far as the
// fork matches no code.
bool ToolResult::exited(int code) const {
    return !timedOut && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == code;
}

std::string ToolResult::how() const {
    return timedOut ? "timed out" : kestrin_test::DescribeWaitStatus(waitStatus);
}

// The caller owns the result.
CFDictionaryRef ToolResult::copyResponse() const {
    if (output.size() < 4) return nullptr;
    uint32_t length;
    memcpy(&length, output.data(), sizeof length);
    // Equality also rejects a second message or stray bytes. The sum is made in size_t so that a
    // length near 4 GiB does not wrap.
    if (output.size() != 4 + size_t{length}) return nullptr;
    CFOwner<CFDataRef> data(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(output.data()) + 4, length));
    CFPropertyListRef plist =
        CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, nullptr);
    if (plist != nullptr && CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        CFRelease(plist);
        return nullptr;
    }
    return static_cast<CFDictionaryRef>(plist);
}

ToolResult RunTool(const ToolRun &run) {
    IgnoreSigPipe();
    ToolResult result;
    SocketPair sockets;
    if (sockets.client < 0) return result;
    size_t written = 0;
    if (run.clientGoneBeforeStart) {
        // Nothing reads yet and the socket still blocks, so this input has to fit into the
        // socket's buffer.
        if (!WriteAll(sockets.client, run.input)) return result;
        written = run.input.size();
        sockets.closeClient();
    }

    pid_t pid = ::fork();
    if (pid < 0) return result;
    if (pid == 0) ExecTool(run, sockets.tool);

    const long long deadline = NowMs() + kTimeoutMs;
    bool running = true;
    auto reap = [&](int flags) {
        // With WNOHANG a child that is still running leaves the flag alone.
        if (kestrin::WaitForChild(pid, &result.waitStatus, flags) == pid) running = false;
    };
    if (run.beforeInput && !run.beforeInput(pid)) {
        reap(WNOHANG);  // a tool that ended by itself keeps its own status
        if (running) {
            (void)::kill(pid, SIGKILL);
            reap(0);
            result.timedOut = true;
        }
        return result;
    }

    // Feed the input without blocking, so that a tool that stops reading early cannot hold the test,
    // and collect the output as it comes.
    if (sockets.client >= 0) (void)::fcntl(sockets.client, F_SETFL, O_NONBLOCK);
    bool inputEnded = false;
    while (running) {
        if (NowMs() > deadline) {
            (void)::kill(pid, SIGKILL);
            reap(0);
            result.timedOut = true;
            break;
        }
        if (sockets.client >= 0) {
            if (written < run.input.size()) {
                ssize_t n = ::send(sockets.client, run.input.data() + written, run.input.size() - written, 0);
                // A full buffer or a closed peer leaves written unchanged, and the same bytes are
                // tried again in the next round.
                if (n > 0) written += static_cast<size_t>(n);
            } else if (run.endInput && !inputEnded) {
                (void)::shutdown(sockets.client, SHUT_WR);
                inputEnded = true;
            }
            result.output += ReadAvailable(sockets.client);
        }
        reap(WNOHANG);
        if (running) {
            // POLLOUT is asked for only while input remains; otherwise poll would return at once
            // each time. The 5 ms limit bounds how late an exit is noticed.
            const short events = static_cast<short>(POLLIN | (written < run.input.size() ? POLLOUT : 0));
            pollfd fds[1] = {{sockets.client, events, 0}};
            (void)::poll(fds, sockets.client >= 0 ? 1 : 0, 5);
        }
    }
    // Picks up what the tool wrote between the last read and its exit.
    if (sockets.client >= 0) result.output += ReadAvailable(sockets.client);
    result.unreadInput = ReadAvailable(sockets.tool);
    return result;
}

// Exit 0 and exactly one response, holding only the error number, with the expected value.
::testing::AssertionResult ServedWith(const ToolResult &result, SInt32 expected) {
    if (!result.exited(0)) return ::testing::AssertionFailure() << "tool ended with " << result.how();
    CFOwner<CFDictionaryRef> response(result.copyResponse());
    if (response.get() == nullptr) return ::testing::AssertionFailure() << "no single response in the output";
    SInt32 number = 0;
    if (!ErrorNumberOf(response.get(), &number))
        return ::testing::AssertionFailure() << "no error number in " << Describe(response.get());
    // A response with the right number but further keys fails too.
    if (CFDictionaryGetCount(response.get()) != 1)
        return ::testing::AssertionFailure() << "more than the error number: " << Describe(response.get());
    if (number != expected) return ::testing::AssertionFailure() << "error number " << number;
    return ::testing::AssertionSuccess();
}

}  // namespace tooltest
