// Both sides of the launch hand-off: placing the client's external form for the launched tool, and
// AuthorizationCopyPrivilegedReference, which finds it there.
//
// Invariants:
// - The hand-off is believed only in a process whose effective uid is 0, whose descriptor 3 is a memfd
//   that root created, and whose real uid is the user the form names. A user cannot create a memfd
//   owned by root, so a set-user-ID start by a user finds no hand-off, whatever the user left at
//   descriptor 3; the trampoline, which made the memfd, gave the process its real uid from the form.
// - Descriptor 3 is read only once it is known to be a write-sealed memfd of exactly 32 bytes with the
//   hand-off's name, with pread: the read never blocks, whatever the invoker left there.
// - Descriptor 3 stays open: the tool's inherited-state reset closes it right after.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/errno_status.h"
#include "../common/exact_io.h"
#include "../common/unique_fd.h"
#include "authorization_record.h"
#include "launch_handoff.h"

namespace {

using kestrin::UniqueFd;

constexpr int kRequiredSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
constexpr char kDescriptorLink[] = "/proc/self/fd/3";
// The kernel names a memfd "/memfd:<name>" and marks it deleted: it never had a path.
constexpr char kHandOffLinkText[] = "/memfd:kestrin-launch-authorization (deleted)";
static_assert(auth::kLaunchAuthorizationDescriptor == 3, "kDescriptorLink names descriptor 3");

OSStatus ErrnoStatus() noexcept { return kestrin::StatusFromErrno(errAuthorizationInternal); }

// Every test is made on the descriptor before a byte is read from it. A memfd belongs to the user
// whose file system uid created it: root's only when root made it.
bool IsHandOffDescriptor(int fd) noexcept {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0) return false;
    if (status.st_size != kAuthorizationExternalFormLength) return false;
    // One byte more than the expected text shows a longer name as a length mismatch.
    char link[sizeof kHandOffLinkText];
    const ssize_t length = readlink(kDescriptorLink, link, sizeof link);
    if (length != static_cast<ssize_t>(sizeof kHandOffLinkText - 1)) return false;
    if (memcmp(link, kHandOffLinkText, sizeof kHandOffLinkText - 1) != 0) return false;
    const int seals = fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & kRequiredSeals) == kRequiredSeals;
}

bool ReadHandOff(int fd, AuthorizationExternalForm *form) noexcept {
    return kestrin::ReadExactlyAt(fd, form->bytes, sizeof form->bytes, 0).complete();
}

}  // namespace

OSStatus KestrinGetExternalFormUser(const AuthorizationExternalForm *form, uid_t *user) noexcept {
    if (form == nullptr || user == nullptr) return errAuthorizationInvalidPointer;
    AuthorizationOpaqueRef record;
    if (const OSStatus status = auth::DecodeExternalForm(*form, &record); status != errAuthorizationSuccess) {
        return status;
    }
    *user = record.user;
    return errAuthorizationSuccess;
}

OSStatus KestrinPlaceLaunchAuthorization(const AuthorizationExternalForm *form) noexcept {
    if (form == nullptr) return errAuthorizationInvalidPointer;
    AuthorizationOpaqueRef record;
    if (const OSStatus status = auth::DecodeExternalForm(*form, &record); status != errAuthorizationSuccess) {
        return status;
    }
    // Close-on-exec until it sits at descriptor 3, so that a failure leaks nothing into an exec.
    UniqueFd memfd(memfd_create(auth::kLaunchAuthorizationName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memfd.get() < 0) return ErrnoStatus();
    const kestrin::Transfer written = kestrin::WriteExactly(memfd.get(), form->bytes, sizeof form->bytes);
    if (written.error != 0) return written.error;
    if (written.ended) return EIO;
    if (fcntl(memfd.get(), F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) return ErrnoStatus();
    const int target = auth::kLaunchAuthorizationDescriptor;
    if (memfd.get() == target) {
        // Descriptor 3 was free and the memfd landed there: only its close-on-exec flag must go.
        if (fcntl(target, F_SETFD, 0) != 0) return ErrnoStatus();
        (void)memfd.release();
        return errAuthorizationSuccess;
    }
    // dup2 gives the new descriptor without close-on-exec and closes what was at 3 in the same step.
    if (dup2(memfd.get(), target) != target) return ErrnoStatus();
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef *authorization,
                                              AuthorizationFlags flags) noexcept {
    if (authorization == nullptr) return errAuthorizationInvalidPointer;
    // Null on every failure: outside a privileged launch there is simply no authorization.
    *authorization = nullptr;
    if (flags != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
    const int fd = auth::kLaunchAuthorizationDescriptor;
    if (geteuid() != 0 || !IsHandOffDescriptor(fd)) return errAuthorizationInvalidRef;
    AuthorizationExternalForm form;
    if (!ReadHandOff(fd, &form)) return errAuthorizationInvalidRef;
    AuthorizationOpaqueRef record;
    if (const OSStatus status = auth::DecodeExternalForm(form, &record); status != errAuthorizationSuccess) {
        return status;
    }
    // The trampoline made the form's user the real one; any other real user did not come through it.
    if (record.user != getuid()) return errAuthorizationInvalidRef;
    return auth::NewAuthorization(record, authorization);
}
