// Strings as zero-terminated byte strings in a given encoding.
#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>

#include "platform/common/owner.h"
#include "plist/pl_utilities.h"

OSStatus PLStringToByteString(CFStringRef string, CFStringEncoding encoding, char **bytes) noexcept {
    const CFIndex length = CFStringGetLength(string);
    const CFRange whole = CFRangeMake(0, length);
    // Measuring pass. Loss byte 0: a character the encoding cannot hold stops the conversion.
    CFIndex needed = 0;
    (void)CFStringGetBytes(string, whole, encoding, 0, false, nullptr, 0, &needed);
    kestrin::MallocOwner<char> buffer(static_cast<char *>(std::malloc(static_cast<size_t>(needed) + 1)));
    if (!buffer) {
        *bytes = nullptr;
        return memFullErr;
    }
    const CFIndex converted = CFStringGetBytes(string, whole, encoding, 0, false,
                                               reinterpret_cast<UInt8 *>(buffer.get()), needed, nullptr);
    if (converted != length) {
        *bytes = nullptr;
        return kPLWrongTypeErr;
    }
    buffer.get()[needed] = '\0';
    *bytes = buffer.release();
    return noErr;
}
