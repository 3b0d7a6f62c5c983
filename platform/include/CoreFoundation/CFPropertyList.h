/* Property lists and their XML and binary encodings. */
#ifndef KESTRIN_CFPROPERTYLIST_H
#define KESTRIN_CFPROPERTYLIST_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFError.h>

CF_EXTERN_C_BEGIN

typedef enum {
    kCFPropertyListImmutable = 0,
    kCFPropertyListMutableContainers = 1,
    kCFPropertyListMutableContainersAndLeaves = 2
} CFPropertyListMutabilityOptions;

typedef enum {
    kCFPropertyListOpenStepFormat = 1,
    kCFPropertyListXMLFormat_v1_0 = 100,
    kCFPropertyListBinaryFormat_v1_0 = 200
} CFPropertyListFormat;

/* Codes of the kCFErrorDomainCocoa errors that the calls below report. */
enum {
    kCFPropertyListReadCorruptError = 3840,        /* malformed data, or memory ran out while reading */
    kCFPropertyListReadUnknownVersionError = 3841, /* a binary property list of another version */
    kCFPropertyListReadStreamError = 3842,
    kCFPropertyListWriteStreamError = 3851 /* the object cannot be written in the format asked for */
};

/* The XML document of a property list, or null when the object is no property list. */
CF_EXPORT CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator,
                                                CFPropertyListRef propertyList) CF_NOEXCEPT;
/* Parses an XML property list; null for anything malformed. When errorString is given it receives a
 * description of the failure (owned by the caller), or null on success. */
CF_EXPORT CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData,
                                                            CFOptionFlags mutabilityOption,
                                                            CFStringRef *errorString) CF_NOEXCEPT;
/* Parses an XML ("<?xml", "<plist"...) or binary ("bplist00") property list, telling the two apart by
 * their first bytes. *format (when given) receives the format found; on failure *error (when given)
 * receives a new error whose description is a one-line reason. */
CF_EXPORT CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data,
                                                         CFOptionFlags options, CFPropertyListFormat *format,
                                                         CFErrorRef *error) CF_NOEXCEPT;
/* Encodes a property list as kCFPropertyListXMLFormat_v1_0 or kCFPropertyListBinaryFormat_v1_0
 * (options are unused); null, with *error set when given, for any other format and for objects that
 * the format cannot carry. */
CF_EXPORT CFDataRef CFPropertyListCreateData(CFAllocatorRef allocator, CFPropertyListRef propertyList,
                                             CFPropertyListFormat format, CFOptionFlags options,
                                             CFErrorRef *error) CF_NOEXCEPT;
CF_EXPORT CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef allocator,
                                                         CFPropertyListRef propertyList,
                                                         CFOptionFlags mutabilityOption) CF_NOEXCEPT;
CF_EXPORT Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
