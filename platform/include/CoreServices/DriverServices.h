/* UpTime: a 64-bit reading of a clock that never goes back and never repeats a value. */
#ifndef KESTRIN_DRIVERSERVICES_H
#define KESTRIN_DRIVERSERVICES_H

#include <CoreFoundation/CFBase.h>
#include <MacTypes.h>

CF_EXTERN_C_BEGIN

/* Nanoseconds of the monotonic clock since boot, made strictly increasing within the process: each
 * reading is larger than every reading before it, so two readings never give the same value. */
CF_EXPORT AbsoluteTime UpTime(void) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
