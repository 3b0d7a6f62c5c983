/* URLs. File URLs name file-system paths, optionally relative to a base URL; other schemes are
 * kept as strings so that callers can tell them apart and refuse them. */
#ifndef KESTRIN_CFURL_H
#define KESTRIN_CFURL_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFArray.h>

CF_EXTERN_C_BEGIN

typedef enum { kCFURLPOSIXPathStyle = 0, kCFURLHFSPathStyle = 1, kCFURLWindowsPathStyle = 2 } CFURLPathStyle;

typedef const struct __CFURL *CFURLRef;

CF_EXPORT CFTypeID CFURLGetTypeID(void) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef URLString,
                                         CFURLRef baseURL) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                                 CFURLPathStyle pathStyle, Boolean isDirectory) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFURLCreateWithFileSystemPathRelativeToBase(CFAllocatorRef allocator, CFStringRef filePath,
                                                               CFURLPathStyle pathStyle, Boolean isDirectory,
                                                               CFURLRef baseURL) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8 *buffer,
                                                           CFIndex bufLen, Boolean isDirectory) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFURLCreateFromFileSystemRepresentationRelativeToBase(CFAllocatorRef allocator,
                                                                         const UInt8 *buffer, CFIndex bufLen,
                                                                         Boolean isDirectory,
                                                                         CFURLRef baseURL) CF_NOEXCEPT;
/* Writes the NUL-terminated path into buffer; false for a URL that is no file URL or a path (with
 * its NUL) longer than maxBufLen. */
CF_EXPORT Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8 *buffer,
                                                   CFIndex maxBufLen) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                                         CFStringRef pathComponent,
                                                         Boolean isDirectory) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef allocator, CFURLRef url) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFURLCopyLastPathComponent(CFURLRef url) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFURLGetString(CFURLRef anURL) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFURLGetBaseURL(CFURLRef anURL) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFURLCopyAbsoluteURL(CFURLRef relativeURL) CF_NOEXCEPT;
CF_EXPORT CFStringRef CFURLCopyScheme(CFURLRef anURL) CF_NOEXCEPT;
CF_EXPORT Boolean CFURLHasDirectoryPath(CFURLRef anURL) CF_NOEXCEPT;

/* File references of the File Manager (CoreServices/Files.h). These two calls are made by the
 * CoreServices stand-in (Kestrin::coreservices), which builds on this one. */
struct FSRef;
/* An absolute file URL of the object that fsRef names, a directory URL for a folder; NULL when the
 * reference names nothing or the URL cannot be made. */
CF_EXPORT CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const struct FSRef *fsRef) CF_NOEXCEPT;
/* Fills fsRef for the existing object that the URL's path (resolved against its base) names; false
 * when the URL is no file URL or nothing is there. */
CF_EXPORT Boolean CFURLGetFSRef(CFURLRef url, struct FSRef *fsRef) CF_NOEXCEPT;

/* Resource access for file URLs. */
typedef enum {
    kCFURLUnknownError = -10L,
    kCFURLUnknownSchemeError = -11L,
    kCFURLResourceNotFoundError = -12L,
    kCFURLResourceAccessViolationError = -13L,
    kCFURLRemoteHostUnavailableError = -14L,
    kCFURLImproperArgumentsError = -15L,
    kCFURLUnknownPropertyKeyError = -16L,
    kCFURLPropertyKeyUnavailableError = -17L,
    kCFURLTimeoutError = -18L
} CFURLError;

CF_EXPORT Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef alloc, CFURLRef url,
                                                           CFDataRef *resourceData, CFDictionaryRef *properties,
                                                           CFArrayRef desiredProperties,
                                                           SInt32 *errorCode) CF_NOEXCEPT;
CF_EXPORT Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef url, CFDataRef dataToWrite,
                                                        CFDictionaryRef propertiesToWrite,
                                                        SInt32 *errorCode) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
