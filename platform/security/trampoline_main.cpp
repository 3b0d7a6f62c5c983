// kestrin-trampoline: the second stage of a privileged launch, started as root by the privileged
// launcher (pkexec) as `kestrin-trampoline <copy of the tool> --self-repair`, with its standard input
// and output on the caller's UNIX stream socket (docs/privileged-launch.md).
//
// Invariants:
// - It runs only as root (real and effective uid 0) and takes full root identity before anything else.
// - It runs nothing but a genuine copy of the installed tool, with the one argument --self-repair. The
//   copy is opened without following a link, compared byte for byte with the reference tool (a path
//   fixed at build time), and the descriptor that was compared is the one it execs: no name is looked
//   up again after the check.
// - Nobody can change the copy between the comparison and the exec: a read lease is held from before
//   the comparison, and a lease that cannot be taken or that breaks refuses the launch.
// - It reads exactly the caller's 32-byte external form from standard input and nothing more, and it
//   writes exactly one byte, the acknowledgement, to standard output; the rest of the stream is the
//   tool's.
// - The form is believed only when the user it names is the user of the process that made the socket
//   pair (SO_PEERCRED), so a form cannot speak for anyone but the caller.
// - The tool starts as a set-user-ID start by the caller would: real uid the caller's, effective and
//   saved uid 0, the caller's group, no supplementary groups, an empty environment, and descriptors 0,
//   1, 2 and the hand-off at 3 only.
// - It reads no environment and no configuration. Every failure exits with its own status, never 126
//   or 127, which the caller reads as a refused or dismissed consent.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../common/descriptors.h"
#include "../common/exact_io.h"
#include "../common/process_limit.h"
#include "../common/unique_fd.h"
#include "launch_handoff.h"
#include "privileged_launch.h"

#ifndef KESTRIN_TRAMPOLINE_REFERENCE_TOOL
#error "KESTRIN_TRAMPOLINE_REFERENCE_TOOL must name the tool whose genuine copies the trampoline runs"
#endif

namespace {

using kestrin::UniqueFd;

constexpr char kReferenceTool[] = KESTRIN_TRAMPOLINE_REFERENCE_TOOL;
static_assert(kReferenceTool[0] == '/', "the reference tool's path is absolute");
constexpr char kSelfRepairArgument[] = "--self-repair";
// The comparison reads both files in chunks of this size, never a whole file.
constexpr size_t kComparisonChunk = 64 * 1024;

bool IsStartedAsRoot() { return getuid() == 0 && geteuid() == 0; }

bool IsSelfRepairCommandLine(int argc, char **argv) {
    return argc == 3 && argv[1][0] == '/' && strcmp(argv[2], kSelfRepairArgument) == 0;
}

sigset_t LeaseSignal() {
    sigset_t leaseSignal;
    (void)sigemptyset(&leaseSignal);
    (void)sigaddset(&leaseSignal, SIGIO);
    return leaseSignal;
}

// A lease break is signalled with SIGIO. Blocked, it waits to be looked for; at its default action
// once unblocked, it ends the trampoline. Neither call can fail with these arguments.
void HoldLeaseBreaks() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    (void)sigemptyset(&byDefault.sa_mask);
    (void)sigaction(SIGIO, &byDefault, nullptr);
    const sigset_t leaseSignal = LeaseSignal();
    (void)sigprocmask(SIG_BLOCK, &leaseSignal, nullptr);
}

bool LeaseBroken() {
    const sigset_t leaseSignal = LeaseSignal();
    const struct timespec noWait = {0, 0};
    return sigtimedwait(&leaseSignal, nullptr, &noWait) == SIGIO;
}

void ReleaseLeaseBreaks() {
    const sigset_t leaseSignal = LeaseSignal();
    (void)sigprocmask(SIG_UNBLOCK, &leaseSignal, nullptr);
}

// Exactly the form's 32 bytes, well-formed; the user it names goes to *user.
bool ReceiveForm(AuthorizationExternalForm *form, uid_t *user) {
    return kestrin::ReadExactly(STDIN_FILENO, form->bytes, sizeof form->bytes).complete() &&
           KestrinGetExternalFormUser(form, user) == errAuthorizationSuccess;
}

// The peer credentials of a socket pair are those of the process that created it, taken when it did;
// standard input that is no socket has none.
bool ReceivePeer(struct ucred *peer) {
    socklen_t size = sizeof *peer;
    return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEERCRED, peer, &size) == 0 && size == sizeof *peer;
}

