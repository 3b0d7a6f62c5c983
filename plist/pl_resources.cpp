// Property lists read from resources named by URLs.
#include <CoreFoundation/CoreFoundation.h>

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
