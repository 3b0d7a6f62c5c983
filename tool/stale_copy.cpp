// The check of the running file against the installed tool.
//
// Invariants:
// - it reads two stat records and nothing else: no file is opened and nothing is written;
// - the running file is named through /proc/self/exe by the caller, so a swap of the file at the
//   copy's path changes nothing: the record is the one of the file the process runs from;
// - "the same version" is the one test placement trusts a copy by (platform/common/tool_version.h).
#include <errno.h>
#include <sys/stat.h>

#include "platform/common/errno_status.h"
#include "platform/common/tool_version.h"
#include "protocol/kestrin_status.h"
#include "tool/installed_tool.h"

namespace kestrin::tool {

OSStatus RefuseStaleCopy(const char *runningExecutable, const char *installedTool) noexcept {
    struct stat running;
    if (::stat(runningExecutable, &running) != 0) return StatusFromErrno(EIO);
    struct stat installed;
    if (::stat(installedTool, &installed) != 0) {
        // No installed tool: whatever this copy was made from has been removed.
        if (errno == ENOENT || errno == ENOTDIR) return kKestrinStaleToolCopyErr;
        return StatusFromErrno(EIO);
    }
    if (!IsSameToolVersion(running, installed)) return kKestrinStaleToolCopyErr;
    return noErr;
}

}  // namespace kestrin::tool
