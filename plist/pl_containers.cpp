// Dictionaries as lists, overlays, dictionaries built from two arrays, and numbers stored under a key.
#include <CoreFoundation/CoreFoundation.h>

#include "platform/common/cf_owner.h"
#include "plist/pl_internal.h"
#include "plist/pl_store.h"
#include "plist/pl_utilities.h"

namespace {

using kestrin::pl::ScratchList;

enum class Half { kKeys, kValues };

// The array gets its own retain on each object through kCFTypeArrayCallBacks, so it outlives the
// dictionary, and the caller must release it. When the scratch list cannot be had, *out is left
// untouched.
OSStatus CopyDictionaryHalf(CFDictionaryRef dictionary, Half half, CFArrayRef *out) noexcept {
    const CFIndex count = CFDictionaryGetCount(dictionary);
    ScratchList list(count);
    if (!list.ok()) return memFullErr;
    if (count > 0) {
        // CoreFoundation skips the side whose buffer is null, so one list serves for either half.
        // An empty dictionary never gets here: its list has no block, and the array is created
        // from a null pointer with count 0.
        CFDictionaryGetKeysAndValues(dictionary, half == Half::kKeys ? list.data() : nullptr,
                                     half == Half::kValues ? list.data() : nullptr);
    }
    *out = CFArrayCreate(kCFAllocatorDefault, list.data(), count, &kCFTypeArrayCallBacks);
    return PLErrorFromPointer(*out);
}

struct OverlayCheck {
    CFDictionaryRef destination;
    bool complete;
};

// Whether the destination holds each of the source's entries as the overlay set it.
void CheckOverlaid(const void *key, const void *value, void *context) noexcept {
    auto *check = static_cast<OverlayCheck *>(context);
    // Compares pointers, not CFEqual. If a set failed and left an older, equal object under the
    // key, the lookup returns that other object and the overlay counts as incomplete.
    if (CFDictionaryGetValue(check->destination, key) != value) check->complete = false;
}

}  // namespace

OSStatus PLCopyDictionaryKeys(CFDictionaryRef dictionary, CFArrayRef *keys) noexcept {
    return CopyDictionaryHalf(dictionary, Half::kKeys, keys);
}

OSStatus PLCopyDictionaryValues(CFDictionaryRef dictionary, CFArrayRef *values) noexcept {
    return CopyDictionaryHalf(dictionary, Half::kValues, values);
}

void PLOverlayApplier(const void *key, const void *value, void *context) noexcept {
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(context), key, value);
}

// Source entries replace those with the same key, and the destination's other entries stay. There
// is no rollback: after coreFoundationUnknownErr the destination may hold part of the source.
OSStatus PLDictionaryOverlay(CFMutableDictionaryRef destination, CFDictionaryRef source) noexcept {
    CFDictionaryApplyFunction(source, PLOverlayApplier, destination);
    // A set that runs out of memory drops its entry silently; a second pass tells the caller.
    OverlayCheck check{destination, true};
    CFDictionaryApplyFunction(source, CheckOverlaid, &check);
    if (!check.complete) return coreFoundationUnknownErr;
    return noErr;
}

// Pairs keys[i] with values[i], so arrays of 3 and 2 entries give paramErr before anything is
// allocated. Two empty arrays are valid and make an empty dictionary. The scratch lists only
// borrow the objects; the new dictionary takes its own retains, and the caller owns it.
OSStatus PLDictionaryCreateFromArrays(CFArrayRef keys, CFArrayRef values,
                                      CFDictionaryRef *dictionary) noexcept {
    const CFIndex count = CFArrayGetCount(keys);
    if (count != CFArrayGetCount(values)) return paramErr;
    ScratchList keyList(count);
    ScratchList valueList(count);
    if (!keyList.ok() || !valueList.ok()) return memFullErr;
    CFArrayGetValues(keys, CFRangeMake(0, count), keyList.data());
    CFArrayGetValues(values, CFRangeMake(0, count), valueList.data());
    *dictionary = CFDictionaryCreate(kCFAllocatorDefault, keyList.data(), valueList.data(), count,
                                     &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    return PLErrorFromPointer(*dictionary);
}

OSStatus PLDictionaryPutLong(CFMutableDictionaryRef dictionary, CFTypeRef key, long value) noexcept {
    // The owner drops this function's reference on each return path, so afterwards the number
    // lives only by what the dictionary retained.
    kestrin::CFOwner number(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongType, &value));
    if (!number) return coreFoundationUnknownErr;
    if (!kestrin::DictionarySetValue(dictionary, key, number.get())) return coreFoundationUnknownErr;
    return noErr;
}
