// The exchange between AuthorizationExecuteWithPrivileges, the privileged launcher and
// kestrin-trampoline (docs/privileged-launch.md).
//
//   caller                          launcher (pkexec)           kestrin-trampoline (root)
//   socketpair, fork, exec  ----->  asks for consent  ----->    exec'd with the tool and --self-repair
//   32-byte external form   ------------------------------->    reads exactly 32 bytes
//                                                               checks the form's user against the peer
//                                                               places the hand-off at descriptor 3
//                                                               checks the tool is a genuine copy
//   reads one byte          <-------------------------------    kLaunchAcknowledgement, then execs the tool
//
// An end of stream before the acknowledgement means the launcher or the trampoline ended: the caller
// reaps it and maps its exit status.
#pragma once

#include <grp.h>
#include <unistd.h>

namespace auth {

// The one byte the trampoline writes, once the hand-off is in place and right before it execs the tool.
inline constexpr unsigned char kLaunchAcknowledgement = 0x06;  // ASCII ACK

// pkexec's exit statuses when consent was not given.
inline constexpr int kLauncherDismissedStatus = 126;
inline constexpr int kLauncherRefusedStatus = 127;

// Exit statuses of the processes that run before the acknowledgement when they fail. None is 126 or
// 127, so that no failure reads as a refusal or a dismissal; each tells where the launch stopped.
enum LaunchFailureStatus : int {
    kLaunchChildSetupFailed = 110,    // the caller's child could not set itself up or exec the launcher
    kTrampolineNotRoot = 111,         // real or effective uid not 0
    kTrampolineIdentityFailed = 112,  // full root identity could not be taken
    kTrampolineBadArguments = 113,    // not exactly an absolute tool path and --self-repair
    kTrampolineNoForm = 114,          // fewer than 32 bytes on standard input, or a malformed form
    kTrampolineWrongPeer = 115,       // standard input is no socket, or its peer is not the form's user
    kTrampolineHandOffFailed = 116,   // the hand-off could not be placed at descriptor 3
    kTrampolineToolUnusable = 117,    // a link, or no regular file with an execute bit, or unopenable
    kTrampolineAcknowledgeFailed = 118,
    kTrampolineExecFailed = 119,           // after the acknowledgement: the caller learns it from the wait
    kTrampolineNoReferenceTool = 120,      // the installed tool, which copies are compared with, is missing
    kTrampolineNotGenuine = 121,           // the tool's bytes differ from the installed tool's
    kTrampolineToolOpenForWriting = 122,   // someone has the tool open for writing, or opened it meanwhile
    kTrampolineLeaseUnavailable = 123,     // no read lease on the tool (file system, fs.leases-enable)
    kTrampolineCallerIdentityFailed = 124  // the caller's ids could not be taken
};

// Each stage execs the next with no environment: nothing it names can steer a root process.
inline char *const kEmptyEnvironment[] = {nullptr};

// Real, effective and saved ids 0, and none of the invoker's supplementary groups.
inline bool TakeFullRootIdentity() noexcept {
    return setgroups(0, nullptr) == 0 && setresgid(0, 0, 0) == 0 && setresuid(0, 0, 0) == 0;
}

}  // namespace auth
