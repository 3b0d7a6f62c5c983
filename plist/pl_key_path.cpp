// Values deep inside nested dictionaries, along a key path: lookup, set and remove.
//
// A set or remove first replaces every dictionary below the root on the path by a mutable copy in its
// parent (copy at every level), so that no dictionary reachable from elsewhere changes under a holder
// of a reference to it.
#include <CoreFoundation/CoreFoundation.h>

#include "platform/common/cf_owner.h"
#include "plist/pl_internal.h"
#include "plist/pl_store.h"
#include "plist/pl_utilities.h"

namespace {

using kestrin::pl::IsDictionary;
using kestrin::pl::ScratchList;

// The array form's keys, taken in one bulk call.
struct ArrayPath {
    // A list that could not be allocated is left unfilled here, since a constructor without
    // exceptions cannot report it; WithArrayPath checks list.ok() before it uses the keys.
    explicit ArrayPath(CFArrayRef keys) noexcept : count(CFArrayGetCount(keys)), list(count) {
        if (list.ok() && count > 0) CFArrayGetValues(keys, CFRangeMake(0, count), list.data());
    }
    // Must stay declared before list: members are initialised in declaration order, and list is
    // sized from count.
    CFIndex count;
    ScratchList list;
};

// Turns the array form of a path into the pointer-and-count form and passes on the status of work.
// The keys are borrowed from the array and the list is freed on return, so work must not keep the
// pointer. An empty array ends in paramErr, because its list is ok() without a block.
template <class Work>
OSStatus WithArrayPath(CFArrayRef keys, Work work) noexcept {
    ArrayPath path(keys);
    if (path.count < 1) return paramErr;
    if (!path.list.ok()) return memFullErr;
    return work(path.list.data(), path.count);
}

}  // namespace

// The value found is borrowed: the caller must retain it to keep it beyond a change to its
// dictionary. On failure *value is untouched.
OSStatus PLDictionaryGetNestedValue(CFDictionaryRef root, const CFTypeRef *keys, CFIndex count,
                                    CFTypeRef *value) noexcept {
    if (count < 1) return paramErr;
    CFDictionaryRef current = root;
    for (CFIndex i = 0;; ++i) {
        const void *found = nullptr;
        // The IfPresent form tells a missing key from one stored with a null value.
        if (!CFDictionaryGetValueIfPresent(current, keys[i], &found)) return kPLKeyNotFoundErr;
        // Tested before the type check, so the last value may be of any type. With keys {a, b}, a
        // must name a dictionary, while b may name a string or a number.
        if (i == count - 1) {
            *value = found;
            return noErr;
        }
        if (!IsDictionary(found)) return kPLWrongTypeErr;
        current = static_cast<CFDictionaryRef>(found);
    }
}

OSStatus PLDictionaryGetNestedValueByArray(CFDictionaryRef root, CFArrayRef keys, CFTypeRef *value) noexcept {
    return WithArrayPath(keys, [&](const CFTypeRef *list, CFIndex count) {
        return PLDictionaryGetNestedValue(root, list, count, value);
    });
}

// With keys {a, b, c}, the loop puts a copy of a in the root, then a copy of b in that new a, and
// returns the new b. The last key c is never looked up, so the caller decides whether it must
// exist.
OSStatus PLDictionaryPrepareNestedPath(CFMutableDictionaryRef root, const CFTypeRef *keys, CFIndex count,
                                       CFMutableDictionaryRef *innermost) noexcept {
    if (count < 1) return paramErr;
    CFMutableDictionaryRef current = root;
    for (CFIndex i = 0; i < count - 1; ++i) {
        const void *found = nullptr;
        if (!CFDictionaryGetValueIfPresent(current, keys[i], &found)) return kPLKeyNotFoundErr;
        if (!IsDictionary(found)) return kPLWrongTypeErr;
        // The copy is shallow: dictionaries inside it are still shared with the old one until the
        // next round replaces the one on the path. Capacity 0 sets no limit on later additions.
        kestrin::CFOwner copy(
            CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(found)));
        if (!copy) return coreFoundationUnknownErr;
        // The parent now holds the copy; ours goes when the owner does.
        if (!kestrin::DictionarySetValue(current, keys[i], copy.get())) return coreFoundationUnknownErr;
        current = copy.get();
    }
    *innermost = current;
    return noErr;
}

// Only the last key may be new; a missing dictionary on the way gives kPLKeyNotFoundErr rather
// than being created.
OSStatus PLDictionarySetNestedValue(CFMutableDictionaryRef root, const CFTypeRef *keys, CFIndex count,
                                    CFTypeRef value) noexcept {
    CFMutableDictionaryRef innermost = nullptr;
    OSStatus status = PLDictionaryPrepareNestedPath(root, keys, count, &innermost);
    if (status != noErr) return status;
    // The index is in range because the preparation has already refused a count below 1.
    if (!kestrin::DictionarySetValue(innermost, keys[count - 1], value)) return coreFoundationUnknownErr;
    return noErr;
}

OSStatus PLDictionarySetNestedValueByArray(CFMutableDictionaryRef root, CFArrayRef keys,
                                           CFTypeRef value) noexcept {
    return WithArrayPath(keys, [&](const CFTypeRef *list, CFIndex count) {
        return PLDictionarySetNestedValue(root, list, count, value);
    });
}

OSStatus PLDictionaryRemoveNestedValue(CFMutableDictionaryRef root, const CFTypeRef *keys,
                                       CFIndex count) noexcept {
    CFMutableDictionaryRef innermost = nullptr;
    OSStatus status = PLDictionaryPrepareNestedPath(root, keys, count, &innermost);
    if (status != noErr) return status;
    // CFDictionaryRemoveValue does nothing for an absent key, so the check is what reports it. By
    // then the dictionaries on the path have already been replaced by copies with the same
    // contents.
    if (!CFDictionaryContainsKey(innermost, keys[count - 1])) return kPLKeyNotFoundErr;
    CFDictionaryRemoveValue(innermost, keys[count - 1]);
    return noErr;
}

OSStatus PLDictionaryRemoveNestedValueByArray(CFMutableDictionaryRef root, CFArrayRef keys) noexcept {
    return WithArrayPath(keys, [&](const CFTypeRef *list, CFIndex count) {
        return PLDictionaryRemoveNestedValue(root, list, count);
    });
}
