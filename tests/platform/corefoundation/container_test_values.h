// Values for the array and dictionary tests: tokens whose references the containers' custom
// callbacks count exactly, and small CF objects for the kCFType callbacks.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <string>

#include "platform/common/cf_owner.h"

namespace cftest {

struct Token {
    long id;
    int refs = 0;  // references a container took through retainToken and has not given back
};

// Calls made to the token callbacks since the last reset.
struct CallbackCalls {
    long equal = 0;
    long hash = 0;
};
inline CallbackCalls calls;

inline Token *TokenOf(const void *value) { return static_cast<Token *>(const_cast<void *>(value)); }

inline const void *RetainToken(CFAllocatorRef, const void *value) noexcept {
    ++TokenOf(value)->refs;
    return value;
}
inline void ReleaseToken(CFAllocatorRef, const void *value) noexcept { --TokenOf(value)->refs; }
inline Boolean EqualToken(const void *a, const void *b) noexcept {
    ++calls.equal;
    return TokenOf(a)->id == TokenOf(b)->id;
}
inline CFHashCode HashToken(const void *value) noexcept {
    ++calls.hash;
    return static_cast<CFHashCode>(TokenOf(value)->id);
}
// Few distinct hashes, so that most keys share their hash with others.
inline CFHashCode CollidingHashToken(const void *value) noexcept {
    ++calls.hash;
    return static_cast<CFHashCode>(TokenOf(value)->id % 5);
}

inline constexpr CFArrayCallBacks kTokenArrayCallBacks = {0, RetainToken, ReleaseToken, nullptr, EqualToken};
inline constexpr CFDictionaryKeyCallBacks kTokenKeyCallBacks = {0,       RetainToken, ReleaseToken,
                                                                nullptr, EqualToken,  HashToken};
inline constexpr CFDictionaryKeyCallBacks kCollidingTokenKeyCallBacks = {
    0, RetainToken, ReleaseToken, nullptr, EqualToken, CollidingHashToken};
inline constexpr CFDictionaryValueCallBacks kTokenValueCallBacks = {0, RetainToken, ReleaseToken, nullptr,
                                                                    EqualToken};

// A new data object holding text's bytes; the caller owns its one reference.
inline CFDataRef MakeData(const char *text) {
    return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(text),
                        static_cast<CFIndex>(std::strlen(text)));
}

// The description of object as UTF-8, or "" when there is none.
inline std::string Describe(CFTypeRef object) {
    CFStringRef text = CFCopyDescription(object);
    if (text == nullptr) return "";
    std::string out(static_cast<size_t>(
                        CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8)) +
                        1,
                    '\0');
    if (!CFStringGetCString(text, out.data(), static_cast<CFIndex>(out.size()), kCFStringEncodingUTF8))
        out.clear();
    out.resize(std::strlen(out.c_str()));
    CFRelease(text);
    return out;
}

}  // namespace cftest
