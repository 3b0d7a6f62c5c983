// Finding a trusted copy of the tool in the standard folders, or placing a fresh one in the user's.
//
// - The searches create nothing; only the placement makes the user's standard folder and subfolder.
// - A folder on a volume that ignores ownership or is mounted nosuid never receives a copy: a
//   set-user-ID copy could not be trusted or could not work there.
// - The copy URL slot is written only on success, and every URL made on the way is released.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/kestrin_client.h"
#include "client/url_path.h"
#include "platform/common/cf_owner.h"

using kestrin::CFOwner;
using kestrin::client::kPathBytes;
using kestrin::client::UrlPath;

const SInt16 kKestrinToolCopyDomains[5] = {kUserDomain, kLocalDomain, kNetworkDomain, kSystemDomain, 0};

namespace {

// The most UTF-16 units of a File Manager name.
constexpr CFIndex kMaxNameUnits = 255;

// Whatever is at the copy's path goes: a file or a symbolic link (a dangling one included, which the
// copy would otherwise follow out of the probed folder) with unlink, a folder with rmdir. Linux's
// unlink says EISDIR for a folder, where other systems say EPERM.
OSStatus RemoveWhatIsThere(const char *path) {
    struct stat info;
    if (lstat(path, &info) != 0) return noErr;
    if (unlink(path) == 0) return noErr;
    if (errno != EISDIR && !(errno == EPERM && S_ISDIR(info.st_mode))) return errno;
    return rmdir(path) == 0 ? noErr : errno;
}

// Steps 3 to 11: the user's folder is probed, then the copy checked and, unless trusted, replaced.
OSStatus PlaceInUserFolder(CFURLRef toolURL, OSType folderType, CFStringRef subfolderName,
                           CFStringRef itemName, CFOwner<CFURLRef> &copy) {
    FSRef folder;
    OSStatus err = FSFindFolder(kUserDomain, folderType, kCreateFolder, &folder);
    if (err != noErr) return err;
    Boolean unsafe = false;
    err = KestrinIsFolderIgnoringOwnership(&folder, &unsafe);
    if (err != noErr) return err;
    if (unsafe) return kKestrinUnsafeFolderErr;
    err = KestrinIsVolumeNoSetuid(&folder, &unsafe);
    if (err != noErr) return err;
    if (unsafe) return kKestrinUnsafeFolderErr;

    CFURLRef made = nullptr;
    err = KestrinFolderItemURL(kUserDomain, folderType, subfolderName, itemName, true, &made);
    if (err != noErr) return err;
    copy.reset(made);
    Boolean trusted = false;
    err = KestrinIsTrustedToolCopy(toolURL, copy.get(), &trusted);
    if (err != noErr || trusted) return err;

    char toolPath[kPathBytes];
    char copyPath[kPathBytes];
    if (!UrlPath(toolURL, toolPath) || !UrlPath(copy.get(), copyPath)) return coreFoundationUnknownErr;
    err = RemoveWhatIsThere(copyPath);
    if (err != noErr) return err;
    return KestrinCloneFile(toolPath, copyPath);
}

}  // namespace

OSStatus KestrinFolderItemURL(SInt16 domain, OSType folderType, CFStringRef subfolderName,
                              CFStringRef itemName, Boolean createFolder, CFURLRef *itemURL) noexcept {
    FSRef folder;
    OSStatus err =
        FSFindFolder(domain, folderType, createFolder ? kCreateFolder : kDontCreateFolder, &folder);
    if (err != noErr) return err;
    FSRef subfolder;
    const FSRef *reached = &folder;
    if (subfolderName != nullptr) {
        const CFIndex length = CFStringGetLength(subfolderName);
        if (length > kMaxNameUnits) return bdNamErr;
        UniChar name[kMaxNameUnits];
        CFStringGetCharacters(subfolderName, CFRangeMake(0, length), name);
        const UniCharCount units = static_cast<UniCharCount>(length);
        err = FSMakeFSRefUnicode(&folder, units, name, kTextEncodingUnknown, &subfolder);
        if (err != noErr) {
            if (!createFolder) return err;
            // Whatever made the look-up fail, the folder is created (or the creation says why not).
            err = FSCreateDirectoryUnicode(&folder, units, name, kFSCatInfoNone, nullptr, &subfolder, nullptr,
                                           nullptr);
            if (err != noErr) return err;
        }
        reached = &subfolder;
    }
    CFOwner<CFURLRef> folderURL(CFURLCreateFromFSRef(kCFAllocatorDefault, reached));
    if (!folderURL) return coreFoundationUnknownErr;
    *itemURL = itemName != nullptr ? CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault,
                                                                           folderURL.get(), itemName, false)
                                   : nullptr;
    if (*itemURL == nullptr) return coreFoundationUnknownErr;
    return noErr;
}

CFURLRef KestrinFindTrustedToolCopy(SInt16 domain, OSType folderType, CFStringRef subfolderName,
                                    CFStringRef itemName, CFURLRef toolURL) noexcept {
    CFURLRef found = nullptr;
    if (KestrinFolderItemURL(domain, folderType, subfolderName, itemName, false, &found) != noErr)
        return nullptr;
    CFOwner<CFURLRef> candidate(found);
    Boolean trusted = false;
    (void)KestrinIsTrustedToolCopy(toolURL, candidate.get(), &trusted);  // a failure is no trust
    return trusted ? candidate.release() : nullptr;
}

OSStatus KestrinPlaceToolCopy(CFURLRef toolURL, OSType folderType, CFStringRef subfolderName,
                              CFStringRef itemName, CFURLRef *copyURL) noexcept {
    for (const SInt16 *domain = kKestrinToolCopyDomains; *domain != 0; ++domain) {
        if (CFURLRef found =
                KestrinFindTrustedToolCopy(*domain, folderType, subfolderName, itemName, toolURL)) {
            *copyURL = found;
            return noErr;
        }
    }
    if (CFURLRef found =
            KestrinFindTrustedToolCopy(kUserDomain, kTemporaryFolderType, subfolderName, itemName, toolURL)) {
        *copyURL = found;
        return noErr;
    }
    CFOwner<CFURLRef> copy;
    const OSStatus err = PlaceInUserFolder(toolURL, folderType, subfolderName, itemName, copy);
    if (err != noErr) return err;
    *copyURL = copy.release();
    return noErr;
}

OSStatus KestrinPlaceToolCopyFromBundle(CFBundleRef bundle, CFStringRef executableName, OSType folderType,
                                        CFStringRef subfolderName, CFStringRef itemName,
                                        CFURLRef *copyURL) noexcept {
    CFOwner<CFURLRef> toolURL(CFBundleCopyAuxiliaryExecutableURL(bundle, executableName));
    if (!toolURL) return coreFoundationUnknownErr;
    return KestrinPlaceToolCopy(toolURL.get(), folderType, subfolderName, itemName, copyURL);
}
