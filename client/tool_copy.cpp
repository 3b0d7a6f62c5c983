// The helper for the application interface's requests: the installation's kestrin-tool, at the prefix
// fixed at build time.
#include "tool_copy.h"

#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <kestrin/kestrin.h>

#include "platform/common/errno_status.h"

#if !defined(KESTRIN_API_INSTALLATION) || !defined(KESTRIN_API_LIBEXECDIR)
#error "KESTRIN_API_INSTALLATION and KESTRIN_API_LIBEXECDIR must be defined by the build"
#endif

namespace kestrin::api {

OSStatus CopyTrustedTool(CFURLRef *tool) noexcept {
    static constexpr char kToolPath[] =
        KESTRIN_API_INSTALLATION "/" KESTRIN_API_LIBEXECDIR "/kestrin/kestrin-tool";
    struct stat info;
    if (::stat(kToolPath, &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? kKestrinStatusToolNotFound : StatusFromErrno(EIO);
    }
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(kToolPath), sizeof kToolPath - 1, false);
    if (url == nullptr) return coreFoundationUnknownErr;
    *tool = url;
    return noErr;
}

}  // namespace kestrin::api
