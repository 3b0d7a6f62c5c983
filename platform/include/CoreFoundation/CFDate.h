/* Absolute time: seconds since 2001-01-01 00:00:00 UTC. */
#ifndef KESTRIN_CFDATE_H
#define KESTRIN_CFDATE_H

#include <CoreFoundation/CFBase.h>

/* Represents a moment as a plain double, with an opaque date object to carry one where an object
   is needed. */
CF_EXTERN_C_BEGIN

typedef double CFTimeInterval;
/* Both names are the same double, so the compiler won't catch a duration passed as a moment. */
typedef CFTimeInterval CFAbsoluteTime;
typedef const struct __CFDate *CFDateRef;

/* 11323 days (31 years, 8 of them leap) of 86400 seconds; add it to an absolute time to get Unix
   time. */
#define kCFAbsoluteTimeIntervalSince1970 978307200.0
/* 35430 days, 25 of them leap days, of 86400 seconds. */
#define kCFAbsoluteTimeIntervalSince1904 3061152000.0

CF_EXPORT CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) CF_NOEXCEPT;
CF_EXPORT CFTypeID CFDateGetTypeID(void) CF_NOEXCEPT;
CF_EXPORT CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at) CF_NOEXCEPT;
CF_EXPORT CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) CF_NOEXCEPT;
CF_EXPORT CFTimeInterval CFDateGetTimeIntervalSinceDate(CFDateRef theDate, CFDateRef otherDate) CF_NOEXCEPT;
CF_EXPORT CFComparisonResult CFDateCompare(CFDateRef theDate, CFDateRef otherDate, void *context) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
