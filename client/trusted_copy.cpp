// The trust test of a tool copy, and the byte-for-byte copy that placement makes.
//
// A copy is trusted when root owns it, its mode is exactly 0104555 (set-user-ID, read and execute for
// all, nothing else) and its size and modification second are those of the shipped tool: only root
// can make such a file, and self-repair makes exactly that of a placed copy without changing its size
// or time.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "client/kestrin_client.h"
#include "client/url_path.h"
#include "platform/common/tool_version.h"
#include "platform/common/unique_fd.h"
#include "protocol/kestrin_protocol.h"

namespace {

using kestrin::UniqueFd;
using kestrin::client::kPathBytes;
using kestrin::client::UrlPath;

constexpr mode_t kTrustedMode = S_IFREG | S_ISUID | 0555;  // 0104555
// The copy keeps the source's type and permission bits; set-user-ID, set-group-ID and sticky go.
constexpr mode_t kCloneModeMask = 0170777;

int OpenRetrying(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

OSStatus KestrinIsTrustedToolCopy(CFURLRef toolURL, CFURLRef candidateURL, Boolean *trusted) noexcept {
    char toolPath[kPathBytes];
    if (!UrlPath(toolURL, toolPath)) return coreFoundationUnknownErr;
    struct stat tool;
    if (stat(toolPath, &tool) != 0) return errno;
    char candidatePath[kPathBytes];
    if (!UrlPath(candidateURL, candidatePath)) return coreFoundationUnknownErr;
    struct stat candidate;
    if (stat(candidatePath, &candidate) != 0) {
        *trusted = false;  // nothing there is simply not trusted
        return noErr;
    }
    *trusted = candidate.st_uid == 0 && candidate.st_mode == kTrustedMode &&
               kestrin::IsSameToolVersion(candidate, tool);
    return noErr;
}

OSStatus KestrinCloneFile(const char *sourcePath, const char *destinationPath) noexcept {
    struct stat source;
    if (stat(sourcePath, &source) != 0) return errno;
    UniqueFd in(OpenRetrying(sourcePath, O_RDONLY));
    if (!in.valid()) return errno;
    UniqueFd out(
        OpenRetrying(destinationPath, O_WRONLY | O_CREAT | O_TRUNC, source.st_mode & kCloneModeMask));
    if (!out.valid()) return errno;
    const OSStatus pumped = KestrinPumpStream(in.get(), out.get());
    in.reset();
    out.reset();
    if (pumped != noErr) return pumped;  // the partly written copy stays
    const struct timeval times[2] = {
        {source.st_atim.tv_sec, source.st_atim.tv_nsec / 1000},
        {source.st_mtim.tv_sec, source.st_mtim.tv_nsec / 1000},
    };
    if (utimes(destinationPath, times) != 0) return errno;
    return noErr;
}
