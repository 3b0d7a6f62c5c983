// A dictionary store that says whether it happened (C++ only, header-only).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace kestrin {

// CFDictionarySetValue, then whether the dictionary maps key to value. Adding an entry can run out of
// memory, and CFDictionarySetValue then leaves the dictionary as it was without saying so.
inline bool DictionarySetValue(CFMutableDictionaryRef dictionary, const void *key,
                               const void *value) noexcept {
    CFDictionarySetValue(dictionary, key, value);
    return CFDictionaryGetValue(dictionary, key) == value;
}

}  // namespace kestrin
