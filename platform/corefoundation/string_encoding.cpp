// Conversions between strings and bytes: UTF-8, ASCII, ISO Latin 1, Mac Roman, Windows Latin 1,
// UTF-16 and UTF-32 in either byte order.
//
// Invariants:
// - decoding is strict: bytes that are not valid in the encoding give null, never a guess;
// - CFStringGetBytes writes at most maxBufLen bytes and only whole characters (a surrogate pair
//   is converted whole or not at all);
// - unmarked UTF-16 and UTF-32 are big-endian both ways unless a byte-order mark says otherwise.
#include "string_internal.h"

#include "raw_buffer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

using cf::StringStorage;

// The byte orders are separate codecs, so EncodeChar can pick the order from the codec alone.
// Decoding takes only its starting order from the codec, because a leading mark may change it.
// kNone stands for an encoding not handled here, and callers test for it before converting.
enum class Codec {
    kNone,
    kAscii,
    kLatin1,
    kMacRoman,
    kWindowsLatin1,
    kUtF8,
    kUtF16Be,
    kUtF16Le,
    kUtF32Be,
    kUtF32Le
};

// The byte order of kCFStringEncodingUTF16/UTF32 is settled by the data (a mark) or defaults to
// big-endian; `unmarked` tells the callers that a mark is part of the encoding.
struct EncodingInfo {
    // For an unmarked encoding this holds the big-endian codec, which is what gives the default
    // order in both directions.
    Codec codec;
    bool unmarked;
};

// Single source for which encodings are supported: the conversions, the size estimate and the
// availability query all go through it. A new encoding needs a case here and, unless it reuses a
// codec, handling in the switches below as well.
EncodingInfo InfoOfEncoding(CFStringEncoding encoding) noexcept {
    switch (encoding) {
        case kCFStringEncodingASCII:
            return {Codec::kAscii, false};
        case kCFStringEncodingISOLatin1:
            return {Codec::kLatin1, false};
        case kCFStringEncodingMacRoman:
            return {Codec::kMacRoman, false};
        case kCFStringEncodingWindowsLatin1:
            return {Codec::kWindowsLatin1, false};
        case kCFStringEncodingUTF8:
            return {Codec::kUtF8, false};
        case kCFStringEncodingUTF16:
            return {Codec::kUtF16Be, true};
        case kCFStringEncodingUTF16BE:
            return {Codec::kUtF16Be, false};
        case kCFStringEncodingUTF16LE:
            return {Codec::kUtF16Le, false};
        case kCFStringEncodingUTF32:
            return {Codec::kUtF32Be, true};
        case kCFStringEncodingUTF32BE:
            return {Codec::kUtF32Be, false};
        case kCFStringEncodingUTF32LE:
            return {Codec::kUtF32Le, false};
        default:
            return {Codec::kNone, false};
    }
}

// True for the codecs that use one byte per character and agree with ASCII below 0x80.
// CFStringGetBytes and CFStringGetCStringPtr rely on that agreement to use ASCII storage
// unchanged.
bool IsSingleByte(Codec codec) noexcept {
    return codec == Codec::kAscii || codec == Codec::kLatin1 || codec == Codec::kMacRoman ||
           codec == Codec::kWindowsLatin1;
}

// ---- Single-byte tables ----

// Mac Roman 0x80..0xFF (with the euro sign at 0xDB, as since Mac OS 8.5).
constexpr UniChar kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Windows Latin 1 0x80..0x9F; 0 marks the five undefined bytes. 0xA0..0xFF are Latin-1.
constexpr UniChar kWindowsLatin1C1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Pairs a unit with its byte so that the pair survives sorting; once the table is ordered by unit,
// the position no longer tells the byte.
struct ReverseEntry {
    UniChar unit;
    unsigned char byte;
};

// Unicode-to-byte lookups for the table parts above, sorted by unit at compile time.
template <size_t N>
consteval std::array<ReverseEntry, N> ReverseTable(const UniChar (&table)[N], unsigned char firstByte) {
    // The byte comes from the position in the source table: index 14 of kMacRomanHigh holds
    // 0x00E9, so with firstByte 0x80 the entry is {0x00E9, 0x8E}. The zeros that mark undefined
    // Windows bytes are kept as entries and sort to the front.
    std::array<ReverseEntry, N> entries{};
    for (size_t i = 0; i < N; ++i) entries[i] = {table[i], static_cast<unsigned char>(firstByte + i)};
    std::sort(entries.begin(), entries.end(), [](ReverseEntry a, ReverseEntry b) { return a.unit < b.unit; });
    return entries;
}
constexpr auto kMacRomanReverse = ReverseTable(kMacRomanHigh, 0x80);
constexpr auto kWindowsLatin1Reverse = ReverseTable(kWindowsLatin1C1, 0x80);

