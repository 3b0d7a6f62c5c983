// The command's own status inside a response. The tool always stores a 32-bit number under the
// error-number key; anything else there (another type, a number that does not fit) reads as
// coreFoundationUnknownErr, like a missing key, so that no value can pass for a command's success by
// accident.
#include "client/kestrin_client.h"

OSStatus KestrinResponseError(CFDictionaryRef response) noexcept {
    if (response == nullptr) return coreFoundationUnknownErr;
    CFTypeRef value = CFDictionaryGetValue(response, kKestrinErrorNumberKey);
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return coreFoundationUnknownErr;
    SInt32 error = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &error)) {
        return coreFoundationUnknownErr;
    }
    return error;
}
