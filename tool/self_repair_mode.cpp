// Self-repair mode: the privileged instance that a relay launched makes its executable root-owned with
// mode 04555, then serves the client's request.
//
// Security invariants:
// - owner and mode change on the file this process runs from, opened through /proc/self/exe, never on
//   whatever sits at the executable's path by then: the copy's folder may be its user's, who can swap
//   the file there at any moment;
// - the file is opened as the real user; root is taken only around fchown, fchmod and the lease, and
//   given back on every path;
// - a set-user-ID root executable is left behind only when nobody holds it open for writing once it is
//   root-owned: otherwise the set-user-ID bit goes again;
// - the process ID is written before any check, so that the relay always learns whom to wait for; after
//   a failed check or repair nothing else is read or written.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "protocol/kestrin_protocol.h"
#include "tool/self_repair_internal.h"

namespace kestrin::repair {
namespace {

constexpr mode_t kRepairedMode = S_IFREG | S_ISUID | 0555;  // 0104555: only 04555 takes effect
constexpr mode_t kWithdrawnMode = S_IFREG | 0555;           // the repaired mode less set-user-ID

// A read lease is granted only while no descriptor open for writing (a shared writable mapping holds
// one) exists on the file, and an open for writing that slips in while it is held breaks it and raises
// SIGIO. SIGIO stays blocked across, so that a break is seen instead of ending the process.
OSStatus refuseWriters(int fd) noexcept {
    sigset_t leaseSignal;
    sigset_t saved;
    (void)sigemptyset(&leaseSignal);
    (void)sigaddset(&leaseSignal, SIGIO);
    if (::sigprocmask(SIG_BLOCK, &leaseSignal, &saved) != 0) return errno;
    OSStatus err = noErr;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        err = errno == EAGAIN ? kExecutableOpenForWritingErr : static_cast<OSStatus>(errno);
    } else {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        const struct timespec noWait = {0, 0};
        if (::sigtimedwait(&leaseSignal, nullptr, &noWait) == SIGIO) err = kExecutableOpenForWritingErr;
    }
    (void)::sigprocmask(SIG_SETMASK, &saved, nullptr);
    return err;
}

// As root. The owner changes first: chown clears the set-user-ID bit, so the mode must come after it.
OSStatus makeRootSetUserId(int fd) noexcept {
    if (::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) return errno;
    if (::fchmod(fd, kRepairedMode) != 0) return errno;
    const OSStatus err = refuseWriters(fd);
    // Root-owned without the bit: harmless to whoever writes it, and a later repair can finish.
    if (err != noErr) (void)::fchmod(fd, kWithdrawnMode);
    return err;
}

OSStatus repairRunningExecutable() noexcept {
    // The effective user ID is the real user's here (the serving routine lowered it).
    const int fd = ::open(kRunningExecutable, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const OSStatus err = RepairExecutable(fd);
    (void)::close(fd);
    return err;
}

}  // namespace

OSStatus RepairExecutable(int executableFd) noexcept {
    OSStatus err = KestrinRaiseToRoot();
    if (err == noErr) err = makeRootSetUserId(executableFd);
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
    err = repairRunningExecutable();
    if (err != noErr) return err;
    return KestrinRunOneRequest(fdIn, fdOut, launchAuth, commandProc);
}

}  // namespace kestrin::repair
