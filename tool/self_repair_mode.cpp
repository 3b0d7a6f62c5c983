// Self-repair mode: the privileged instance that a relay launched makes its executable root-owned with
// mode 04555, then serves the client's request.
//
// Security invariants:
// - owner and mode change on the file this process runs from, opened through /proc/self/exe, never on
//   whatever sits at the executable's path by then: the copy's folder may be its user's, who can swap
//   the file there at any moment;
// - the file is opened as the real user; root is taken only around fchown, fchmod and the lease, and
//   given back on every path;
// - the set-user-ID bit is granted only under a read lease, that is while nobody holds the file open
//   for writing, and taken away again when a writer comes before the lease is released;
// - the process ID is written before any check, so that the relay always learns whom to wait for; after
//   a failed check or repair nothing else is read or written;
// - a file that differs from the installed tool in size or modification time is never made
//   set-user-ID: once repaired it would refuse to serve, and stay root's until someone removed it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/common/errno_status.h"
#include "platform/common/unique_fd.h"
#include "protocol/kestrin_protocol.h"
#include "tool/installed_tool.h"
#include "tool/self_repair_internal.h"

namespace kestrin::repair {
namespace {

constexpr mode_t kRepairedMode = S_IFREG | S_ISUID | 0555;  // 0104555: only 04555 takes effect
constexpr mode_t kWithdrawnMode = S_IFREG | 0555;           // the repaired mode less set-user-ID

bool LeaseWasBroken() noexcept {
    sigset_t leaseSignal;
    (void)sigemptyset(&leaseSignal);
    (void)sigaddset(&leaseSignal, SIGIO);
    const struct timespec noWait = {0, 0};
    return ::sigtimedwait(&leaseSignal, nullptr, &noWait) == SIGIO;
}

// A read lease is granted only while no descriptor open for writing (a shared writable mapping holds
// one) exists on the file, and an open for writing that comes while it is held breaks it: the kernel
// raises SIGIO and holds the opener back until the lease is gone. The set-user-ID bit is granted only
// under the lease, and taken away again, before the lease goes, when a writer broke it.
OSStatus GrantSetUserIdUnderLease(int fd) noexcept {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? kExecutableOpenForWritingErr : errno;
    OSStatus err = StatusFromCall(::fchmod(fd, kRepairedMode), EIO);
    if (err == noErr && LeaseWasBroken()) err = kExecutableOpenForWritingErr;
    if (err != noErr) (void)::fchmod(fd, kWithdrawnMode);
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    // A break in the instant between that look and the release.
    if (err == noErr && LeaseWasBroken()) err = kExecutableOpenForWritingErr;
    return err;
}

// As root. The owner changes first: chown clears the set-user-ID bit, and from then on the user can no
// longer open the file for writing. SIGIO stays blocked across the lease, so that a break is seen
// instead of ending the process.
OSStatus MakeRootSetUserId(int fd) noexcept {
    if (::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) return errno;
    sigset_t leaseSignal;
    sigset_t saved;
    (void)sigemptyset(&leaseSignal);
    (void)sigaddset(&leaseSignal, SIGIO);
    OSStatus err = StatusFromCall(::sigprocmask(SIG_BLOCK, &leaseSignal, &saved), EIO);
    if (err == noErr) {
        err = GrantSetUserIdUnderLease(fd);
        (void)::sigprocmask(SIG_SETMASK, &saved, nullptr);
    }
    // Root-owned without the bit: harmless to whoever writes it, and relay mode refuses to ask for
    // consent again for it.
    if (err != noErr) (void)::fchmod(fd, kWithdrawnMode);
    return err;
}

OSStatus RepairRunningExecutable() noexcept {
    // The effective user ID is the real user's here (the serving routine lowered it).
    const UniqueFd executable(::open(kRunningExecutable, O_RDONLY | O_CLOEXEC));
    if (!executable.valid()) return errno;
    return RepairExecutable(executable.get());
}

}  // namespace

OSStatus RepairExecutable(int executableFd) noexcept {
    OSStatus err = KestrinRaiseToRoot();
    if (err == noErr) err = MakeRootSetUserId(executableFd);
    (void)KestrinLowerToRealUser();
    return err;
}

OSStatus RunSelfRepairMode(AuthorizationRef launchAuth, bool wasRoot, int fdIn, int fdOut,
                           KestrinCommandProc commandProc) noexcept {
    const int32_t id = static_cast<int32_t>(::getpid());
    OSStatus err = KestrinWriteExactly(fdOut, &id, sizeof id, nullptr);
    if (err != noErr) return err;
    // Only a privileged launch makes a process that is root at entry and holds a launch authorization.
    if (!wasRoot || launchAuth == nullptr) return kKestrinBadInvocationErr;
    // The launch checked the bytes against the installed tool, not the modification time.
    err = kestrin::tool::RefuseStaleCopy(kRunningExecutable, kestrin::tool::kInstalledTool);
    if (err != noErr) return err;
    err = RepairRunningExecutable();
    if (err != noErr) return err;
    return KestrinRunOneRequest(fdIn, fdOut, launchAuth, commandProc);
}

}  // namespace kestrin::repair
