/* Property-list utilities: one error convention for CoreFoundation calls, null-safe retain and
 * release, empty containers, values deep inside nested dictionaries along a key path, walks over
 * dictionaries and arrays, and the conversion and resource routines.
 *
 * Conventions: a fallible routine returns an OSStatus (noErr on success) and hands its result through
 * its last argument; what that out-parameter holds after a failure is said routine by routine. Create,
 * Copy, Read and Load routines hand the caller one reference (give it up with PLRelease); Get routines
 * and the walks' callbacks lend theirs. Containers made here retain what they hold. Object arguments
 * must be non-null and of the stated types. */
#ifndef KESTRIN_PL_UTILITIES_H
#define KESTRIN_PL_UTILITIES_H

#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/CoreServices.h>

CF_EXTERN_C_BEGIN

enum {
    kPLKeyNotFoundErr = 5400, /* a key of a key path has no entry in its dictionary */
    kPLWrongTypeErr = 5401    /* a value has the wrong type or cannot be converted */
};

/* ---- Errors, references, empty containers ---- */

OSStatus PLErrorFromPointer(const void *pointer) CF_NOEXCEPT;
OSStatus PLErrorFromBoolean(Boolean condition) CF_NOEXCEPT;
/* Retains a non-null object; returns its argument. */
CFTypeRef PLRetain(CFTypeRef object) CF_NOEXCEPT;
void PLRelease(CFTypeRef object) CF_NOEXCEPT;
/* Store a new empty mutable container (retaining callbacks, no capacity limit) in every case, null on
 * failure (coreFoundationUnknownErr). */
OSStatus PLDictionaryCreateMutable(CFMutableDictionaryRef *dictionary) CF_NOEXCEPT;
OSStatus PLArrayCreateMutable(CFMutableArrayRef *array) CF_NOEXCEPT;
/* True unless the object is a dictionary or an array. */
Boolean PLIsScalar(CFTypeRef object) CF_NOEXCEPT;

/* ---- Dictionaries ---- */

/* A new immutable array of the dictionary's keys (or values), in its enumeration order.
 * memFullErr: out untouched; coreFoundationUnknownErr: out null. */
OSStatus PLCopyDictionaryKeys(CFDictionaryRef dictionary, CFArrayRef *keys) CF_NOEXCEPT;
OSStatus PLCopyDictionaryValues(CFDictionaryRef dictionary, CFArrayRef *values) CF_NOEXCEPT;
/* Sets every entry of source into destination. coreFoundationUnknownErr when memory ran out and an
 * entry could not be stored (the entries stored so far stay). */
OSStatus PLDictionaryOverlay(CFMutableDictionaryRef destination, CFDictionaryRef source) CF_NOEXCEPT;
/* A new immutable dictionary mapping keys[i] to values[i]. paramErr when the counts differ and
 * memFullErr (out untouched for both); coreFoundationUnknownErr (out null). */
OSStatus PLDictionaryCreateFromArrays(CFArrayRef keys, CFArrayRef values,
                                      CFDictionaryRef *dictionary) CF_NOEXCEPT;
/* Stores a new kCFNumberLongType number (64 bits here) under key, replacing any entry.
 * coreFoundationUnknownErr, dictionary unchanged, when the number or the entry cannot be made. */
OSStatus PLDictionaryPutLong(CFMutableDictionaryRef dictionary, CFTypeRef key, long value) CF_NOEXCEPT;

/* ---- Key paths ----
 * A key path is count keys: all but the last name nested dictionaries from the root down, the last
 * names the value in the innermost one. The ByArray forms take the keys as the elements of an array.
 * An empty path (count < 1, or an empty key array) gives paramErr and touches nothing. */

/* The value at the path, borrowed, of any type. kPLKeyNotFoundErr, kPLWrongTypeErr (an intermediate
 * value is no dictionary); the ByArray form also memFullErr. Out untouched on failure. */
OSStatus PLDictionaryGetNestedValue(CFDictionaryRef root, const CFTypeRef *keys, CFIndex count,
                                    CFTypeRef *value) CF_NOEXCEPT;
