/* Byte buffers, immutable and mutable. */
#ifndef KESTRIN_CFDATA_H
#define KESTRIN_CFDATA_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFData *CFDataRef;
typedef struct __CFData *CFMutableDataRef;

CF_EXPORT CFTypeID CFDataGetTypeID(void) CF_NOEXCEPT;
CF_EXPORT CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length) CF_NOEXCEPT;
/* Uses the bytes in place; bytesDeallocator frees them when the data object goes (kCFAllocatorNull:
 * never; kCFAllocatorDefault: free). If creation fails the bytes stay the caller's. */
CF_EXPORT CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length,
                                                CFAllocatorRef bytesDeallocator) CF_NOEXCEPT;
CF_EXPORT CFDataRef CFDataCreateCopy(CFAllocatorRef allocator, CFDataRef theData) CF_NOEXCEPT;
CF_EXPORT CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity) CF_NOEXCEPT;
CF_EXPORT CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                   CFDataRef theData) CF_NOEXCEPT;
CF_EXPORT CFIndex CFDataGetLength(CFDataRef theData) CF_NOEXCEPT;
CF_EXPORT const UInt8 *CFDataGetBytePtr(CFDataRef theData) CF_NOEXCEPT;
CF_EXPORT UInt8 *CFDataGetMutableBytePtr(CFMutableDataRef theData) CF_NOEXCEPT;
CF_EXPORT void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8 *buffer) CF_NOEXCEPT;
/* Mutators leave the data unchanged when memory runs out. */
CF_EXPORT void CFDataSetLength(CFMutableDataRef theData, CFIndex length) CF_NOEXCEPT;
CF_EXPORT void CFDataAppendBytes(CFMutableDataRef theData, const UInt8 *bytes, CFIndex length) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
