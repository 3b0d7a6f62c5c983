// The helper for the application interface's requests: a trusted copy of the installation's
// kestrin-tool, from KestrinPlaceToolCopyFromBundle with the installation prefix as the bundle
// (application support, "kestrin", "kestrin-tool"). Where the installed tool is root's and set-user-ID,
// the search of the installation's own domain finds it and nothing is placed; otherwise a copy is
// placed in the user's ~/.local/share/kestrin, which its first request repairs.
//
// A sandbox variant (KESTRIN_API_SANDBOX) keeps every standard folder inside its sandbox folder:
// <sandbox>/root stands for / (so its installation, <sandbox>/root/usr/local, is the local domain) and
// <sandbox>/home/<uid> for the calling user's home, made on first use in <sandbox>/home, which is
// world-writable with the sticky bit like /tmp.
#include "tool_copy.h"

#include <CoreServices/CoreServices.h>
#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <kestrin/kestrin.h>

#include "client/kestrin_client.h"
#include "platform/common/cf_owner.h"
#include "platform/common/errno_status.h"

#if !defined(KESTRIN_API_INSTALLATION) || !defined(KESTRIN_API_LIBEXECDIR)
#error "KESTRIN_API_INSTALLATION and KESTRIN_API_LIBEXECDIR must be defined by the build"
#endif

#ifdef KESTRIN_API_SANDBOX
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/coreservices/folder_manager_internal.h"
#endif

namespace kestrin::api {
namespace {

constexpr char kInstallation[] = KESTRIN_API_INSTALLATION;
constexpr char kToolPath[] = KESTRIN_API_INSTALLATION "/" KESTRIN_API_LIBEXECDIR "/kestrin/kestrin-tool";

#ifdef KESTRIN_API_SANDBOX

// Points the Folder Manager at the sandbox's folders for the calling process's real user, making that
// user's home when it is missing. The roots change only when the user does (a forked child that became
// another user), so that threads of one user never find a folder while the roots are being replaced.
OSStatus EnterSandboxFolders() noexcept {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static bool entered = false;
    static uid_t enteredUser = 0;

    const uid_t user = getuid();
    char home[sizeof KESTRIN_API_SANDBOX + 32];
    (void)snprintf(home, sizeof home, "%s/home/%u", KESTRIN_API_SANDBOX, static_cast<unsigned>(user));
    if (::mkdir(home, 0700) != 0 && errno != EEXIST) return StatusFromErrno(EIO);

    OSStatus status = noErr;
    (void)pthread_mutex_lock(&lock);
    if (!entered || enteredUser != user) {
        const coreservices::FolderRoots roots{home, KESTRIN_API_SANDBOX "/root", nullptr};
        if (coreservices::SetFolderRootsForTesting(&roots)) {
            entered = true;
            enteredUser = user;
        } else {
            status = bdNamErr;
        }
    }
    (void)pthread_mutex_unlock(&lock);
    return status;
}

#endif

}  // namespace

OSStatus CopyTrustedTool(CFURLRef *tool) noexcept {
    // Told apart here, before placement would only say that the bundle holds no such executable.
    struct stat info;
    if (::stat(kToolPath, &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? kKestrinStatusToolNotFound : StatusFromErrno(EIO);
    }
    if (!S_ISREG(info.st_mode)) return kKestrinStatusToolNotFound;
#ifdef KESTRIN_API_SANDBOX
    if (OSStatus status = EnterSandboxFolders(); status != noErr) return status;
#endif
    CFOwner<CFURLRef> prefix(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(kInstallation), sizeof kInstallation - 1, true));
    if (!prefix) return coreFoundationUnknownErr;
    CFOwner<CFBundleRef> bundle(CFBundleCreate(kCFAllocatorDefault, prefix.get()));
    if (!bundle) return coreFoundationUnknownErr;
    return KestrinPlaceToolCopyFromBundle(bundle.get(), CFSTR("kestrin-tool"), kApplicationSupportFolderType,
                                          CFSTR("kestrin"), CFSTR("kestrin-tool"), tool);
}

}  // namespace kestrin::api
