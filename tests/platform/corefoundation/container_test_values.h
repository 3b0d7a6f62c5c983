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

inline Token *token(const void *value) { return static_cast<Token *>(const_cast<void *>(value)); }

inline const void *retainToken(CFAllocatorRef, const void *value) noexcept {
    ++token(value)->refs;
    return value;
}
inline void releaseToken(CFAllocatorRef, const void *value) noexcept { --token(value)->refs; }
inline Boolean equalToken(const void *a, const void *b) noexcept {
    ++calls.equal;
    return token(a)->id == token(b)->id;
}
inline CFHashCode hashToken(const void *value) noexcept {
    ++calls.hash;
    return static_cast<CFHashCode>(token(value)->id);
}
// Few distinct hashes, so that most keys share their hash with others.
inline CFHashCode collidingHashToken(const void *value) noexcept {
    ++calls.hash;
    return static_cast<CFHashCode>(token(value)->id % 5);
}

inline constexpr CFArrayCallBacks kTokenArrayCallBacks = {0, retainToken, releaseToken, nullptr, equalToken};
inline constexpr CFDictionaryKeyCallBacks kTokenKeyCallBacks = {0,       retainToken, releaseToken,
                                                                nullptr, equalToken,  hashToken};
inline constexpr CFDictionaryKeyCallBacks kCollidingTokenKeyCallBacks = {
    0, retainToken, releaseToken, nullptr, equalToken, collidingHashToken};
inline constexpr CFDictionaryValueCallBacks kTokenValueCallBacks = {0, retainToken, releaseToken, nullptr,
                                                                    equalToken};

// A new data object holding text's bytes; the caller owns its one reference.
inline CFDataRef makeData(const char *text) {
    return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(text),
                        static_cast<CFIndex>(std::strlen(text)));
}

// The description of object as UTF-8, or "" when there is none.
inline std::string describe(CFTypeRef object) {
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
