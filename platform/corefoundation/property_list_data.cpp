// CFPropertyListCreateWithData and CFPropertyListCreateData: the XML and binary codecs behind one
// pair of calls. Kept apart from the XML codec so that a program that calls only the XML functions
// (the privileged tool) links no binary code.
#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>
#include <cstring>

#include "binary_plist.h"
#include "error_internal.h"
#include "runtime.h"

namespace {

// The binary format's "bplist" without its version digits, so that another version gets its own error.
constexpr size_t kFamilyLength = 6;

// "<reason>" of an XML failure, from the reader's error string.
void ReportXMLFailure(CFStringRef errorString, CFErrorRef *error) noexcept {
    char text[256] = "out of memory";
    if (errorString != nullptr)
        (void)CFStringGetCString(errorString, text, sizeof text, kCFStringEncodingUTF8);
    cf::ReportError(error, kCFPropertyListReadCorruptError, text);
}

}  // namespace

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data,
                                               CFOptionFlags options, CFPropertyListFormat *format,
                                               CFErrorRef *error) noexcept {
    if (error != nullptr) *error = nullptr;
    if (!cf::IsType(data, cf::kTypeData)) {
        cf::ReportError(error, kCFPropertyListReadCorruptError, "no property-list data");
        return nullptr;
    }
    const UInt8 *bytes = CFDataGetBytePtr(data);
    auto length = static_cast<size_t>(CFDataGetLength(data));
    if (length >= kFamilyLength && std::memcmp(bytes, cf::binary::kMagic, kFamilyLength) == 0) {
        cf::binary::Failure failure;
        CFPropertyListRef plist = cf::binary::Read(bytes, length, options, &failure);
        if (plist == nullptr) {
            cf::ReportError(error, failure.code, failure.reason);
        } else if (format != nullptr) {
            *format = kCFPropertyListBinaryFormat_v1_0;
        }
        return plist;
    }
    CFStringRef errorString = nullptr;
    CFPropertyListRef plist =
        CFPropertyListCreateFromXMLData(allocator, data, options, error != nullptr ? &errorString : nullptr);
    if (plist == nullptr) {
        ReportXMLFailure(errorString, error);
    } else if (format != nullptr) {
        *format = kCFPropertyListXMLFormat_v1_0;
    }
    if (errorString != nullptr) CFRelease(errorString);
    return plist;
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef allocator, CFPropertyListRef propertyList,
                                   CFPropertyListFormat format, CFOptionFlags, CFErrorRef *error) noexcept {
    if (error != nullptr) *error = nullptr;
    if (format == kCFPropertyListBinaryFormat_v1_0) {
        cf::binary::Failure failure;
        CFDataRef data = cf::binary::Write(propertyList, &failure);
        if (data == nullptr) cf::ReportError(error, failure.code, failure.reason);
        return data;
    }
    if (format != kCFPropertyListXMLFormat_v1_0) {
        cf::ReportError(error, kCFPropertyListWriteStreamError,
                        "property lists are written as XML or binary only");
        return nullptr;
    }
    CFDataRef data = CFPropertyListCreateXMLData(allocator, propertyList);
    if (data == nullptr) {
        cf::ReportError(
            error, kCFPropertyListWriteStreamError,
            "not writable as XML: an object that is no property list, a string with a character "
            "XML cannot carry, a date outside years 1 to 9999, or nesting deeper than 512 levels");
    }
    return data;
}
