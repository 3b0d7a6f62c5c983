// Running one request in the tool: the tool starts on one end of a fresh socket pair, receives the
// authorization's external form and the request, answers with the response and its descriptors, and
// its exit status is folded together with the outcome of the exchange into one result.
//
// Invariants:
// - Every path that created the socket pair closes both ends before returning, and every child that
//   was started is waited for exactly once.
// - Between vfork and exec the child calls nothing but dup2, close, execl and _exit, on values that the
//   parent worked out beforehand: it runs on the caller's memory and must neither allocate nor write it.
// - Neither end of the pair is 0, 1 or 2 in the caller. The child's dup2 onto 0 and 1 then never meets
//   its own source (a dup2 onto itself would keep close-on-exec set and the close that follows would
//   take the tool's input away), and the caller's own standard descriptors are never replaced.
// - The caller's end is close-on-exec from the moment it exists: another child of the application must
//   not hold a copy, or the tool's end would never see its peer go.
// - A response reaches the caller only with a result of 0; otherwise its descriptors are closed and it is
//   released.
// - The disposition of SIGPIPE is the caller's; it is not changed here.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "client/kestrin_client.h"
#include "client/url_path.h"
#include "platform/common/descriptors.h"
#include "platform/common/errno_status.h"
#include "platform/common/unique_fd.h"
#include "platform/common/wait_child.h"
#include "protocol/message_owner.h"

namespace {

using kestrin::UniqueFd;

struct SocketEnds {
    UniqueFd child;   // becomes the tool's 0 and 1
    UniqueFd client;  // the caller's end
};

// socketpair(AF_UNIX, SOCK_STREAM, 0), both ends close-on-exec and moved above 2 when they landed
// there (the caller had closed its standard descriptors). On failure nothing stays open.
OSStatus CreateSocketPair(SocketEnds *ends) noexcept {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
    UniqueFd child(fds[0]);
    UniqueFd client(fds[1]);
    OSStatus status = kestrin::MoveAboveStandardDescriptors(child);
    if (status == noErr) status = kestrin::MoveAboveStandardDescriptors(client);
    if (status != noErr) return status;
    ends->child = std::move(child);
    ends->client = std::move(client);
    return noErr;
}

// Starts the tool with the child's end on its descriptors 0 and 1 and the path as its only argument; a
// child that cannot become the tool exits with failedStatus. Returns the child's process ID, or -1 with
// errno set when vfork failed. The child never returns.
pid_t StartTool(const char *path, int childEnd, int clientEnd, int failedStatus) noexcept {
    pid_t pid = vfork();
    if (pid == 0) {
        // dup2 clears close-on-exec on 0 and 1; both ends themselves would close on exec anyway.
        if (dup2(childEnd, STDIN_FILENO) < 0 || dup2(childEnd, STDOUT_FILENO) < 0) {
            _exit(failedStatus);
        }
        (void)close(childEnd);
        (void)close(clientEnd);
        execl(path, path, static_cast<char *>(nullptr));
        _exit(failedStatus);
    }
    return pid;
}

// The client's side of the stream; stops at the first failure. *response is written only when the
// response has arrived whole, descriptors included.
OSStatus ExchangeWithTool(int fd, const AuthorizationExternalForm &form, CFDictionaryRef request,
                          CFDictionaryRef *response) noexcept {
    OSStatus status = KestrinWriteExactly(fd, &form, sizeof form, nullptr);
    if (status == noErr) status = KestrinWritePlist(request, fd);
    // The end of the request: a relaying tool copies its input until end of file before it answers.
    if (status == noErr && shutdown(fd, SHUT_WR) != 0) status = errno;
    if (status == noErr) status = KestrinReceiveMessage(fd, response);
    return status;
}

// Whether an exchange error says that the tool went away before the exchange was over: EPIPE from a read
// that met the end of the stream or a write to a closed peer, or ECONNRESET, which is how Linux reports
// the end of a UNIX stream to a reader whose peer closed with bytes of ours still unread (a tool that
// failed before it read the whole request, or a child that never became the tool).
bool ToolWentAway(OSStatus exchangeError) noexcept {
    return exchangeError == EPIPE || exchangeError == ECONNRESET;
}

// Waits for the child and decides the result. A tool that ends before it has answered shows in the
// exchange as a vanished peer; its exit status, which carries the reason, then takes the place of that
// error (also when it is 0). Any other exchange error stands, whatever the exit status.
OSStatus AwaitTool(pid_t child, OSStatus exchangeError) noexcept {
    int waitStatus = 0;
    const OSStatus waitError =
        kestrin::WaitForChild(child, &waitStatus) < 0 ? kestrin::StatusFromErrno(ECHILD) : noErr;
    if (exchangeError != noErr && !ToolWentAway(exchangeError)) return exchangeError;
    // A vanished tool without an exit status leaves nothing to decode: the wait's error is the truer
    // report (EPIPE alone would read as a broken stream).
    if (waitError != noErr) return waitError;
    return KestrinWaitStatusToError(waitStatus);
}

}  // namespace

OSStatus KestrinRunRequestInTool(CFURLRef toolURL, AuthorizationRef authorization, CFDictionaryRef request,
                                 CFDictionaryRef *response) noexcept {
    if (response == nullptr) return paramErr;

    char path[kestrin::client::kPathBytes];
    if (!kestrin::client::UrlPath(toolURL, path)) return coreFoundationUnknownErr;

    AuthorizationExternalForm form;
    OSStatus status = AuthorizationMakeExternalForm(authorization, &form);
    if (status != noErr) return status;

    SocketEnds ends;
    status = CreateSocketPair(&ends);
    if (status != noErr) return status;

    // The child exits with the exit status of the errno of its failed dup2 or execl. No errno value is
    // one of the tool's codes, so every one of them gives the status of kKestrinToolFailedErr; it is
    // worked out here because the child may call nothing but the system calls it needs.
    pid_t child =
        StartTool(path, ends.child.get(), ends.client.get(), KestrinErrorToExitStatus(kKestrinToolFailedErr));
    OSStatus exchangeError = child < 0 ? errno : noErr;
    ends.child.reset();

    kestrin::MessageOwner received;
    if (exchangeError == noErr)
        exchangeError = ExchangeWithTool(ends.client.get(), form, request, received.out());
    ends.client.reset();

    OSStatus result = child < 0 ? exchangeError : AwaitTool(child, exchangeError);
    // Anything but success drops the response, its descriptors closed.
    if (result == noErr && received) *response = received.release();
    return result;
}
