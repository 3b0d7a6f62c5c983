#include "plist/pl_utilities.h"

OSStatus PLErrorFromPointer(const void *pointer) noexcept {
    if (pointer == nullptr) return coreFoundationUnknownErr;
    return noErr;
}

OSStatus PLErrorFromBoolean(Boolean condition) noexcept {
    if (condition == 0) return coreFoundationUnknownErr;
    return noErr;
}

void PLRelease(CFTypeRef object) noexcept {
    if (object != nullptr) CFRelease(object);
}

OSStatus PLArrayCreateMutable(CFMutableArrayRef *array) noexcept {
    // The result is stored even when creation failed, so callers can release the slot unconditionally.
    *array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    return PLErrorFromPointer(*array);
}
