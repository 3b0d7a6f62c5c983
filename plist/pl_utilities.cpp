// The error convention, null-safe references and empty containers.
#include "plist/pl_utilities.h"

#include "plist/pl_internal.h"

OSStatus PLErrorFromPointer(const void *pointer) noexcept {
    if (pointer == nullptr) return coreFoundationUnknownErr;
    return noErr;
}

OSStatus PLErrorFromBoolean(Boolean condition) noexcept {
    if (condition == 0) return coreFoundationUnknownErr;
    return noErr;
}

CFTypeRef PLRetain(CFTypeRef object) noexcept {
    if (object != nullptr) (void)CFRetain(object);
    return object;
}

void PLRelease(CFTypeRef object) noexcept {
    if (object != nullptr) CFRelease(object);
}

// Both creations store their result even when it failed, so callers can release the slot unconditionally.
OSStatus PLDictionaryCreateMutable(CFMutableDictionaryRef *dictionary) noexcept {
    *dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks);
    return PLErrorFromPointer(*dictionary);
}

OSStatus PLArrayCreateMutable(CFMutableArrayRef *array) noexcept {
    *array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    return PLErrorFromPointer(*array);
}

Boolean PLIsScalar(CFTypeRef object) noexcept {
    return !kestrin::pl::IsDictionary(object) && !kestrin::pl::IsArray(object);
}
