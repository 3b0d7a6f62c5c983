// Property lists read from files named by URLs or file references, and framework bundles loaded from
// the user's frameworks folder.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/CoreServices.h>

#include "platform/common/cf_owner.h"
#include "plist/pl_utilities.h"

OSStatus PLReadPropertyListFromURL(CFURLRef url, CFPropertyListMutabilityOptions mutability,
                                   CFPropertyListRef *plist) noexcept {
    CFDataRef read = nullptr;
    SInt32 error = 0;
    const Boolean done =
        CFURLCreateDataAndPropertiesFromResource(kCFAllocatorDefault, url, &read, nullptr, nullptr, &error);
    kestrin::CFOwner data(read);
    // The read's own code wins, whatever the call answered.
    if (error != 0) return error;
    if (!done) return coreFoundationUnknownErr;
    *plist = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data.get(), mutability, nullptr);
    return PLErrorFromPointer(*plist);
}

OSStatus PLReadPropertyListFromFSRef(const FSRef *file, CFPropertyListMutabilityOptions mutability,
                                     CFPropertyListRef *plist) noexcept {
    kestrin::CFOwner url(CFURLCreateFromFSRef(kCFAllocatorDefault, file));
    if (!url) return coreFoundationUnknownErr;
    return PLReadPropertyListFromURL(url.get(), mutability, plist);
}

namespace {

// One path component: not empty, no '/', not "." or "..", so that the bundle lies in the frameworks
// folder itself and a name cannot reach code elsewhere.
bool IsOneComponent(CFStringRef name) noexcept {
    const CFIndex length = CFStringGetLength(name);
    if (length == 0) return false;
    for (CFIndex i = 0; i < length; ++i) {
        if (CFStringGetCharacterAtIndex(name, i) == '/') return false;
    }
    const bool dots = CFStringGetCharacterAtIndex(name, 0) == '.' &&
                      (length == 1 || (length == 2 && CFStringGetCharacterAtIndex(name, 1) == '.'));
    return !dots;
}

}  // namespace

OSStatus PLLoadFrameworkBundle(CFStringRef name, CFBundleRef *bundle) noexcept {
    *bundle = nullptr;
    FSRef folder;
    const OSErr found = FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, kCreateFolder, &folder);
    if (found != noErr) return found;
    if (!IsOneComponent(name)) return coreFoundationUnknownErr;
    kestrin::CFOwner folderUrl(CFURLCreateFromFSRef(kCFAllocatorSystemDefault, &folder));
    kestrin::CFOwner<CFURLRef> bundleUrl;
    if (folderUrl) {
        bundleUrl.reset(
            CFURLCreateCopyAppendingPathComponent(kCFAllocatorSystemDefault, folderUrl.get(), name, false));
    }
    kestrin::CFOwner<CFBundleRef> loaded;
    if (bundleUrl) loaded.reset(CFBundleCreate(kCFAllocatorSystemDefault, bundleUrl.get()));
    if (!loaded || !CFBundleLoadExecutable(loaded.get())) return coreFoundationUnknownErr;
    *bundle = loaded.release();
    return noErr;
}
