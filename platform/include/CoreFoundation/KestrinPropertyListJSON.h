/* Kestrin's own extension of the CoreFoundation stand-in: property lists as JSON (RFC 8259).
 *
 * Mapping: object <-> dictionary, array <-> array, string <-> string, true/false <-> boolean; a
 * number without fraction or exponent <-> integer (-2^63 .. 2^64-1), any other number <-> real. JSON
 * has no dates, data or null: a date or data object is refused when writing, null when reading.
 * Details in docs/property-lists.md. */
#ifndef KESTRIN_PROPERTY_LIST_JSON_H
#define KESTRIN_PROPERTY_LIST_JSON_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFError.h>
#include <CoreFoundation/CFPropertyList.h>

CF_EXTERN_C_BEGIN

/* Parses a JSON document into a property list, with the same mutability options as
 * CFPropertyListCreateWithData. On failure null, and *error (when given) receives a new
 * kCFPropertyListReadCorruptError whose description is "<reason> on line <n>". */
CF_EXPORT CFPropertyListRef KestrinPropertyListCreateWithJSONData(CFAllocatorRef allocator, CFDataRef data,
                                                                  CFOptionFlags options,
                                                                  CFErrorRef *error) CF_NOEXCEPT;

/* Writes a property list as compact JSON (UTF-8, no whitespace, dictionary keys in code-point order,
 * no trailing newline). On failure null, and *error (when given) receives a new
 * kCFPropertyListWriteStreamError saying what JSON cannot carry. options are unused. */
CF_EXPORT CFDataRef KestrinPropertyListCreateJSONData(CFAllocatorRef allocator,
                                                      CFPropertyListRef propertyList, CFOptionFlags options,
                                                      CFErrorRef *error) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
