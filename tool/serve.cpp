// Entry pieces of the privileged tool: the launch authorization, SIGPIPE, the serving routine and the
// path of the running executable.
//
// Security invariants:
// - the effective user ID is lowered to the real user's before anything is read from the client;
// - the serving routine owns exactly one authorization at a time and frees it on every path;
// - a command line that is not recognised reads nothing and writes nothing;
// - a client's request is neither read nor relayed by a file that is not the installed tool and differs
//   from it in size or modification time: as root it would serve with code that may have been replaced
//   for a reason, and a relay would ask for consent to repair a copy that could then never serve.
#include <errno.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/common/authorization_owner.h"
#include "platform/common/cf_owner.h"
#include "protocol/kestrin_protocol.h"
#include "tool/installed_tool.h"
#include "tool/kestrin_tool.h"
#include "tool/self_repair_internal.h"

namespace {

constexpr char kSelfRepairArgument[] = "--self-repair";

// Freeing keeps an authorization's rights: the tool never destroys a client's rights.
using kestrin::AuthorizationOwner;

bool IsSelfRepairCommandLine(int argc, char **argv) noexcept {
    return argc == 2 && argv != nullptr && argv[1] != nullptr && strcmp(argv[1], kSelfRepairArgument) == 0;
}

// A client's request: its authorization comes first on the input, then its one request, served here
// when the tool started as root (request mode) and through a privileged instance otherwise (relay mode).
OSStatus ServeClientRequest(int fdIn, int fdOut, bool wasRoot, const char *executablePath,
                            KestrinCommandProc commandProc, AuthorizationOwner &held) noexcept {
    AuthorizationExternalForm form;
    OSStatus err = KestrinReadExactly(fdIn, &form, sizeof form, nullptr);
    if (err != noErr) return err;
    AuthorizationRef authorization = nullptr;
    err = AuthorizationCreateFromExternalForm(&form, &authorization);
    if (err != noErr) return err;
    held.reset(authorization);
    if (!wasRoot) {
        // Consent for a copy that no repair can help would be asked for on every request, in vain.
        err = kestrin::repair::RefuseUnrepairableCopy(kestrin::repair::kRunningExecutable);
        if (err != noErr) return err;
        return kestrin::repair::RunRelayMode(held.get(), executablePath, fdIn, fdOut);
    }
    return KestrinRunOneRequest(fdIn, fdOut, held.get(), commandProc);
}

}  // namespace

AuthorizationRef KestrinFetchLaunchAuthorization(void) noexcept {
    // Outside a privileged launch the call fails and leaves the reference null; either way null means
    // "no launch authorization".
    AuthorizationRef authorization = nullptr;
    (void)AuthorizationCopyPrivilegedReference(&authorization, kAuthorizationFlagDefaults);
    return authorization;
}

OSStatus KestrinIgnoreSigPipe(void) noexcept {
    struct sigaction action;
    if (::sigaction(SIGPIPE, nullptr, &action) != 0) return errno;
    action.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) return errno;
    return noErr;
}

OSStatus KestrinLocateOwnExecutable(char **path) noexcept {
    // Almost every path fits in a small stack buffer, and then one look is enough and the block handed
    // out is the path's own size (a page-sized block would spread the heap over one more page); a longer
    // one tells its size and is looked up again into a block of that size.
    char small[256];
    uint32_t size = sizeof small;
    if (_NSGetExecutablePath(small, &size) == 0) {
        char *copy = strdup(small);
        if (copy == nullptr) return ENOMEM;
        *path = copy;
        return noErr;
    }
    if (size == 0) return kKestrinExecutablePathUnknownErr;
    kestrin::MallocOwner<char> buffer(static_cast<char *>(malloc(size_t{size} + 1)));
    if (!buffer) return ENOMEM;
    uint32_t capacity = size + 1;
    // A path that grew since the size was asked for has no known size either.
    if (_NSGetExecutablePath(buffer.get(), &capacity) != 0) return kKestrinExecutablePathUnknownErr;
    *path = buffer.release();
    return noErr;
}

OSStatus KestrinServeTool(int fdIn, int fdOut, AuthorizationRef launchAuth, KestrinCommandProc commandProc,
                          int argc, char **argv) noexcept {
    AuthorizationOwner held(launchAuth);
    const bool wasRoot = ::geteuid() == 0;
    OSStatus err = KestrinLowerToRealUser();
    if (err != noErr) return err;

    // Looked up in every mode, so that a broken lookup fails the same way whatever the command line.
    char *rawPath = nullptr;
    err = KestrinLocateOwnExecutable(&rawPath);
    if (err != noErr) return err;
    kestrin::MallocOwner<char> executablePath(rawPath);

    if (argc == 1) {
        held.reset();  // a client's request is served with the client's own authorization
        err = kestrin::tool::RefuseStaleCopy(kestrin::repair::kRunningExecutable,
                                             kestrin::tool::kInstalledTool);
        if (err != noErr) return err;
        return ServeClientRequest(fdIn, fdOut, wasRoot, executablePath.get(), commandProc, held);
    }
    // Self-repair mode repairs the file it runs from, not the one at the path looked up above.
    if (IsSelfRepairCommandLine(argc, argv))
        return kestrin::repair::RunSelfRepairMode(held.get(), wasRoot, fdIn, fdOut, commandProc);
    return kKestrinBadInvocationErr;
}
