// Relay mode: a tool that is not root at entry launches its own executable again through the privileged
// launcher with "--self-repair", and passes the client's request to that privileged instance and its
// response back.
//
// Security invariants:
// - the relay never holds root privileges: it lowered its effective user ID at entry, and the launch
//   requires that;
// - nothing of the privileged instance's reaches the client but one response and its descriptors; its
//   process-ID record stays here;
// - descriptors that pass through are closed here once the response has been received, in every case;
// - a copy that no repair can make trusted is never launched (the serving routine asks
//   RefuseUnrepairableCopy before it enters relay mode): consent would be asked on every request
//   and never help. That is any root-owned copy (set-user-ID and yet not root here: the kernel ignored
//   the bit; without the bit: a repair that was refused left it so, and the user cannot change it back)
//   and an immutable or append-only one (its owner cannot change).
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/common/errno_status.h"
#include "platform/common/owner.h"
#include "platform/common/unique_fd.h"
#include "platform/common/wait_child.h"
#include "protocol/kestrin_protocol.h"
#include "protocol/message_owner.h"
#include "tool/self_repair_internal.h"

namespace kestrin::repair {
namespace {

// The launch takes execve's char *const[]; nothing writes through it.
char selfRepairArgument[] = "--self-repair";
char *const kLaunchArguments[] = {selfRepairArgument, nullptr};

// On Linux a peer that closed its end with bytes still unread shows as ECONNRESET at the next read
// instead of an end of stream. Either way it has gone away, and its exit status tells why.
OSStatus PeerGoneAsEpipe(OSStatus err) noexcept { return err == ECONNRESET ? EPIPE : err; }

// Process ID, request, half-close, response. *instance is set once the process-ID record has arrived.
OSStatus Transfer(int streamFd, int fdIn, int fdOut, pid_t *instance) noexcept {
    int32_t id = 0;
    OSStatus err = KestrinReadExactly(streamFd, &id, sizeof id, nullptr);
    if (err != noErr) return err;
    if (id > 0) *instance = id;  // anything else names no single process; the wait takes any child
    err = KestrinPumpStream(fdIn, streamFd);
    if (err != noErr) return err;
    if (::shutdown(streamFd, SHUT_WR) != 0) return errno;
    // The client has its own copies of the descriptors once the response is sent, or never will: the
    // owner closes ours either way.
    MessageOwner response;
    err = KestrinReceiveMessage(streamFd, response.out());
    if (err != noErr) return err;
    return KestrinSendMessage(response.get(), fdOut);
}

OSStatus WaitForInstance(pid_t instance, int *waitStatus) noexcept {
    return kestrin::WaitForChild(instance, waitStatus) < 0 ? kestrin::StatusFromErrno(ECHILD) : noErr;
}

}  // namespace

// Only a user-owned copy that its owner may change can be repaired. A root-owned one is either repaired
// already, and being here, not root, means the kernel ignored its set-user-ID bit, or one whose repair
// was refused (mode 0555), which only root can take up again.
OSStatus RefuseUnrepairableCopy(const char *runningExecutable) noexcept {
    const UniqueFd executable(::open(runningExecutable, O_RDONLY | O_CLOEXEC));
    if (!executable.valid()) return errno;
    const int fd = executable.get();
    struct stat running;
    OSStatus err = kestrin::StatusFromCall(::fstat(fd, &running), EIO);
    if (err == noErr && running.st_uid == 0) err = kCopyNotRepairableErr;
    // File systems without these attributes answer ENOTTY or EOPNOTSUPP: nothing stands in the way.
    int attributes = 0;
    if (err == noErr && ::ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0 &&
        (attributes & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
        err = kCopyNotRepairableErr;
    }
    return err;
}

OSStatus RunRelayMode(AuthorizationRef authorization, const char *executablePath, int fdIn,
                      int fdOut) noexcept {
    StreamOwner stream;
    OSStatus err = AuthorizationExecuteWithPrivileges(
        authorization, executablePath, kAuthorizationFlagDefaults, kLaunchArguments, stream.out());
    if (err != noErr) return err;  // consent refused or dismissed, or no launch: nothing to wait for

    pid_t instance = -1;
    const int streamFd = ::fileno(stream.get());
    OSStatus transferErr = streamFd < 0 ? errno : Transfer(streamFd, fdIn, fdOut, &instance);
    stream.reset();  // the instance sees the end of its stream before it is waited for
    int waitStatus = 0;
    const OSStatus waitErr = WaitForInstance(instance, &waitStatus);

    transferErr = PeerGoneAsEpipe(transferErr);
    if (transferErr != noErr && transferErr != EPIPE) return transferErr;
    // Either the transfer went well, or a peer went away and the privileged instance's status says
    // why. Without a status to decode the wait's errno stands: it says more than EPIPE would.
    if (waitErr != noErr) return waitErr;
    return KestrinWaitStatusToError(waitStatus);
}

}  // namespace kestrin::repair