// Binary search by unit, returning the byte or -1. It depends on the ascending order that
// ReverseTable sets up.
template <size_t N>
int ReverseLookup(const std::array<ReverseEntry, N> &table, UInt32 codePoint) noexcept {
    // The comparison is made in 32 bits, so a code point above 0xFFFF is greater than every entry
    // and ends at table.end(), instead of being cut down to a unit that might match.
    auto it = std::lower_bound(table.begin(), table.end(), codePoint,
                               [](ReverseEntry e, UInt32 c) { return e.unit < c; });
    // The test against 0 keeps the placeholders of undefined bytes from matching: without it,
    // looking up 0 in the Windows table would return one of the undefined bytes.
    return it != table.end() && it->unit == codePoint && codePoint != 0 ? it->byte : -1;
}

// The unit a byte stands for, or -1 when the encoding leaves the byte undefined.
int DecodeSingleByte(Codec codec, unsigned char byte) noexcept {
    // All four single-byte codecs share this half, so the tables start at 0x80 and are indexed
    // with byte - 0x80.
    if (byte < 0x80) return byte;
    switch (codec) {
        case Codec::kLatin1:
            return byte;
        case Codec::kMacRoman:
            return kMacRomanHigh[byte - 0x80];
        case Codec::kWindowsLatin1:
            if (byte >= 0xA0) return byte;
            // Turns the table's 0 into -1, so that byte 0x81 is refused, not decoded as U+0000,
            // while 0x80 gives 0x20AC.
            return kWindowsLatin1C1[byte - 0x80] != 0 ? kWindowsLatin1C1[byte - 0x80] : -1;
        default:
            // Reached for ASCII with a byte of 0x80 or more, which that encoding does not define.
            return -1;
    }
}

// The byte for a code point, or -1 when the encoding cannot hold it.
int EncodeSingleByte(Codec codec, UInt32 codePoint) noexcept {
    if (codePoint < 0x80) return static_cast<int>(codePoint);
    switch (codec) {
        case Codec::kLatin1:
            return codePoint <= 0xFF ? static_cast<int>(codePoint) : -1;
        case Codec::kMacRoman:
            return ReverseLookup(kMacRomanReverse, codePoint);
        case Codec::kWindowsLatin1:
            // This range equals Latin-1 and is not in the reverse table, which covers only bytes
            // 0x80 to 0x9F. Code points U+0080 to U+009F go on to the lookup and get -1, since no
            // table entry has such a unit.
            if (codePoint >= 0xA0 && codePoint <= 0xFF) return static_cast<int>(codePoint);
            return ReverseLookup(kWindowsLatin1Reverse, codePoint);
        default:
            return -1;
    }
}

// ---- Decoding ----

