// Text forms of property-list values that the XML reader and writer share: integers, reals, dates
// and base64 data, and the limits both sides keep.
#pragma once

#include "number_internal.h"
#include "runtime.h"

#include <cstddef>
#include <cstdint>

namespace cf::xml {

// Most arrays and dictionaries that may enclose one another, counting the outermost; the reader
// refuses deeper documents and the writer deeper (or self-containing) objects.
constexpr size_t kNestingLimit = 512;

// A character as an index into a 256-entry table.
constexpr unsigned char Ascii(char c) noexcept { return static_cast<unsigned char>(c); }

// The whitespace of XML (space, tab, line feed, carriage return).
inline bool IsSpace(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of a hexadecimal digit in either case, or -1.
inline int HexDigit(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the code point (at most U+10FFFF) as UTF-8; returns the number of bytes (1 to 4).
inline size_t EncodeUtF8(UInt32 c, unsigned char *out) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | c >> 6);
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | c >> 12);
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | c >> 18);
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// Optional sign, then decimal digits or 0x/0X and hex digits, within -2^63 .. 2^64-1; whitespace
// around the number is allowed. Values above INT64_MAX come back as NumberKind::Unsigned.
bool ParseInteger(const unsigned char *text, size_t length, NumberValue *out) noexcept;

// A decimal real (std::from_chars general format, with an optional '+'), or nan, inf, infinity in
// any case with an optional sign; whitespace around it is allowed. Values beyond the range of a
// double (overflow, or a nonzero value that rounds to zero) are refused.
bool ParseReal(const unsigned char *text, size_t length, double *out) noexcept;

// Exactly YYYY-MM-DDTHH:MM:SSZ (UTC, years 0001 to 9999, seconds 00 to 59), whitespace around it
// allowed, as seconds since 2001-01-01T00:00:00Z.
bool ParseDate(const unsigned char *text, size_t length, double *absoluteTime) noexcept;

// YYYY-MM-DDTHH:MM:SSZ for an absolute time floored to the second; false when it is not finite or
// falls outside years 0001 to 9999.
constexpr size_t kDateTextLength = 20;
bool FormatDate(double absoluteTime, char (&out)[kDateTextLength]) noexcept;

// Base64 of n bytes: 4 * ceil(n / 3) characters with '=' padding, into out.
inline size_t Base64Length(size_t n) noexcept { return (n + 2) / 3 * 4; }
void EncodeBase64(const unsigned char *bytes, size_t n, unsigned char *out) noexcept;

// Decodes base64, skipping whitespace anywhere. Refuses other characters, padding anywhere but the
// end of the last group, and an incomplete last group. On success *bytes is a malloc'd buffer (null
// when *length is 0) that the caller owns.
enum class Base64Result { kOk, kMalformed, kOutOfMemory };
Base64Result DecodeBase64(const unsigned char *text, size_t length, unsigned char **bytes,
                          size_t *decodedLength) noexcept;

}  // namespace cf::xml
