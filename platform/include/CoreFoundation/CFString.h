/* Strings with UTF-16 semantics: lengths, indexes and ranges count UTF-16 code units. */
#ifndef KESTRIN_CFSTRING_H
#define KESTRIN_CFSTRING_H

#include <CoreFoundation/CFBase.h>
#include <stdarg.h>

CF_EXTERN_C_BEGIN

typedef UInt32 CFStringEncoding;

enum {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingWindowsLatin1 = 0x0500,
    kCFStringEncodingISOLatin1 = 0x0201,
    kCFStringEncodingNextStepLatin = 0x0B01,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUnicode = 0x0100,
    kCFStringEncodingUTF8 = 0x08000100,
    kCFStringEncodingNonLossyASCII = 0x0BFF,
    kCFStringEncodingUTF16 = 0x0100,
    kCFStringEncodingUTF16BE = 0x10000100,
    kCFStringEncodingUTF16LE = 0x14000100,
    kCFStringEncodingUTF32 = 0x0c000100,
    kCFStringEncodingUTF32BE = 0x18000100,
    kCFStringEncodingUTF32LE = 0x1c000100
};
#define kCFStringEncodingInvalidId (0xffffffffU)

typedef enum {
    kCFCompareCaseInsensitive = 1,
    kCFCompareBackwards = 4,
    kCFCompareAnchored = 8,
    kCFCompareNonliteral = 16,
    kCFCompareLocalized = 32,
    kCFCompareNumerically = 64
} CFStringCompareFlags;

CF_EXPORT CFTypeID CFStringGetTypeID(void) CF_NOEXCEPT;

CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                                CFStringEncoding encoding) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex numBytes,
                                              CFStringEncoding encoding,
                                              Boolean isExternalRepresentation) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar *chars,
                                                   CFIndex numChars) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef theString) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFStringCreateWithSubstring(CFAllocatorRef alloc, CFStringRef str,
                                                  CFRange range) CF_NOEXCEPT;

/* printf-style formatting: %d %i %u %x %X %o %c %s %p %ld %lu %lx %lld %llu %llx %zu %f %g %e %%,
 * field widths and precision, and %@ for any object (its description). */
CF_EXPORT CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFTypeRef formatOptions,
                                               CFStringRef format, ...) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc, CFTypeRef formatOptions,
                                                           CFStringRef format, va_list arguments) CF_NOEXCEPT;

CF_EXPORT CFIndex CFStringGetLength(CFStringRef theString) CF_NOEXCEPT;
CF_EXPORT UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx) CF_NOEXCEPT;
CF_EXPORT void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar *buffer) CF_NOEXCEPT;

/* Converts the range into bytes of the encoding; returns the number of UTF-16 units converted. With
 * lossByte 0 it stops before the first character the encoding cannot hold; otherwise that byte stands
 * in for it. A null buffer measures. External representation adds the byte-order mark for UTF-16/32. */
CF_EXPORT CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding,
                                   UInt8 lossByte, Boolean isExternalRepresentation, UInt8 *buffer,
                                   CFIndex maxBufLen, CFIndex *usedBufLen) CF_NOEXCEPT;
CF_EXPORT Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                                     CFStringEncoding encoding) CF_NOEXCEPT;
CF_EXPORT const char *CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) CF_NOEXCEPT;
CF_EXPORT const UniChar *CFStringGetCharactersPtr(CFStringRef theString) CF_NOEXCEPT;
CF_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) CF_NOEXCEPT;
CF_EXPORT Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding) CF_NOEXCEPT;

CF_EXPORT CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                             CFStringCompareFlags compareOptions) CF_NOEXCEPT;
CF_EXPORT Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix) CF_NOEXCEPT;
CF_EXPORT Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix) CF_NOEXCEPT;

/* Mutable strings. A failed allocation leaves the string unchanged. */
CF_EXPORT CFMutableStringRef CFStringCreateMutable(CFAllocatorRef alloc, CFIndex maxLength) CF_NOEXCEPT;
CF_EXPORT CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength,
                                                       CFStringRef theString) CF_NOEXCEPT;
CF_EXPORT void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString) CF_NOEXCEPT;
CF_EXPORT void CFStringAppendCString(CFMutableStringRef theString, const char *cStr,
                                     CFStringEncoding encoding) CF_NOEXCEPT;
CF_EXPORT void CFStringAppendCharacters(CFMutableStringRef theString, const UniChar *chars,
                                        CFIndex numChars) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