CFStringRef DecodeSingleBytes(Codec codec, const unsigned char *bytes, size_t n,
                              bool mutableString) noexcept {
    // The ASCII prefix needs no table. If it covers everything, or the codec is Latin-1, the bytes
    // already are the units and are passed on unchanged.
    size_t ascii = cf::AsciiPrefixLength(bytes, n);
    if (ascii == n || codec == Codec::kLatin1) return cf::CreateStringFromLatin1(bytes, n, mutableString);
    int largest = 0;
    // First of two passes: it refuses undefined bytes and finds the largest unit before anything
    // is allocated, so a failure has nothing to release. The prefix can be skipped because its
    // units are all below 0x80.
    for (size_t i = ascii; i < n; ++i) {
        int unit = DecodeSingleByte(codec, bytes[i]);
        if (unit < 0) return nullptr;
        largest = std::max(largest, unit);
    }
    // The third argument is false because at least one byte here is not ASCII. Mac Roman 0x8E
    // (U+00E9) still fits eight-bit storage, while a single 0xDB (U+20AC) makes the whole string
    // 16-bit.
    __CFString *string = cf::AllocateString(n, largest <= 0xFF, false, mutableString);
    if (string == nullptr) return nullptr;
    if (largest <= 0xFF) {
        unsigned char *to = cf::WritableLatin1(string);
        // Decoding again cannot yield -1 here, since the first pass has already accepted each
        // byte.
        for (size_t i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(DecodeSingleByte(codec, bytes[i]));
    } else {
        UniChar *to = cf::WritableUtF16(string);
        for (size_t i = 0; i < n; ++i) to[i] = static_cast<UniChar>(DecodeSingleByte(codec, bytes[i]));
    }
    return string;
}

// Puts two bytes together one at a time, so neither the alignment of p nor the byte order of the
// machine matters. The caller must make sure that both bytes exist.
UInt32 ReadUnit16(const unsigned char *p, bool bigEndian) noexcept {
    return bigEndian ? (UInt32{p[0]} << 8 | p[1]) : (UInt32{p[1]} << 8 | p[0]);
}
UInt32 ReadUnit32(const unsigned char *p, bool bigEndian) noexcept {
    return bigEndian ? (UInt32{p[0]} << 24 | UInt32{p[1]} << 16 | UInt32{p[2]} << 8 | p[3])
                     : (UInt32{p[3]} << 24 | UInt32{p[2]} << 16 | UInt32{p[1]} << 8 | p[0]);
}

// Settles the byte order from a leading mark and skips the mark: always for the unmarked
// encodings, and for the fixed-order ones only in an external representation.
void TakeByteOrderMark(const unsigned char **bytes, size_t *n, size_t width, bool unmarked, bool external,
                       bool *bigEndian) noexcept {
    // Input too short to hold a mark keeps the order the caller set, and is left for the decoder
    // to accept or refuse by its length.
    if (*n < width) return;
    auto read = [&](bool big) { return width == 2 ? ReadUnit16(*bytes, big) : ReadUnit32(*bytes, big); };
    if (unmarked) {
        // The mark is U+FEFF, so the order that reads it correctly is the order of the data: FE FF
        // matches the big-endian reading and FF FE the little-endian one. If neither matches,
        // nothing is skipped and the default stays.
        if (read(true) == 0xFEFF)
            *bigEndian = true;
        else if (read(false) == 0xFEFF)
            *bigEndian = false;
        else
            return;
    } else if (!external || read(*bigEndian) != 0xFEFF) {
        // Nothing is skipped here, so a leading U+FEFF in fixed-order data that is not an external
        // representation stays in the string as a character.
        return;
    }
    *bytes += width;
    *n -= width;
}

CFStringRef DecodeUtF16(const unsigned char *bytes, size_t n, bool bigEndian, bool mutableString) noexcept {
    // An odd length means half a unit at the end, so the whole input is refused and no byte is
    // dropped.
    if (n % 2 != 0) return nullptr;
    size_t count = n / 2;
    UInt32 largest = 0;
    // Finds the largest unit first so that the string can be allocated once at the right width.
    // With no units it stays 0, which selects eight-bit ASCII storage.
    for (size_t i = 0; i < count; ++i) largest = std::max(largest, ReadUnit16(bytes + 2 * i, bigEndian));
    __CFString *string = cf::AllocateString(count, largest <= 0xFF, largest < 0x80, mutableString);
    if (string == nullptr) return nullptr;
    if (largest <= 0xFF) {
        unsigned char *to = cf::WritableLatin1(string);
        // Every unit is at most 0xFF here, so the high byte is zero and only the low one is
        // copied: the second of each pair in big-endian data, the first in little-endian.
        for (size_t i = 0; i < count; ++i) to[i] = bytes[2 * i + (bigEndian ? 1 : 0)];
    } else {
        UniChar *to = cf::WritableUtF16(string);
        for (size_t i = 0; i < count; ++i) to[i] = static_cast<UniChar>(ReadUnit16(bytes + 2 * i, bigEndian));
    }
    return string;
}

CFStringRef DecodeUtF32(const unsigned char *bytes, size_t n, bool bigEndian, bool mutableString) noexcept {
    if (n % 4 != 0) return nullptr;
    cf::RawVector<UniChar> units;
    // Reserves for the worst case, in which each four-byte value becomes a surrogate pair. The
    // pushes below ignore their results, so this reservation must cover all of them.
    if (!units.reserve(n / 4 * 2 + 1)) return nullptr;
    for (size_t i = 0; i < n; i += 4) {
        UInt32 c = ReadUnit32(bytes + i, bigEndian);
        // Refuses values beyond Unicode, which the pair arithmetic below could not represent, and
        // surrogates, which are not characters in UTF-32.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return nullptr;
        // For 0x1F600, subtracting 0x10000 leaves 0xF600; its upper bits give 0xD800 + 0x3D =
        // 0xD83D and its low ten bits 0xDC00 + 0x200 = 0xDE00.
        if (c > 0xFFFF) {
            (void)units.push(static_cast<UniChar>(0xD800 + ((c - 0x10000) >> 10)));
            (void)units.push(static_cast<UniChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            (void)units.push(static_cast<UniChar>(c));
        }
    }
    return cf::CreateStringFromUnits(units.data(), units.size(), mutableString);
}

// Common path of both create calls: it picks the codec, drops a mark where one is allowed and
// hands the rest to the matching decoder. A null pointer is accepted only with a zero length.
CFStringRef DecodeBytes(const unsigned char *bytes, size_t n, CFStringEncoding encoding, bool external,
                        bool mutableString) noexcept {
    if (bytes == nullptr && n != 0) return nullptr;
    EncodingInfo info = InfoOfEncoding(encoding);
    // Only a starting value: TakeByteOrderMark may change it for the unmarked encodings, so the
    // decoders are given this flag and not the codec.
    bool bigEndian = info.codec == Codec::kUtF16Be || info.codec == Codec::kUtF32Be;
    switch (info.codec) {
        case Codec::kNone:
            return nullptr;
        case Codec::kUtF8:
            // Only an external representation loses its UTF-8 mark; otherwise EF BB BF is decoded
            // as the character U+FEFF. The length test comes first so that short input is not read
            // past its end.
            if (external && n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
                bytes += 3;
                n -= 3;
            }
            return cf::CreateStringFromUtF8(bytes, n, mutableString);
        case Codec::kUtF16Be:
        case Codec::kUtF16Le:
            TakeByteOrderMark(&bytes, &n, 2, info.unmarked, external, &bigEndian);
            return DecodeUtF16(bytes, n, bigEndian, mutableString);
        case Codec::kUtF32Be:
        case Codec::kUtF32Le:
            TakeByteOrderMark(&bytes, &n, 4, info.unmarked, external, &bigEndian);
            return DecodeUtF32(bytes, n, bigEndian, mutableString);
        case Codec::kAscii:
            // Checked here because the Latin-1 constructor would take bytes from 0x80 up as
            // characters.
            if (cf::AsciiPrefixLength(bytes, n) != n) return nullptr;
            return cf::CreateStringFromLatin1(bytes, n, mutableString);
        default:
            return DecodeSingleBytes(info.codec, bytes, n, mutableString);
    }
}

// ---- Encoding ----

// One character of a string in an encoding: up to four bytes.
struct EncodedChar {
    unsigned char bytes[4];
    size_t size;  // 0: the encoding cannot hold the character
};

// Writes exactly two bytes, the high one first when big-endian.
void PutUnit16(unsigned char *to, UInt32 unit, bool bigEndian) noexcept {
    to[bigEndian ? 0 : 1] = static_cast<unsigned char>(unit >> 8);
    to[bigEndian ? 1 : 0] = static_cast<unsigned char>(unit);
}

void PutUnit32(unsigned char *to, UInt32 value, bool bigEndian) noexcept {
    // Shifting by 8 * k takes the k-th byte from the low end, which goes to position k in
    // little-endian and 3 - k in big-endian order. 0xFEFF becomes 00 00 FE FF when big-endian.
    for (int k = 0; k < 4; ++k) to[bigEndian ? 3 - k : k] = static_cast<unsigned char>(value >> (8 * k));
}

bool IsSurrogate(UInt32 c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

// `codePoint` is a single unit (units == 1, possibly an unpaired surrogate) or the value of a
// surrogate pair (units == 2).
EncodedChar EncodeChar(Codec codec, UInt32 codePoint, CFIndex units) noexcept {
    // Starts with size 0, so each branch that leaves without setting a size reports that the
    // character cannot be held.
    EncodedChar out{};
    switch (codec) {
        case Codec::kUtF8:
            // An unpaired surrogate has no valid UTF-8 form. Without this test it would fall into
            // the three-byte branch and give bytes that DecodeUtF8 refuses.
            if (IsSurrogate(codePoint)) break;
            if (codePoint < 0x80) {
                out.bytes[0] = static_cast<unsigned char>(codePoint);
                out.size = 1;
            } else if (codePoint < 0x800) {
                out.bytes[0] = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
                out.bytes[1] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
                out.size = 2;
            } else if (codePoint < 0x10000) {
                out.bytes[0] = static_cast<unsigned char>(0xE0 | (codePoint >> 12));
                out.bytes[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
                out.bytes[2] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
                out.size = 3;
            } else {
                // Four bytes carry 3 + 6 + 6 + 6 bits of the value: U+1F600 becomes F0 9F 98 80.
                out.bytes[0] = static_cast<unsigned char>(0xF0 | (codePoint >> 18));
                out.bytes[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F));
                out.bytes[2] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
                out.bytes[3] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
                out.size = 4;
            }
            break;
        case Codec::kUtF16Be:
        case Codec::kUtF16Le: {
            bool big = codec == Codec::kUtF16Be;
            // The pair is split again into the two units it came from. A single unit, even an
            // unpaired surrogate, is written as it stands, so UTF-16 output never reports a loss.
            if (units == 2) {
                PutUnit16(out.bytes, 0xD800 + ((codePoint - 0x10000) >> 10), big);
                PutUnit16(out.bytes + 2, 0xDC00 + ((codePoint - 0x10000) & 0x3FF), big);
                out.size = 4;
            } else {
                PutUnit16(out.bytes, codePoint, big);
                out.size = 2;
            }
            break;
        }
        case Codec::kUtF32Be:
        case Codec::kUtF32Le:
            if (IsSurrogate(codePoint)) break;
            PutUnit32(out.bytes, codePoint, codec == Codec::kUtF32Be);
            out.size = 4;
            break;
        case Codec::kNone:
            break;
        default: {
            int byte = EncodeSingleByte(codec, codePoint);
            if (byte >= 0) {
                out.bytes[0] = static_cast<unsigned char>(byte);
                out.size = 1;
            }
            break;
        }
    }
    return out;
}

// The loss byte stands for an unconvertible character: as that byte in byte encodings, as the
// character U+00xx in UTF-32 (UTF-16 converts everything).
EncodedChar LossChar(Codec codec, UInt8 lossByte) noexcept {
    // UTF-32 needs four bytes for each character, so a lone loss byte would shift everything after
    // it out of step.
    if (codec == Codec::kUtF32Be || codec == Codec::kUtF32Le) return EncodeChar(codec, lossByte, 1);
    EncodedChar out{};
    out.bytes[0] = lossByte;
    out.size = 1;
    return out;
}

}  // namespace

// ---- Internal ----

size_t cf::DecodeUtF8(const unsigned char *p, const unsigned char *end, UInt32 *codePoint) noexcept {
    unsigned char lead = p[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t available = static_cast<size_t>(end - p);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // Covers continuation bytes 0x80 to 0xBF, which cannot start a character, and 0xC0 and 0xC1,
    // which could only start overlong forms of ASCII.
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) {
        length = 2;
    } else if (lead < 0xF0) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead < 0xF5) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The length is compared first, so a sequence cut off by the end is refused before its missing
    // bytes are read. The narrowed second-byte range is enough to exclude overlong forms,
    // surrogates and values above U+10FFFF; later bytes need only the continuation test.
    if (available < length || p[1] < low || p[1] > high) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 82 AC the value grows from 0x2 to 0x82 and then to 0x20AC.
    UInt32 value = lead & (0xFFu >> (length + 1));
    value = (value << 6) | (p[1] & 0x3Fu);
    for (size_t k = 2; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[k] & 0x3Fu);
    }
    *codePoint = value;
    return length;
}

