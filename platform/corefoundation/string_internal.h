// Fast paths into strings for the property-list codec and the other types of this library.
#pragma once

#include "runtime.h"

namespace cf {

// A string from UTF-8 bytes (no NUL needed). Null when the bytes are not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are invalid) or memory runs out.
CFStringRef createStringFromUTF8(const unsigned char *bytes, size_t length, bool mutableString) noexcept;

// The storage of a string. Exactly one of latin1 and utf16 is set; in latin1 storage every byte
// is one UTF-16 unit (U+0000 to U+00FF). ascii is true when every unit is below 0x80.
struct StringStorage {
    const unsigned char *latin1;
    const UniChar *utf16;
    CFIndex length;
    bool ascii;
};
StringStorage storageOf(CFStringRef string) noexcept;

}  // namespace cf
