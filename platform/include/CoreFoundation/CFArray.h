/* Ordered collections, immutable and mutable. */
#ifndef KESTRIN_CFARRAY_H
#define KESTRIN_CFARRAY_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const void *(*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void *value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void *value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void *value);
typedef Boolean (*CFArrayEqualCallBack)(const void *value1, const void *value2);

typedef struct {
    CFIndex version;
    CFArrayRetainCallBack retain;
    CFArrayReleaseCallBack release;
    CFArrayCopyDescriptionCallBack copyDescription;
    CFArrayEqualCallBack equal;
} CFArrayCallBacks;

/* Retains, releases and compares with CFEqual. A null callbacks pointer means none: values are
 * stored as plain pointers and compared by identity. An array keeps its own copy of the callbacks.
 *
 * Out of range: CFArrayGetValueAtIndex returns NULL, and a mutator given a bad index does nothing
 * (CFArraySetValueAtIndex at the count appends). A CFRange is clipped to the array. */
CF_EXPORT const CFArrayCallBacks kCFTypeArrayCallBacks;

typedef void (*CFArrayApplierFunction)(const void *value, void *context);

typedef const struct __CFArray *CFArrayRef;
typedef struct __CFArray *CFMutableArrayRef;

CF_EXPORT CFTypeID CFArrayGetTypeID(void) CF_NOEXCEPT;
CF_EXPORT CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex numValues,
                                   const CFArrayCallBacks *callBacks) CF_NOEXCEPT;
CF_EXPORT CFArrayRef CFArrayCreateCopy(CFAllocatorRef allocator, CFArrayRef theArray) CF_NOEXCEPT;
/* capacity 0 means no limit; otherwise appends beyond it are refused. */
CF_EXPORT CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFArrayCallBacks *callBacks) CF_NOEXCEPT;
CF_EXPORT CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                     CFArrayRef theArray) CF_NOEXCEPT;

CF_EXPORT CFIndex CFArrayGetCount(CFArrayRef theArray) CF_NOEXCEPT;
CF_EXPORT CFIndex CFArrayGetCountOfValue(CFArrayRef theArray, CFRange range, const void *value) CF_NOEXCEPT;
CF_EXPORT Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void *value) CF_NOEXCEPT;
CF_EXPORT const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) CF_NOEXCEPT;
CF_EXPORT void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void **values) CF_NOEXCEPT;
CF_EXPORT void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction applier,
                                    void *context) CF_NOEXCEPT;
CF_EXPORT CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range,
                                              const void *value) CF_NOEXCEPT;

/* Mutators leave the array unchanged when memory runs out. */
CF_EXPORT void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value) CF_NOEXCEPT;
CF_EXPORT void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) CF_NOEXCEPT;
CF_EXPORT void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) CF_NOEXCEPT;
CF_EXPORT void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) CF_NOEXCEPT;
CF_EXPORT void CFArrayRemoveAllValues(CFMutableArrayRef theArray) CF_NOEXCEPT;
CF_EXPORT void CFArrayAppendArray(CFMutableArrayRef theArray, CFArrayRef otherArray,
                                  CFRange otherRange) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