CFStringRef cf::CreateStringFromUtF8(const unsigned char *bytes, size_t length, bool mutableString) noexcept {
    if (bytes == nullptr && length != 0) return nullptr;
    size_t prefix = AsciiPrefixLength(bytes, length);
    if (prefix == length) {
        __CFString *string = AllocateString(length, true, true, mutableString);
        if (string != nullptr && length != 0) std::memcpy(WritableLatin1(string), bytes, length);
        return string;
    }
    // Validate first, counting units and finding the widest character, so that the string is
    // allocated once in the narrowest storage.
    const unsigned char *end = bytes + length;
    // Each byte of the ASCII prefix gives one unit, so counting resumes after it. The total must
    // match what the writing loops below produce, since it sizes the storage.
    size_t units = prefix;
    UInt32 largest = 0;
    for (const unsigned char *p = bytes + prefix; p < end;) {
        UInt32 c;
        size_t used = DecodeUtF8(p, end, &c);
        if (used == 0) return nullptr;
        p += used;
        units += c > 0xFFFF ? 2 : 1;
        largest = std::max(largest, c);
    }
    __CFString *string = AllocateString(units, largest <= 0xFF, false, mutableString);
    if (string == nullptr) return nullptr;
    const unsigned char *p = bytes + prefix;
    if (largest <= 0xFF) {
        unsigned char *to = WritableLatin1(string);
        std::memcpy(to, bytes, prefix);
        // The validation pass has accepted these same bytes, so DecodeUtF8 cannot return 0 here;
        // if it could, p would stop moving and the loop would not end. Each character is at most
        // 0xFF and fills one slot.
        for (size_t i = prefix; p < end; ++i) {
            UInt32 c;
            p += DecodeUtF8(p, end, &c);
            to[i] = static_cast<unsigned char>(c);
        }
        return string;
    }
    UniChar *to = WritableUtF16(string);
    for (size_t i = 0; i < prefix; ++i) to[i] = bytes[i];
    for (size_t i = prefix; p < end;) {
        UInt32 c;
        p += DecodeUtF8(p, end, &c);
        // Writes two units exactly where the validation pass counted two, which keeps i within the
        // allocated length.
        if (c > 0xFFFF) {
            to[i++] = static_cast<UniChar>(0xD800 + ((c - 0x10000) >> 10));
            to[i++] = static_cast<UniChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            to[i++] = static_cast<UniChar>(c);
        }
    }
    return string;
}

