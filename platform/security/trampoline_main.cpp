// kestrin-trampoline: the second stage of a privileged launch, started as root by the privileged
// launcher (pkexec) as `kestrin-trampoline <tool> <arguments...>`, with its standard input and output
// on the caller's UNIX stream socket (docs/privileged-launch.md).
//
// Invariants:
// - It runs only as root (real and effective uid 0) and takes full root identity before anything else.
// - It reads exactly the caller's 32-byte external form from standard input and nothing more, and it
//   writes exactly one byte, the acknowledgement, to standard output; the rest of the stream is the
//   tool's.
// - The form is believed only when the user it names is the user of the process that made the socket
//   pair (SO_PEERCRED), so a form cannot speak for anyone but the caller.
// - It reads no environment and no file: the tool and its arguments are exactly its own arguments, and
//   the tool starts with an empty environment and descriptors 0, 1, 2 and the hand-off at 3 only.
// - Every failure before the acknowledgement exits with its own status, never 126 or 127, which the
//   caller reads as a refused or dismissed consent.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_io.h"
#include "launch_handoff.h"
#include "privileged_launch.h"

namespace {

bool IsStartedAsRoot() { return getuid() == 0 && geteuid() == 0; }

bool NamesAbsoluteTool(int argc, char **argv) { return argc >= 2 && argv[1][0] == '/'; }

// Exactly the form's 32 bytes, well-formed; the user it names goes to *user.
bool ReceiveForm(AuthorizationExternalForm *form, uid_t *user) {
    return auth::ReadExactly(STDIN_FILENO, form->bytes, sizeof form->bytes) &&
           KestrinGetExternalFormUser(form, user) == errAuthorizationSuccess;
}

// The peer credentials of a socket pair are those of the process that created it, taken when it did;
// standard input that is no socket has none.
bool IsPeerUser(uid_t user) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return false;
    return peer.uid == user;
}

// Any executable regular file will do: root may run anything, and consent was given for this path. The
// check only turns a mistyped path into a failure before the acknowledgement.
bool IsExecutableFile(const char *path) {
    struct stat status;
    return stat(path, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (!IsStartedAsRoot()) return auth::kTrampolineNotRoot;
    if (!auth::TakeFullRootIdentity()) return auth::kTrampolineIdentityFailed;
    if (!NamesAbsoluteTool(argc, argv)) return auth::kTrampolineBadArguments;
    AuthorizationExternalForm form;
    uid_t formUser = 0;
    if (!ReceiveForm(&form, &formUser)) return auth::kTrampolineNoForm;
    if (!IsPeerUser(formUser)) return auth::kTrampolineWrongPeer;
    auth::CloseDescriptorsFrom(STDERR_FILENO + 1, auth::DescriptorTableEnd());
    if (KestrinPlaceLaunchAuthorization(&form) != errAuthorizationSuccess)
        return auth::kTrampolineHandOffFailed;
    if (!IsExecutableFile(argv[1])) return auth::kTrampolineToolUnusable;
    if (!auth::WriteAll(STDOUT_FILENO, &auth::kLaunchAcknowledgement, 1)) {
        return auth::kTrampolineAcknowledgeFailed;
    }
    execve(argv[1], argv + 1, auth::kEmptyEnvironment);
    return auth::kTrampolineExecFailed;
}
