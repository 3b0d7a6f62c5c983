#include "protected_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include "../common/exact_io.h"
#include "../common/process_limit.h"
#include "../common/unique_fd.h"
#include "../common/wait_child.h"

namespace kestrin::iokit {

namespace {

// Job control and the terminal: the invoker could raise these through a terminal it owns before the
// child leaves the session, and SIGPIPE would end the child when the caller is gone.
constexpr int kIgnoredSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGINT, SIGQUIT, SIGPIPE};

// Root in all three IDs: a signal needs the sender's real or effective user to match the target's
// real or saved one, so the invoker can no longer signal the child. The system calls themselves, not
// the C library's wrappers: those may apply a change to every thread the library knows of, and the
// child shares the caller's memory, so its threads would be the caller's.
IOReturn BecomeProtected(const sigset_t &callerMask) noexcept {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 0, 0, 0) != 0 ||
        ::syscall(SYS_setresuid, 0, 0, 0) != 0) {
        return kIOReturnNotPrivileged;
    }
    if (::setsid() < 0) return kIOReturnIOError;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : kIgnoredSignals) {
        if (::sigaction(signal, &ignore, nullptr) != 0) return kIOReturnIOError;
    }
    // A folder the transaction makes comes out root:root 0755 directly.
    (void)::umask(022);
    // Ignoring discards any of those signals still pending from before.
    if (::sigprocmask(SIG_SETMASK, &callerMask, nullptr) != 0) return kIOReturnIOError;
    return kIOReturnSuccess;
}

[[noreturn]] void RunChild(int reportFd, const sigset_t &callerMask, Transaction transaction,
                           const void *context) noexcept {
    IOReturn status = BecomeProtected(callerMask);
    if (status == kIOReturnSuccess) status = transaction(context);
    // A caller that is gone misses the report; the transaction is done all the same.
    (void)WriteExactly(reportFd, &status, sizeof status);
    ::_exit(0);
}

bool ReadReport(int fd, IOReturn *status) noexcept {
    return ReadExactly(fd, status, sizeof *status).complete();
}

}  // namespace

IOReturn RunProtectedTransaction(Transaction transaction, const void *context) noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno == ENOMEM ? kIOReturnNoMemory : kIOReturnNoResources;
    UniqueFd reportRead(fds[0]), reportWrite(fds[1]);

    sigset_t all, callerMask;
    sigfillset(&all);
    if (::sigprocmask(SIG_SETMASK, &all, &callerMask) != 0) return kIOReturnIOError;
    SavedProcessLimit limit;
    RaiseProcessLimit(limit);
    // vfork: no copy of the caller's memory to make, nor to fault in page by page on both sides
    // afterwards, which on a virtual machine cost more than the transaction's own work. The caller
    // stays suspended until the child has ended, so the two never run on the shared memory at once.
    const pid_t pid = ::vfork();
    if (pid == 0) RunChild(reportWrite.get(), callerMask, transaction, context);
    const int forkError = errno;
    // Should the soft limit stay raised, the caller may only start more processes, up to the hard
    // limit it could raise itself to anyway.
    (void)RestoreProcessLimit(limit);
    (void)::sigprocmask(SIG_SETMASK, &callerMask, nullptr);
    if (pid < 0) return forkError == ENOMEM ? kIOReturnNoMemory : kIOReturnNoResources;

    // Our copy of the write end must go, or a child that dies unreported would leave us waiting.
    reportWrite.reset();
    IOReturn status = kIOReturnIOError;
    const bool reported = ReadReport(reportRead.get(), &status);
    // A caller that ignores SIGCHLD has no child to reap: ECHILD ends the wait too.
    (void)WaitForChild(pid, nullptr);
    return reported ? status : kIOReturnIOError;
}

}  // namespace kestrin::iokit