// ---- Public calls ----

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8 *bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) noexcept {
    // Must come before the cast, which would turn a negative count into a huge size.
    if (numBytes < 0) return nullptr;
    return DecodeBytes(bytes, static_cast<size_t>(numBytes), encoding, isExternalRepresentation, false);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *cStr, CFStringEncoding encoding) noexcept {
    if (cStr == nullptr) return nullptr;
    return DecodeBytes(reinterpret_cast<const unsigned char *>(cStr), std::strlen(cStr), encoding, false,
                       false);
}

// Returns the number of UTF-16 units converted, while *usedBufLen gets the bytes. A result below
// the clamped range length means that conversion stopped early, so a caller can go on from start
// plus the result.
CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8 *buffer, CFIndex maxBufLen,
                         CFIndex *usedBufLen) noexcept {
    StringStorage s = cf::StorageOf(theString);
    Codec codec = InfoOfEncoding(encoding).codec;
    CFIndex start, count;
    cf::ClampRange(range, s.length, &start, &count);
    CFIndex end = start + count;
    // A null buffer only measures: maxBufLen is ignored and bytes are counted but not written.
    // With a buffer, a negative size counts as 0. From here on used never exceeds limit, so limit
    // - used cannot wrap.
    size_t limit = buffer == nullptr ? SIZE_MAX : static_cast<size_t>(std::max<CFIndex>(maxBufLen, 0));
    size_t used = 0;
    CFIndex i = start;
    if (codec != Codec::kNone && isExternalRepresentation &&
        (codec == Codec::kUtF16Be || codec == Codec::kUtF16Le || codec == Codec::kUtF32Be ||
         codec == Codec::kUtF32Le)) {
        // An external representation in UTF-16 or UTF-32 starts with a mark in the codec's own
        // order, which is big-endian for the unmarked encodings. UTF-8 and the single-byte
        // encodings get none. The mark counts in used but not in the returned units.
        EncodedChar mark = EncodeChar(codec, 0xFEFF, 1);
        if (mark.size > limit)
            end = start;  // no room even for the mark: convert nothing
        else {
            if (buffer != nullptr) std::memcpy(buffer, mark.bytes, mark.size);
            used = mark.size;
        }
    }
    if (codec == Codec::kNone) {
        // An empty range skips the loop, so an unsupported encoding returns 0 with no bytes used.
        end = start;
    } else if (s.latin1 != nullptr &&
               (codec == Codec::kLatin1 || (s.ascii && (IsSingleByte(codec) || codec == Codec::kUtF8)))) {
        // Eight-bit storage whose bytes are already the encoding's.
        size_t count = std::min(static_cast<size_t>(end - start), limit - used);
        // If the space runs out here, i stays below end, but the loop below stops at its first
        // size test because no byte is left.
        if (buffer != nullptr) std::memcpy(buffer + used, s.latin1 + start, count);
        used += count;
        i += static_cast<CFIndex>(count);
    }
    while (i < end) {
        UInt32 c = cf::UnitAt(s, i);
        CFIndex units = 1;
        // Pairs are joined only inside the range: a high surrogate that is its last unit is
        // handled as unpaired even if its partner follows in the string. D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < end) {
            UInt32 low = cf::UnitAt(s, i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                units = 2;
            }
        }
        EncodedChar out = EncodeChar(codec, c, units);
        if (out.size == 0) {
            // With a loss byte of 0 conversion ends before the character that cannot be held, and
            // the result tells where. Otherwise one replacement stands for the whole character,
            // even when it takes two units.
            if (lossByte == 0) break;
            out = LossChar(codec, lossByte);
        }
        // Keeps output to whole characters. For "a" followed by U+1F600 in UTF-8 with four bytes
        // of space, "a" uses one, the next needs four and three are left, so the call returns 1
        // with one byte used.
        if (out.size > limit - used) break;
        if (buffer != nullptr) std::memcpy(buffer + used, out.bytes, out.size);
        used += out.size;
        i += units;
    }
    if (usedBufLen != nullptr) *usedBufLen = static_cast<CFIndex>(used);
    return i - start;
}

Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) noexcept {
    if (buffer == nullptr || bufferSize <= 0 || !cf::IsType(theString, cf::kTypeString)) return false;
    CFIndex length = cf::StorageOf(theString).length;
    CFIndex used = 0;
    // A loss byte of 0 makes a character that cannot be converted stop the call, which shows as
    // converted < length. One byte of the buffer is held back for the terminator.
    CFIndex converted = CFStringGetBytes(theString, CFRangeMake(0, length), encoding, 0, false,
                                         reinterpret_cast<UInt8 *>(buffer), bufferSize - 1, &used);
    // The codec is tested as well because an empty string in an unsupported encoding also has
    // converted equal to length, both being 0.
    bool whole = InfoOfEncoding(encoding).codec != Codec::kNone && converted == length;
    // On failure the buffer may already hold part of the text, so it is cut to an empty string. On
    // success used is at most bufferSize - 1, which keeps the terminator inside the buffer.
    buffer[whole ? used : 0] = '\0';
    return whole;
}