OSStatus PLDictionaryGetNestedValueByArray(CFDictionaryRef root, CFArrayRef keys,
                                           CFTypeRef *value) CF_NOEXCEPT;
/* Sets the last key to value in the innermost dictionary. Every dictionary below the root on the path
 * is first replaced in its parent by a mutable copy, so a reference to a former nested dictionary held
 * elsewhere keeps its old contents. Intermediate dictionaries are never created: kPLKeyNotFoundErr,
 * kPLWrongTypeErr, coreFoundationUnknownErr (a copy or the final store failed); the ByArray form also
 * memFullErr. */
OSStatus PLDictionarySetNestedValue(CFMutableDictionaryRef root, const CFTypeRef *keys, CFIndex count,
                                    CFTypeRef value) CF_NOEXCEPT;
OSStatus PLDictionarySetNestedValueByArray(CFMutableDictionaryRef root, CFArrayRef keys,
                                           CFTypeRef value) CF_NOEXCEPT;
/* Removes the last key from the innermost dictionary, after the same copying: the set's errors, and
 * kPLKeyNotFoundErr when the last key has no entry (the copies above it stay in place). */
OSStatus PLDictionaryRemoveNestedValue(CFMutableDictionaryRef root, const CFTypeRef *keys,
                                       CFIndex count) CF_NOEXCEPT;
OSStatus PLDictionaryRemoveNestedValueByArray(CFMutableDictionaryRef root, CFArrayRef keys) CF_NOEXCEPT;

/* ---- Walks (report nothing) ---- */

typedef void (*PLVisitProc)(CFTypeRef value, void *context);
typedef void (*PLChildProc)(CFTypeRef key, CFTypeRef value, void *context);

/* Depth first, each node before its children: the root, then every value below it (dictionary values
 * in enumeration order, array elements in index order; keys are not visited). A dictionary whose key
 * list cannot be allocated has its children skipped. The visitor must not change what is walked. */
void PLVisitTree(CFTypeRef root, PLVisitProc visit, void *context) CF_NOEXCEPT;
/* One level: proc(key, value) for each dictionary entry in enumeration order; for arrays proc(index,
 * element) in index order, the index a kCFNumberLongType number that lives for the call only. Nothing
 * for other types; a dictionary is skipped when its key list cannot be allocated, an element when its
 * index number cannot be made. */
void PLForEachChild(CFTypeRef container, PLChildProc proc, void *context) CF_NOEXCEPT;

/* ---- Conversion and resources ---- */

/* A new zero-terminated byte string (malloc'd; free it) of the whole string in the encoding, no
 * byte-order mark. memFullErr, kPLWrongTypeErr (a character the encoding cannot hold); out null. */
OSStatus PLStringToByteString(CFStringRef string, CFStringEncoding encoding, char **bytes) CF_NOEXCEPT;
/* The property list in the resource's contents. The resource read's error code (or
 * coreFoundationUnknownErr when it gives none) leaves out untouched; a parse failure gives
 * coreFoundationUnknownErr and stores null. */
OSStatus PLReadPropertyListFromURL(CFURLRef url, CFPropertyListMutabilityOptions mutability,
                                   CFPropertyListRef *plist) CF_NOEXCEPT;
/* As PLReadPropertyListFromURL, for the file the reference names; also coreFoundationUnknownErr, out
 * untouched, when no URL can be made from the reference (nothing is there). */
OSStatus PLReadPropertyListFromFSRef(const FSRef *file, CFPropertyListMutabilityOptions mutability,
                                     CFPropertyListRef *plist) CF_NOEXCEPT;
/* The bundle called name (one path component, used as it is: no extension is added) in the user's
 * frameworks folder, which is made when missing, with its executable loaded. Null is stored first and
 * stays on failure: the Folder Manager's OSErr, or coreFoundationUnknownErr (no such bundle, a name
 * that is not one path component, or an executable that does not load). */
OSStatus PLLoadFrameworkBundle(CFStringRef name, CFBundleRef *bundle) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