// The file at path, for reading, when it is a regular file with an execute bit; -1 otherwise. It is
// located first without opening it (O_PATH, no link followed), so that a path naming a device or a
// FIFO opens nothing: opening a device as root can have effects of its own, and a FIFO would block.
int OpenTool(const char *path) {
    UniqueFd located(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (located.get() < 0) return -1;
    struct stat status;
    if (fstat(located.get(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0)
        return -1;
    // The descriptor's link names the file it holds, whatever happens to the path meanwhile.
    char link[32];
    (void)snprintf(link, sizeof link, "/proc/self/fd/%d", located.get());
    return open(link, O_RDONLY | O_CLOEXEC);
}

enum class Comparison { kGenuine, kDifferent, kNoReference };

// Sizes first, then both files chunk by chunk at the same offsets.
Comparison CompareWithReference(int tool) {
    UniqueFd reference(open(kReferenceTool, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat referenceStatus;
    if (reference.get() < 0 || fstat(reference.get(), &referenceStatus) != 0 ||
        !S_ISREG(referenceStatus.st_mode)) {
        return Comparison::kNoReference;
    }
    struct stat toolStatus;
    if (fstat(tool, &toolStatus) != 0 || toolStatus.st_size != referenceStatus.st_size)
        return Comparison::kDifferent;
    static unsigned char toolChunk[kComparisonChunk];
    static unsigned char referenceChunk[kComparisonChunk];
    for (off_t offset = 0; offset < toolStatus.st_size;) {
        const size_t remaining = static_cast<size_t>(toolStatus.st_size - offset);
        const size_t size = remaining < kComparisonChunk ? remaining : kComparisonChunk;
        if (!kestrin::ReadExactlyAt(tool, toolChunk, size, offset).complete() ||
            !kestrin::ReadExactlyAt(reference.get(), referenceChunk, size, offset).complete() ||
            memcmp(toolChunk, referenceChunk, size) != 0) {
            return Comparison::kDifferent;
        }
        offset += static_cast<off_t>(size);
    }
    return Comparison::kGenuine;
}

// What a set-user-ID root start by the caller would have: the caller as the real user, root as the
// effective and saved one. The group is the socket's creator's, and there are no supplementary groups:
// the tool acts as the caller only on the copy the caller owns, and as root on everything else.
// A change of real user to one who already runs more processes than the soft RLIMIT_NPROC marks the
// process so that its next execve fails (EAGAIN); a set-user-ID start is not refused that way. The
// soft limit is therefore at the hard one while the real user changes, and the caller's own afterwards.
bool TakeCallerIdentity(const struct ucred &caller) {
    kestrin::SavedProcessLimit callerLimit;
    kestrin::RaiseProcessLimit(callerLimit);
    return setgroups(0, nullptr) == 0 && setresgid(caller.gid, caller.gid, caller.gid) == 0 &&
           setresuid(caller.uid, 0, 0) == 0 && kestrin::RestoreProcessLimit(callerLimit);
}

}  // namespace

int main(int argc, char **argv) {
    if (!IsStartedAsRoot()) return auth::kTrampolineNotRoot;
    if (!auth::TakeFullRootIdentity()) return auth::kTrampolineIdentityFailed;
    if (!IsSelfRepairCommandLine(argc, argv)) return auth::kTrampolineBadArguments;
    HoldLeaseBreaks();
    AuthorizationExternalForm form;
    uid_t formUser = 0;
    if (!ReceiveForm(&form, &formUser)) return auth::kTrampolineNoForm;
    struct ucred caller {};
    if (!ReceivePeer(&caller) || caller.uid != formUser) return auth::kTrampolineWrongPeer;
    // What cannot be closed here the tool's own reset closes again.
    (void)kestrin::CloseDescriptorsFrom(STDERR_FILENO + 1);
    if (KestrinPlaceLaunchAuthorization(&form) != errAuthorizationSuccess)
        return auth::kTrampolineHandOffFailed;

    const UniqueFd tool(OpenTool(argv[1]));
    if (tool.get() < 0) return auth::kTrampolineToolUnusable;
    // The kernel grants a read lease only while nobody has the file open for writing (EAGAIN
    // otherwise), and breaks it, raising SIGIO, as soon as someone opens it for writing or truncates
    // it. A writer's open counts as one before it waits for the break, so a writer that comes after
    // the last look below makes the exec fail (ETXTBSY); once SIGIO is unblocked, a break ends the
    // trampoline. Without leases nothing guards the comparison, so the launch is refused.
    if (fcntl(tool.get(), F_SETLEASE, F_RDLCK) != 0) {
        return errno == EAGAIN ? auth::kTrampolineToolOpenForWriting : auth::kTrampolineLeaseUnavailable;
    }
    switch (CompareWithReference(tool.get())) {
        case Comparison::kNoReference:
            return auth::kTrampolineNoReferenceTool;
        case Comparison::kDifferent:
            return auth::kTrampolineNotGenuine;
        case Comparison::kGenuine:
            break;
    }
    if (!TakeCallerIdentity(caller)) return auth::kTrampolineCallerIdentityFailed;
    if (!kestrin::WriteExactly(STDOUT_FILENO, &auth::kLaunchAcknowledgement, 1).complete()) {
        return auth::kTrampolineAcknowledgeFailed;
    }
    if (LeaseBroken()) return auth::kTrampolineToolOpenForWriting;
    ReleaseLeaseBreaks();
    // The descriptor that was compared: close-on-exec, so closing it on the way releases the lease.
    execveat(tool.get(), "", argv + 1, auth::kEmptyEnvironment, AT_EMPTY_PATH);
    return auth::kTrampolineExecFailed;
}
