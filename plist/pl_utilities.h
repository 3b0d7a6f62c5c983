/* Property-list utilities shared by every layer: one error convention for CoreFoundation calls,
 * null-safe release, and empty containers. */
#ifndef KESTRIN_PL_UTILITIES_H
#define KESTRIN_PL_UTILITIES_H

#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/MacErrors.h>

CF_EXTERN_C_BEGIN

enum {
    kPLKeyNotFoundErr = 5400, /* a key of a key path has no entry in its dictionary */
    kPLWrongTypeErr = 5401    /* a value has the wrong type or cannot be converted */
};

OSStatus PLErrorFromPointer(const void *pointer) CF_NOEXCEPT;
OSStatus PLErrorFromBoolean(Boolean condition) CF_NOEXCEPT;
void PLRelease(CFTypeRef object) CF_NOEXCEPT;
/* Stores a new empty mutable array (kCFTypeArrayCallBacks) in every case, null on failure. */
OSStatus PLArrayCreateMutable(CFMutableArrayRef *array) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
