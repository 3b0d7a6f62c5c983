// A CFString as std::string, for the suites and the fuzz targets: what an assertion prints and what a
// check compares.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <string>

namespace kestrin_test {

// The string's UTF-8 bytes (every character converts), or "(null)" for no string.
inline std::string Utf8(CFStringRef string) {
    if (string == nullptr) return "(null)";
    const CFIndex length = CFStringGetLength(string);
    std::string out(static_cast<size_t>(CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8)) + 1,
                    '\0');
    CFIndex used = 0;
    CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8 *>(out.data()), static_cast<CFIndex>(out.size()), &used);
    out.resize(static_cast<size_t>(used));
    return out;
}

}  // namespace kestrin_test
