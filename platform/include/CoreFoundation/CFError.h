/* Errors: a domain, a code and a dictionary of further information. */
#ifndef KESTRIN_CFERROR_H
#define KESTRIN_CFERROR_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFError *CFErrorRef;
typedef CFStringRef CFErrorDomain;

CF_EXPORT const CFErrorDomain kCFErrorDomainPOSIX;
CF_EXPORT const CFErrorDomain kCFErrorDomainCocoa;
/* The user-info key whose string value CFErrorCopyDescription returns. */
CF_EXPORT const CFStringRef kCFErrorDescriptionKey;

CF_EXPORT CFTypeID CFErrorGetTypeID(void) CF_NOEXCEPT;
/* userInfo may be null; it is copied. Null when memory runs out or domain is null. */
CF_EXPORT CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFErrorDomain domain, CFIndex code,
                                   CFDictionaryRef userInfo) CF_NOEXCEPT;
CF_EXPORT CFErrorDomain CFErrorGetDomain(CFErrorRef err) CF_NOEXCEPT;
CF_EXPORT CFIndex CFErrorGetCode(CFErrorRef err) CF_NOEXCEPT;
/* Never null unless memory runs out: an empty dictionary when the error was made without one. */
CF_EXPORT CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef err) CF_NOEXCEPT;
/* The kCFErrorDescriptionKey string of the user info, or
 * "The operation couldn't be completed. (<domain> error <code>.)". */
CF_EXPORT CFStringRef CFErrorCopyDescription(CFErrorRef err) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