const char *CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) noexcept {
    StringStorage s = cf::StorageOf(theString);
    if (s.latin1 == nullptr || !cf::IsType(theString, cf::kTypeString)) return nullptr;
    Codec codec = InfoOfEncoding(encoding).codec;
    // The same condition as the direct copy in CFStringGetBytes: the stored bytes must already be
    // the encoded ones. The pointer returned leads into the string's own storage, so the caller
    // must not free it.
    bool unchanged = codec == Codec::kLatin1 || (s.ascii && (IsSingleByte(codec) || codec == Codec::kUtF8));
    return unchanged ? reinterpret_cast<const char *>(s.latin1) : nullptr;
}

// Upper bound in bytes for any string of that many units, not the exact size. It leaves out a
// byte-order mark and a terminating NUL, so a caller who wants either must add room for it.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) noexcept {
    Codec codec = InfoOfEncoding(encoding).codec;
    CFIndex perUnit = IsSingleByte(codec) ? 1 : 0;
    if (codec == Codec::kUtF8)
        perUnit = 3;  // a pair (two units) takes four bytes, a single unit at most three
    if (codec == Codec::kUtF16Be || codec == Codec::kUtF16Le) perUnit = 2;
    if (codec == Codec::kUtF32Be || codec == Codec::kUtF32Le) perUnit = 4;
    CFIndex size;
    // perUnit is still 0 for an unsupported encoding, so that case, a negative length and a
    // product too large for CFIndex all give kCFNotFound.
    if (perUnit == 0 || length < 0 || __builtin_mul_overflow(length, perUnit, &size)) return kCFNotFound;
    return size;
}

Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding) noexcept {
    return InfoOfEncoding(encoding).codec != Codec::kNone;
}
