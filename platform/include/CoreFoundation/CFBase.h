/* Object model, allocators and the base types of the CoreFoundation stand-in.
 *
 * Every object starts with a CFRuntimeBase: its type and flags, then its retain count. Objects made
 * at compile time (CFSTR constants, kCFBooleanTrue, the allocators) carry the immortal count and are
 * never written to, so they may live in read-only memory. */
#ifndef KESTRIN_CFBASE_H
#define KESTRIN_CFBASE_H

#include <MacTypes.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#define CF_NOEXCEPT noexcept
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#define CF_NOEXCEPT
#endif

#define CF_EXPORT extern __attribute__((visibility("default")))

CF_EXTERN_C_BEGIN

typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;

typedef const void *CFTypeRef;
typedef const struct __CFString *CFStringRef;
typedef struct __CFString *CFMutableStringRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFNull *CFNullRef;
typedef CFTypeRef CFPropertyListRef;

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
    CFRange range = {location, length};
    return range;
}

typedef enum {
    kCFCompareLessThan = -1L,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1
} CFComparisonResult;
typedef CFComparisonResult (*CFComparatorFunction)(const void *val1, const void *val2, void *context);

enum { kCFNotFound = -1 };

/* Common header of every object. */
typedef struct __CFRuntimeBase {
    UInt32 _cfinfo; /* bits 0-7 type id, bits 8-31 type-specific flags */
    UInt32 _rc;     /* retain count; __kCFImmortalRC marks an object that is never freed */
} CFRuntimeBase;

#define __kCFImmortalRC 0xFFFFFFFFu

/* Constant strings share the layout of an eight-bit string whose ASCII bytes are not owned. */
#define __kCFStringTypeID 7u
#define __kCFStringInfoEightBit (1u << 16)
#define __kCFStringInfoASCII (1u << 17)
#define __kCFStringInfoBorrowedBuffer (1u << 18)
#define __kCFConstantStringInfo \
    (__kCFStringTypeID | __kCFStringInfoEightBit | __kCFStringInfoASCII | __kCFStringInfoBorrowedBuffer)

struct __CFConstStr {
    CFRuntimeBase _base;
    const char *_ptr;
    CFIndex _length;
};

#ifdef __cplusplus
}
/* Whether the characters from..to (exclusive) of a literal are ASCII. One return statement, as C++11's
 * constexpr functions must be; halving keeps the compile-time recursion as deep as log2 of the length. */
constexpr bool __CFStrIsASCIIRange(const char *s, unsigned long from, unsigned long to) {
    return to - from <= 1 ? (to == from || static_cast<unsigned char>(s[from]) < 0x80)
                          : __CFStrIsASCIIRange(s, from, from + (to - from) / 2) &&
                                __CFStrIsASCIIRange(s, from + (to - from) / 2, to);
}
/* Evaluated by the static_assert in CFSTR, so at compile time in every language version. */
template <unsigned long N>
constexpr bool __CFStrIsASCII(const char (&s)[N]) {
    return __CFStrIsASCIIRange(s, 0, N - 1);
}
/* A compile-time constant string; the literal must be ASCII. */
#define CFSTR(cStr)                                                                                     \
    ([]() noexcept -> CFStringRef {                                                                     \
        static_assert(__CFStrIsASCII("" cStr ""), "CFSTR takes ASCII literals");                        \
        static const __CFConstStr __constant = {                                                        \
            {__kCFConstantStringInfo, __kCFImmortalRC}, "" cStr "", (CFIndex)(sizeof("" cStr "") - 1)}; \
        return reinterpret_cast<CFStringRef>(&__constant);                                              \
    }())
extern "C" {
#else
/* A compile-time constant string; the literal must be ASCII. */
#define CFSTR(cStr)                                                                                     \
    ({                                                                                                  \
        static const struct __CFConstStr __constant = {                                                 \
            {__kCFConstantStringInfo, __kCFImmortalRC}, "" cStr "", (CFIndex)(sizeof("" cStr "") - 1)}; \
        (CFStringRef) & __constant;                                                                     \
    })
#endif

/* Allocators. Objects themselves always live on the C heap; an allocator matters where a call
 * takes one for a buffer it does not own (CFDataCreateWithBytesNoCopy) and for CFAllocatorAllocate. */
typedef const void *(*CFAllocatorRetainCallBack)(const void *info);
typedef void (*CFAllocatorReleaseCallBack)(const void *info);
typedef CFStringRef (*CFAllocatorCopyDescriptionCallBack)(const void *info);
typedef void *(*CFAllocatorAllocateCallBack)(CFIndex allocSize, CFOptionFlags hint, void *info);
typedef void *(*CFAllocatorReallocateCallBack)(void *ptr, CFIndex newsize, CFOptionFlags hint, void *info);
typedef void (*CFAllocatorDeallocateCallBack)(void *ptr, void *info);
typedef CFIndex (*CFAllocatorPreferredSizeCallBack)(CFIndex size, CFOptionFlags hint, void *info);

typedef struct {
    CFIndex version;
    void *info;
    CFAllocatorRetainCallBack retain;
    CFAllocatorReleaseCallBack release;
    CFAllocatorCopyDescriptionCallBack copyDescription;
    CFAllocatorAllocateCallBack allocate;
    CFAllocatorReallocateCallBack reallocate;
    CFAllocatorDeallocateCallBack deallocate;
    CFAllocatorPreferredSizeCallBack preferredSize;
} CFAllocatorContext;

#define kCFAllocatorDefault ((CFAllocatorRef)NULL)
CF_EXPORT const CFAllocatorRef kCFAllocatorSystemDefault;
CF_EXPORT const CFAllocatorRef kCFAllocatorMalloc;
CF_EXPORT const CFAllocatorRef kCFAllocatorNull; /* allocates nothing, frees nothing */

CF_EXPORT CFTypeID CFAllocatorGetTypeID(void) CF_NOEXCEPT;
CF_EXPORT CFAllocatorRef CFAllocatorGetDefault(void) CF_NOEXCEPT;
CF_EXPORT CFAllocatorRef CFAllocatorCreate(CFAllocatorRef allocator, CFAllocatorContext *context) CF_NOEXCEPT;
CF_EXPORT void *CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags hint) CF_NOEXCEPT;
CF_EXPORT void *CFAllocatorReallocate(CFAllocatorRef allocator, void *ptr, CFIndex newsize,
                                      CFOptionFlags hint) CF_NOEXCEPT;
CF_EXPORT void CFAllocatorDeallocate(CFAllocatorRef allocator, void *ptr) CF_NOEXCEPT;

/* Polymorphic functions. */
CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf) CF_NOEXCEPT;
CF_EXPORT CFTypeRef CFRetain(CFTypeRef cf) CF_NOEXCEPT;
CF_EXPORT void CFRelease(CFTypeRef cf) CF_NOEXCEPT;
CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf) CF_NOEXCEPT;
CF_EXPORT Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) CF_NOEXCEPT;
CF_EXPORT CFHashCode CFHash(CFTypeRef cf) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFCopyDescription(CFTypeRef cf) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFCopyTypeIDDescription(CFTypeID type_id) CF_NOEXCEPT;
CF_EXPORT CFAllocatorRef CFGetAllocator(CFTypeRef cf) CF_NOEXCEPT;

/* The null object: a singleton that is no property-list type. */
CF_EXPORT const CFNullRef kCFNull;
CF_EXPORT CFTypeID CFNullGetTypeID(void) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
