// errno values as the File Manager's OSErr codes: one table.
#include <errno.h>

#include <CoreServices/MacErrors.h>

#include "file_manager_internal.h"

namespace kestrin::coreservices {
namespace {

// OSErrFromErrno scans these pairs for a match, and OSErrFromLastError feeds it the thread's
// current errno. Several errno values share a code, as ENOSPC and EDQUOT do, so a code cannot be
// turned back into its errno.
struct ErrnoCode {
    int error;
    OSErr code;
};

constexpr ErrnoCode kCodes[] = {
    {ENOENT, fnfErr},
    {ENOTDIR, dirNFErr},
    {EEXIST, dupFNErr},
    {EACCES, afpAccessDenied},
    {EPERM, permErr},
    {EROFS, vLckdErr},
    {ENOSPC, dskFulErr},
    {EDQUOT, dskFulErr},
    {ENAMETOOLONG, bdNamErr},
    {EINVAL, paramErr},
    {EFAULT, paramErr},
    {ENOMEM, memFullErr},
    {EIO, ioErr},
    {EBUSY, fBsyErr},
    {ENOTEMPTY, fBsyErr},
    {ETXTBSY, fBsyErr},
    {EMFILE, tmfoErr},
    {ENFILE, tmfoErr},
    {EISDIR, notAFileErr},
};

}  // namespace

OSErr OSErrFromErrno(int error) noexcept {
    if (error == 0) return noErr;
    for (const ErrnoCode &entry : kCodes) {
        if (entry.error == error) return entry.code;
    }
    return ioErr;
}

// Callers use this after a failure, so an errno of 0 becomes ioErr; noErr would make the failure
// look like success.
OSErr OSErrFromLastError() noexcept { return errno == 0 ? static_cast<OSErr>(ioErr) : OSErrFromErrno(errno); }

}  // namespace kestrin::coreservices
