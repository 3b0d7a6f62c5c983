/* Key-value collections, immutable and mutable. */
#ifndef KESTRIN_CFDICTIONARY_H
#define KESTRIN_CFDICTIONARY_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const void *(*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void *value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void *value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void *value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void *value1, const void *value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void *value);

typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;

typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

/* Retain, release, CFEqual and CFHash. Null callbacks mean plain pointers compared by identity. A
 * dictionary keeps its own copy of the callbacks. Entries enumerate in insertion order. */
CF_EXPORT const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
CF_EXPORT const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
CF_EXPORT const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

typedef void (*CFDictionaryApplierFunction)(const void *key, const void *value, void *context);

typedef const struct __CFDictionary *CFDictionaryRef;
typedef struct __CFDictionary *CFMutableDictionaryRef;

CF_EXPORT CFTypeID CFDictionaryGetTypeID(void) CF_NOEXCEPT;
CF_EXPORT CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void **keys, const void **values,
                                             CFIndex numValues, const CFDictionaryKeyCallBacks *keyCallBacks,
                                             const CFDictionaryValueCallBacks *valueCallBacks) CF_NOEXCEPT;
CF_EXPORT CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef allocator, CFDictionaryRef theDict) CF_NOEXCEPT;
/* capacity 0 means no limit. */
CF_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                           const CFDictionaryKeyCallBacks *keyCallBacks,
                                                           const CFDictionaryValueCallBacks *valueCallBacks)
    CF_NOEXCEPT;
/* A shallow copy: the copy shares (retains) the keys and values. */
CF_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                               CFDictionaryRef theDict) CF_NOEXCEPT;

CF_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) CF_NOEXCEPT;
CF_EXPORT CFIndex CFDictionaryGetCountOfKey(CFDictionaryRef theDict, const void *key) CF_NOEXCEPT;
CF_EXPORT CFIndex CFDictionaryGetCountOfValue(CFDictionaryRef theDict, const void *value) CF_NOEXCEPT;
CF_EXPORT Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key) CF_NOEXCEPT;
CF_EXPORT Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void *value) CF_NOEXCEPT;
CF_EXPORT const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) CF_NOEXCEPT;
/* True when the key is present (the value may still be null with null callbacks). */
CF_EXPORT Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void *key,
                                                const void **value) CF_NOEXCEPT;
/* Keys and values in one enumeration order, the same as CFDictionaryApplyFunction's; either may be null. */
CF_EXPORT void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void **keys,
                                            const void **values) CF_NOEXCEPT;
CF_EXPORT void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier,
                                         void *context) CF_NOEXCEPT;

/* Mutators leave the dictionary unchanged when memory runs out. */
CF_EXPORT void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void *key, const void *value) CF_NOEXCEPT;
CF_EXPORT void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void *key, const void *value) CF_NOEXCEPT;
CF_EXPORT void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void *key,
                                        const void *value) CF_NOEXCEPT;
CF_EXPORT void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void *key) CF_NOEXCEPT;
CF_EXPORT void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
