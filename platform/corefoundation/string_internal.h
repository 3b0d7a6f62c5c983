// Fast paths into strings for the property-list codec and the other types of this library.
#pragma once

#include "runtime.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every string starts like the compile-time constants of CFBase.h (struct __CFConstStr): header,
// characters, length in UTF-16 units. The info bits say how to read the characters: EightBit (one
// byte a unit) or UTF-16, ASCII when every unit is below 0x80, BorrowedBuffer for characters the
// string does not own. Immutable strings keep their characters right after this struct; mutable
// strings own a separate growable buffer. Both keep a NUL unit after the last character.
struct __CFString {
    CFRuntimeBase base;
    const void *chars;
    CFIndex length;
};

namespace cf {

constexpr UInt32 kStringEightBit = __kCFStringInfoEightBit;
constexpr UInt32 kStringASCII = __kCFStringInfoASCII;
constexpr UInt32 kStringBorrowedBuffer = __kCFStringInfoBorrowedBuffer;

// Longest string in UTF-16 units; keeps every byte count of a string, and its UTF-8 form, in range.
constexpr size_t kMaxStringLength = static_cast<size_t>(PTRDIFF_MAX) / 8;

// A string from UTF-8 bytes (no NUL needed). Null when the bytes are not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are invalid) or memory runs out.
CFStringRef CreateStringFromUtF8(const unsigned char *bytes, size_t length, bool mutableString) noexcept;

// The storage of a string. Exactly one of latin1 and utf16 is set; in latin1 storage every byte
// is one UTF-16 unit (U+0000 to U+00FF). ascii is true when every unit is below 0x80. Anything
// that is not a string reads as the empty string.
struct StringStorage {
    const unsigned char *latin1;
    const UniChar *utf16;
    CFIndex length;
    bool ascii;
};
inline StringStorage StorageOf(CFStringRef string) noexcept {
    if (!IsType(string, kTypeString)) return {reinterpret_cast<const unsigned char *>(""), nullptr, 0, true};
    UInt32 info = InfoOf(string);
    bool ascii = (info & kStringASCII) != 0;
    if ((info & kStringEightBit) != 0) {
        return {static_cast<const unsigned char *>(string->chars), nullptr, string->length, ascii};
    }
    return {nullptr, static_cast<const UniChar *>(string->chars), string->length, ascii};
}

inline UniChar UnitAt(const StringStorage &storage, CFIndex index) noexcept {
    return storage.latin1 != nullptr ? storage.latin1[index] : storage.utf16[index];
}

// The part of `range` inside a string of `length` units, as [*start, *start + *count): ranges
// reaching outside the string are clamped to it, never refused.
inline void ClampRange(CFRange range, CFIndex length, CFIndex *start, CFIndex *count) noexcept {
    CFIndex end;
    if (range.length <= 0)
        end = range.location;
    else if (__builtin_add_overflow(range.location, range.length, &end))
        end = PTRDIFF_MAX;
    CFIndex from = range.location < 0 ? 0 : (range.location > length ? length : range.location);
    CFIndex to = end > length ? length : end;
    *start = from;
    *count = to > from ? to - from : 0;
}

// Length of the leading run of bytes below 0x80, testing eight bytes at a time.
inline size_t AsciiPrefixLength(const unsigned char *bytes, size_t length) noexcept {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        UInt64 word;
        std::memcpy(&word, bytes + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (i < length && bytes[i] < 0x80) ++i;
    return i;
}

// A string of `length` units whose characters the caller writes through writableLatin1 or
// writableUTF16 before anyone else sees it. Eight-bit storage when eightBit; the NUL after the
// characters is already in place. Null when memory runs out or the length is too large.
__CFString *AllocateString(size_t length, bool eightBit, bool ascii, bool mutableString) noexcept;
inline unsigned char *WritableLatin1(__CFString *string) noexcept {
    return static_cast<unsigned char *>(const_cast<void *>(string->chars));
}
inline UniChar *WritableUtF16(__CFString *string) noexcept {
    return static_cast<UniChar *>(const_cast<void *>(string->chars));
}

// Strings from units already in memory, in the narrowest storage that holds them.
CFStringRef CreateStringFromLatin1(const unsigned char *bytes, size_t length, bool mutableString) noexcept;
CFStringRef CreateStringFromUnits(const UniChar *units, size_t length, bool mutableString) noexcept;

// Appends the units of `units` to a mutable string. False, with the string unchanged, when the
// string is not mutable, its maximum length would be passed or memory runs out. `units` may be
// the string's own storage.
bool AppendStorage(CFMutableStringRef string, const StringStorage &units) noexcept;

// What a writer makes of the string as UTF-8 with its ASCII characters escaped: asciiLength holds the
// bytes each character below 0x80 takes, 0 for one it cannot write. Returns the size in bytes, or
// kUnwritable for such a character, an unpaired surrogate, or (when refuseNonCharacters) U+FFFE or
// U+FFFF. A size stays within six bytes a unit.
constexpr size_t kUnwritable = SIZE_MAX;
inline size_t EscapedUtf8Size(const StringStorage &s, const unsigned char (&asciiLength)[0x80],
                              bool refuseNonCharacters) noexcept {
    auto length = static_cast<size_t>(s.length);
    size_t size = 0;
    if (s.latin1 != nullptr) {
        for (size_t i = 0; i < length; ++i) {
            unsigned c = s.latin1[i];
            if (c >= 0x80) {
                size += 2;
            } else if (asciiLength[c] == 0) {
                return kUnwritable;
            } else {
                size += asciiLength[c];
            }
        }
        return size;
    }
    for (size_t i = 0; i < length; ++i) {
        unsigned u = s.utf16[i];
        if (u < 0x80) {
            if (asciiLength[u] == 0) return kUnwritable;
            size += asciiLength[u];
        } else if (u < 0x800) {
            size += 2;
        } else if (u >= 0xD800 && u < 0xDC00) {
            if (i + 1 == length || s.utf16[i + 1] < 0xDC00 || s.utf16[i + 1] >= 0xE000) return kUnwritable;
            size += 4;
            ++i;
        } else if ((u >= 0xDC00 && u < 0xE000) || (refuseNonCharacters && u >= 0xFFFE)) {
            return kUnwritable;
        } else {
            size += 3;
        }
    }
    return size;
}

// Decodes the UTF-8 sequence at p (p < end): its length in bytes, with the code point in
// *codePoint, or 0 when the bytes there are not one valid, complete sequence.
size_t DecodeUtF8(const unsigned char *p, const unsigned char *end, UInt32 *codePoint) noexcept;

}  // namespace cf
