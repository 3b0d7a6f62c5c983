// Strings: UTF-16 semantics, storage, encodings both ways, CFStringGetBytes' contract, comparison,
// equality and hashing across storages, constants and mutable strings.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common/cf_owner.h"
#include "string_internal.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Units = std::vector<UniChar>;

using kestrin::CFOwner;

// Passes an explicit size to the internal creator, so embedded NULs are kept, and asks for an
// immutable string with the final false. The result is null for malformed input and otherwise a
// reference the caller must release, usually through CFOwner.
CFStringRef FromUtF8(const std::string &text) {
    return cf::CreateStringFromUtF8(reinterpret_cast<const unsigned char *>(text.data()), text.size(), false);
}

// Decodes through the public call. The external flag decides whether a leading byte order mark is
// dropped for the encodings that would otherwise keep it. The caller owns the result, which is
// null when the bytes do not decode.
CFStringRef FromBytes(const Bytes &bytes, CFStringEncoding encoding, bool external = false) {
    return CFStringCreateWithBytes(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()), encoding,
                                   external);
}

// Copies the units out, so it works for eight-bit and UTF-16 storage alike, unlike
// CFStringGetCharactersPtr, which gives null for eight-bit strings.
Units UnitsOf(CFStringRef s) {
    Units units(static_cast<size_t>(CFStringGetLength(s)));
    CFStringGetCharacters(s, CFRangeMake(0, CFStringGetLength(s)), units.data());
    return units;
}

// The whole string in an encoding, with loss byte 0.
Bytes BytesOf(CFStringRef s, CFStringEncoding encoding, bool external = false) {
    // Measures first, then encodes into a buffer of exactly that size. With loss byte 0 the
    // conversion stops at the first character the encoding cannot hold, so the checks on the
    // returned length fail for a string that does not convert whole.
    CFIndex needed = 0;
    CFIndex length = CFStringGetLength(s);
    EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, length), encoding, 0, external, nullptr, 0, &needed),
              length);
    Bytes out(static_cast<size_t>(needed));
    // Starting at -1 shows up a call that never stores the byte count.
    CFIndex used = -1;
    EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, length), encoding, 0, external, out.data(), needed, &used),
              length);
    EXPECT_EQ(used, needed);
    return out;
}

std::string Utf8Of(CFStringRef s) {
    Bytes b = BytesOf(s, kCFStringEncodingUTF8);
    return std::string(b.begin(), b.end());
}

// A UTF-16 storage string that holds only Latin-1 units, which the creating calls never make
// (they narrow); it is immortal so that nothing frees it.
struct WideString {
    __CFString object;
    // The object points into the caller's vector instead of copying it, so the vector must outlive
    // this and must not be resized meanwhile.
    explicit WideString(const Units &units)
        : object{{static_cast<UInt32>(cf::kTypeString), __kCFImmortalRC},
                 units.data(),
                 static_cast<CFIndex>(units.size())} {}
    CFStringRef ref() const { return &object; }
};

TEST(StringUnits, AstralCharactersCountTwoUnits) {
    CFOwner s(
        FromUtF8("a\xF0\x9F\x98\x80"
                 "b"));  // a U+1F600 b
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(CFStringGetLength(s.get()), 4);
    // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D and lower ten bits 0x200 give the pair
    // D83D, DE00.
    EXPECT_EQ(UnitsOf(s.get()), (Units{'a', 0xD83D, 0xDE00, 'b'}));
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 2), 0xDE00);
    ASSERT_NE(CFStringGetCharactersPtr(s.get()), nullptr);
    EXPECT_EQ(CFStringGetCharactersPtr(s.get())[1], 0xD83D);
    EXPECT_EQ(Utf8Of(s.get()),
              "a\xF0\x9F\x98\x80"
              "b");

    // Ranges count units, so starting at 2 lands inside the pair. The substring keeps the lone low
    // half rather than rounding to a whole character.
    CFOwner tail(CFStringCreateWithSubstring(nullptr, s.get(), CFRangeMake(2, 2)));
    EXPECT_EQ(UnitsOf(tail.get()), (Units{0xDE00, 'b'}));
}

TEST(StringStorage, NarrowestStorageAndFlags) {
    // The latin1 flag expects eight-bit storage and its absence UTF-16 storage; ascii is the
    // stricter claim that no unit is above 0x7F. The é row tells the two apart, being Latin-1 but
    // not ASCII.
    struct Case {
        const char *utf8;
        bool latin1, ascii;
    } cases[] = {
        {"", true, true},
        {"plain ascii text longer than eight", true, true},
        {"caf\xC3\xA9", true, false},
        {"\xE2\x82\xAC", false, false},
        {"\xF0\x9F\x98\x80", false, false},
    };
    for (const Case &c : cases) {
        CFOwner s(FromUtF8(c.utf8));
        ASSERT_NE(s.get(), nullptr) << c.utf8;
        cf::StringStorage storage = cf::StorageOf(s.get());
        EXPECT_EQ(storage.latin1 != nullptr, c.latin1) << c.utf8;
        EXPECT_EQ(storage.utf16 != nullptr, !c.latin1) << c.utf8;
        EXPECT_EQ(storage.ascii, c.ascii) << c.utf8;
        if (c.latin1) {
            // Reads one element past the length, which is allowed only because the terminator is
            // part of eight-bit storage.
            EXPECT_EQ(storage.latin1[storage.length], 0) << "eight-bit storage is NUL-terminated";
        }
    }
    // A null string is described as an empty one, with a usable eight-bit pointer rather than
    // null.
    cf::StringStorage none = cf::StorageOf(nullptr);
    EXPECT_EQ(none.length, 0);
    EXPECT_NE(none.latin1, nullptr);
}

TEST(StringUTF8, ValidBoundariesDecode) {
    // The rows sit on the edges where the sequence length changes (7F/80, 7FF/800, FFFF/10000), on
    // both sides of the surrogate range, and at the last code point, 10FFFF. The final row has
    // eight ASCII bytes, then a NUL and a two-byte character, so 12 bytes give 11 units; its
    // explicit length keeps the NUL from ending the string.
    struct Case {
        std::string utf8;
        Units units;
    } cases[] = {
        {"\x7F", {0x7F}},
        {"\xC2\x80", {0x80}},
        {"\xC3\xBF", {0xFF}},
        {"\xC4\x80", {0x100}},
        {"\xDF\xBF", {0x7FF}},
        {"\xE0\xA0\x80", {0x800}},
        {"\xED\x9F\xBF", {0xD7FF}},
        {"\xEE\x80\x80", {0xE000}},
        {"\xEF\xBF\xBF", {0xFFFF}},
        {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {std::string("12345678\0x\xC3\xA9", 12), {'1', '2', '3', '4', '5', '6', '7', '8', 0, 'x', 0xE9}},
    };
    for (const Case &c : cases) {
        CFOwner s(FromUtF8(c.utf8));
        ASSERT_NE(s.get(), nullptr) << c.utf8;
        EXPECT_EQ(UnitsOf(s.get()), c.units) << c.utf8;
    }
}

TEST(StringUTF8, InvalidSequencesAreRefused) {
    // Overlong forms spell a value that fits in fewer bytes: E0 9F BF would be 7FF, which needs
    // only two, and F0 8F BF BF would be FFFF, which needs three. F4 90 80 80 would be 110000, one
    // past the last code point. The longer rows put the bad byte after valid text, so a decoder
    // that checks only the start would accept them.
    const std::string cases[] = {
        "\x80",                      // lone continuation
        "\xBF",                      //
        "\xC0\x80",                  // overlong NUL
        "\xC1\xBF",                  // overlong
        "\xE0\x80\x80",              // overlong three-byte
        "\xE0\x9F\xBF",              //
        "\xF0\x80\x80\x80",          // overlong four-byte
        "\xF0\x8F\xBF\xBF",          //
        "\xED\xA0\x80",              // high surrogate
        "\xED\xBF\xBF",              // low surrogate
        "\xF4\x90\x80\x80",          // above U+10FFFF
        "\xF5\x80\x80\x80",          //
        "\xFF",                      //
        "\xC3",                      // truncated
        "\xE2\x82",                  //
        "\xF0\x9F\x98",              //
        "\xE2\x28\xA1",              // bad continuation
        "\xC3\xA9\xC3",              // truncated after a valid one
        "abcdefghijklmnop\xC3",      // after the eight-byte ASCII scan
        "abcdefgh\xC3\xA9zzzz\xFE",  //
    };
    for (const std::string &bad : cases) {
        // Both the internal creator and the public call must refuse the input. PrintToString is
        // used because the raw bytes are not printable text.
        EXPECT_EQ(FromUtF8(bad), nullptr) << "accepted: " << ::testing::PrintToString(bad);
        EXPECT_EQ(FromBytes(Bytes(bad.begin(), bad.end()), kCFStringEncodingUTF8), nullptr);
    }
}

// One row drives both directions, so the bytes must be exactly what encoding the units gives back.
// Input whose mark is consumed cannot go here; ByteOrderMarks holds those rows.
struct EncodingCase {
    const char *name;
    CFStringEncoding encoding;
    Bytes bytes;
    Units units;
};

// Each case decodes to the units and encodes back to the same bytes.
const EncodingCase kEncodingCases[] = {
    {"ascii", kCFStringEncodingASCII, {'a', 'B', '~', 0x7F}, {'a', 'B', '~', 0x7F}},
    {"utf8",
     kCFStringEncodingUTF8,
     {'h', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
     {'h', 0xE9, 0x20AC, 0xD83D, 0xDE00}},
    {"latin1", kCFStringEncodingISOLatin1, {'a', 0x80, 0xA0, 0xE9, 0xFF}, {'a', 0x80, 0xA0, 0xE9, 0xFF}},
    {"macroman",
     kCFStringEncodingMacRoman,
     {'a', 0x80, 0x8E, 0xA5, 0xCA, 0xD5, 0xDB, 0xDE, 0xF0, 0xFF},
     {'a', 0xC4, 0xE9, 0x2022, 0xA0, 0x2019, 0x20AC, 0xFB01, 0xF8FF, 0x02C7}},
    {"macroman latin1 only", kCFStringEncodingMacRoman, {0x8E, 0xA7}, {0xE9, 0xDF}},
    {"cp1252",
     kCFStringEncodingWindowsLatin1,
     {0x80, 0x8A, 0x99, 0x9F, 0xA0, 0xE9, 'z'},
     {0x20AC, 0x160, 0x2122, 0x178, 0xA0, 0xE9, 'z'}},
    {"utf16", kCFStringEncodingUTF16, {0x00, 'A', 0x00, 0xE9, 0x20, 0xAC}, {'A', 0xE9, 0x20AC}},
    {"utf16be", kCFStringEncodingUTF16BE, {0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00}, {'A', 0xD83D, 0xDE00}},
    {"utf16le", kCFStringEncodingUTF16LE, {'A', 0x00, 0x3D, 0xD8, 0x00, 0xDE}, {'A', 0xD83D, 0xDE00}},
    {"utf16be unpaired surrogates kept",
     kCFStringEncodingUTF16BE,
     {0xDC, 0x00, 0x00, 'A', 0xD8, 0x00},
     {0xDC00, 'A', 0xD800}},
    {"utf32", kCFStringEncodingUTF32, {0, 0, 0, 'A', 0, 0x01, 0xF6, 0x00}, {'A', 0xD83D, 0xDE00}},
    {"utf32be", kCFStringEncodingUTF32BE, {0, 0, 0x20, 0xAC}, {0x20AC}},
    {"utf32le", kCFStringEncodingUTF32LE, {0x00, 0xF6, 0x01, 0, 'A', 0, 0, 0}, {0xD83D, 0xDE00, 'A'}},
};

TEST(StringEncodings, DecodeAndEncodeBack) {
    for (const EncodingCase &c : kEncodingCases) {
        CFOwner s(FromBytes(c.bytes, c.encoding));
        ASSERT_NE(s.get(), nullptr) << c.name;
        EXPECT_EQ(UnitsOf(s.get()), c.units) << c.name;
        // No mark is requested, so the plain UTF-16 and UTF-32 rows also pin big-endian as the
        // order used for output.
        EXPECT_EQ(BytesOf(s.get(), c.encoding), c.bytes) << c.name;
        EXPECT_TRUE(CFStringIsEncodingAvailable(c.encoding)) << c.name;
    }
}

TEST(StringEncodings, InvalidBytesGiveNull) {
    // Windows-1252 assigns no character to these five bytes, and they are refused rather than
    // mapped to control codes. The odd-length rows end inside a unit, and 00 11 00 00 is 110000,
    // just past the Unicode range.
    struct Case {
        const char *name;
        CFStringEncoding encoding;
        Bytes bytes;
    } cases[] = {
        {"ascii high byte", kCFStringEncodingASCII, {'a', 0x80}},
        {"cp1252 0x81", kCFStringEncodingWindowsLatin1, {0x81}},
        {"cp1252 0x8D", kCFStringEncodingWindowsLatin1, {'x', 0x8D}},
        {"cp1252 0x8F", kCFStringEncodingWindowsLatin1, {0x8F}},
        {"cp1252 0x90", kCFStringEncodingWindowsLatin1, {0x90}},
        {"cp1252 0x9D", kCFStringEncodingWindowsLatin1, {0x9D}},
        {"utf16 odd length", kCFStringEncodingUTF16BE, {0x00, 'A', 0x00}},
        {"utf32 odd length", kCFStringEncodingUTF32LE, {'A', 0, 0}},
        {"utf32 surrogate", kCFStringEncodingUTF32BE, {0, 0, 0xD8, 0x00}},
        {"utf32 above max", kCFStringEncodingUTF32BE, {0, 0x11, 0, 0}},
        {"unknown encoding", 0x1234, {'a'}},
        {"nextstep latin not offered", kCFStringEncodingNextStepLatin, {'a'}},
    };
    for (const auto &c : cases) EXPECT_EQ(FromBytes(c.bytes, c.encoding), nullptr) << c.name;
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "a", 0x1234), nullptr);
    EXPECT_FALSE(CFStringIsEncodingAvailable(0x1234));
    // A null pointer with a non-zero length is refused, not read.
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, nullptr, 3, kCFStringEncodingUTF8, false), nullptr);
}

TEST(StringEncodings, ByteOrderMarks) {
    // For plain UTF-16 and UTF-32 a leading mark chooses the byte order and is dropped even when
    // the external flag is false. UTF-8 and the encodings that name their order drop it only when
    // the flag is true; otherwise it stays in the string as U+FEFF. Unmarked UTF-16 is read
    // big-endian, so 00 41 is 'A'.
    struct Case {
        const char *name;
        CFStringEncoding encoding;
        bool external;
        Bytes bytes;
        Units units;
    } cases[] = {
        {"utf16 BE mark consumed", kCFStringEncodingUTF16, false, {0xFE, 0xFF, 0x00, 'A'}, {'A'}},
        {"utf16 LE mark sets order",
         kCFStringEncodingUTF16,
         false,
         {0xFF, 0xFE, 'A', 0x00, 0xAC, 0x20},
         {'A', 0x20AC}},
        {"utf16 external LE mark", kCFStringEncodingUTF16, true, {0xFF, 0xFE, 'A', 0x00}, {'A'}},
        {"utf16 unmarked is big-endian", kCFStringEncodingUTF16, true, {0x00, 'A'}, {'A'}},
        {"utf16le external mark consumed", kCFStringEncodingUTF16LE, true, {0xFF, 0xFE, 'A', 0x00}, {'A'}},
        {"utf16le mark kept when internal",
         kCFStringEncodingUTF16LE,
         false,
         {0xFF, 0xFE, 'A', 0x00},
         {0xFEFF, 'A'}},
        {"utf32 LE mark", kCFStringEncodingUTF32, false, {0xFF, 0xFE, 0, 0, 'A', 0, 0, 0}, {'A'}},
        {"utf32be external mark", kCFStringEncodingUTF32BE, true, {0, 0, 0xFE, 0xFF, 0, 0, 0, 'A'}, {'A'}},
        {"utf8 external mark consumed", kCFStringEncodingUTF8, true, {0xEF, 0xBB, 0xBF, 'A'}, {'A'}},
        {"utf8 mark kept when internal",
         kCFStringEncodingUTF8,
         false,
         {0xEF, 0xBB, 0xBF, 'A'},
         {0xFEFF, 'A'}},
    };
    for (const auto &c : cases) {
        CFOwner s(FromBytes(c.bytes, c.encoding, c.external));
        ASSERT_NE(s.get(), nullptr) << c.name;
        EXPECT_EQ(UnitsOf(s.get()), c.units) << c.name;
    }
}

TEST(StringGetBytes, ExternalRepresentationAddsMark) {
    CFOwner s(FromUtF8("A\xE2\x82\xAC"));  // A €
    EXPECT_EQ(BytesOf(s.get(), kCFStringEncodingUTF16, true), (Bytes{0xFE, 0xFF, 0x00, 'A', 0x20, 0xAC}));
    EXPECT_EQ(BytesOf(s.get(), kCFStringEncodingUTF16LE, true), (Bytes{0xFF, 0xFE, 'A', 0x00, 0xAC, 0x20}));
    EXPECT_EQ(BytesOf(s.get(), kCFStringEncodingUTF32BE, true),
              (Bytes{0, 0, 0xFE, 0xFF, 0, 0, 0, 'A', 0, 0, 0x20, 0xAC}));
    // UTF-8 output gets no mark even when an external form is requested, although decoding accepts
    // one.
    EXPECT_EQ(BytesOf(s.get(), kCFStringEncodingUTF8, true), (Bytes{'A', 0xE2, 0x82, 0xAC}));

    // The marked form reads back as the same string.
    Bytes marked = BytesOf(s.get(), kCFStringEncodingUTF16LE, true);
    // Decoding as plain UTF-16 leaves the FF FE mark as the only sign that the bytes are
    // little-endian, so this fails if the mark is missing or ignored.
    CFOwner back(FromBytes(marked, kCFStringEncodingUTF16, true));
    EXPECT_TRUE(CFEqual(back.get(), s.get()));

    // No room for the mark: nothing converted, nothing written.
    UInt8 one[1] = {0x55};
    CFIndex used = -1;
    EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(0, 2), kCFStringEncodingUTF16, 0, true, one, 1, &used),
              0);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(one[0], 0x55);
}

TEST(StringGetBytes, MeasuringAndShortBuffers) {
    CFOwner s(FromUtF8("a\xC3\xA9\xF0\x9F\x98\x80z"));  // a é U+1F600 z: 1+2+4+1 bytes, 5 units
    CFIndex used = -1;
    // With no buffer the length limit of 0 is ignored and the full size is reported, whereas the
    // first row below, with a real buffer and limit 0, converts nothing.
    EXPECT_EQ(
        CFStringGetBytes(s.get(), CFRangeMake(0, 5), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 5);
    EXPECT_EQ(used, 8);

    // Output stops at the last whole character that fits. With 6 bytes, a and é use 3 and the
    // four-byte emoji does not fit in the other 3, giving 2 units and 3 bytes. With 7 it fits, and
    // both halves of its pair count, giving 4 units.
    struct Case {
        CFIndex maxBufLen, units, bytes;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 1}, {3, 2, 3}, {6, 2, 3}, {7, 4, 7}, {8, 5, 8}, {100, 5, 8}};
    for (const Case &c : cases) {
        UInt8 buffer[16];
        // The filler makes a stray write visible in the byte just after the reported output. The
        // whole text needs 8 bytes, so that index stays inside the 16-byte buffer even in the row
        // whose limit is 100.
        std::memset(buffer, 0xEE, sizeof buffer);
        used = -1;
        EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(0, 5), kCFStringEncodingUTF8, 0, false, buffer,
                                   c.maxBufLen, &used),
                  c.units)
            << "maxBufLen " << c.maxBufLen;
        EXPECT_EQ(used, c.bytes) << "maxBufLen " << c.maxBufLen;
        EXPECT_EQ(buffer[c.bytes], 0xEE) << "wrote past the whole characters, maxBufLen " << c.maxBufLen;
    }

    // A surrogate pair is not split in UTF-16 either.
    UInt8 buffer[6];
    // The range covers just the pair, which needs four bytes. With room for three, the call
    // converts nothing rather than writing one half.
    EXPECT_EQ(
        CFStringGetBytes(s.get(), CFRangeMake(2, 2), kCFStringEncodingUTF16BE, 0, false, buffer, 3, &used),
        0);
    EXPECT_EQ(used, 0);
}

TEST(StringGetBytes, LossByte) {
    CFOwner s(
        FromUtF8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                 "b"));  // a é € U+1F600 b
    // The units field counts UTF-16 units consumed, not bytes written. The string has 6 units, and
    // with a loss byte in ASCII they give 5 bytes, because the pair is replaced once. With loss
    // byte 0 the call returns the units before the first character that does not fit, which is 3
    // for MacRoman, stopping at the emoji.
    struct Case {
        const char *name;
        CFStringEncoding encoding;
        UInt8 lossByte;
        CFIndex units;
        Bytes bytes;
    } cases[] = {
        {"ascii stops", kCFStringEncodingASCII, 0, 1, {'a'}},
        {"ascii substitutes, one byte for a pair", kCFStringEncodingASCII, '?', 6, {'a', '?', '?', '?', 'b'}},
        {"latin1 stops at euro", kCFStringEncodingISOLatin1, 0, 2, {'a', 0xE9}},
        {"latin1 substitutes", kCFStringEncodingISOLatin1, '?', 6, {'a', 0xE9, '?', '?', 'b'}},
        {"cp1252 holds the euro", kCFStringEncodingWindowsLatin1, '?', 6, {'a', 0xE9, 0x80, '?', 'b'}},
        {"macroman holds the euro", kCFStringEncodingMacRoman, 0, 3, {'a', 0x8E, 0xDB}},
    };
    for (const auto &c : cases) {
        UInt8 buffer[32];
        CFIndex used = -1;
        EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(0, 6), c.encoding, c.lossByte, false, buffer,
                                   sizeof buffer, &used),
                  c.units)
            << c.name;
        EXPECT_EQ(Bytes(buffer, buffer + used), c.bytes) << c.name;
    }

    // UTF-8 cannot carry an unpaired surrogate.
    const UniChar lone[] = {'x', 0xD800, 'y'};
    CFOwner broken(CFStringCreateWithCharacters(nullptr, lone, 3));
    UInt8 buffer[8];
    CFIndex used = -1;
    // Only 'x' is converted, because loss byte 0 stops the call at the unpaired half.
    EXPECT_EQ(
        CFStringGetBytes(broken.get(), CFRangeMake(0, 3), kCFStringEncodingUTF8, 0, false, buffer, 8, &used),
        1);
    EXPECT_EQ(used, 1);
    // With a loss byte the lone half is replaced by one '?', so the call goes on to 'y' and all
    // three units are consumed.
    EXPECT_EQ(CFStringGetBytes(broken.get(), CFRangeMake(0, 3), kCFStringEncodingUTF8, '?', false, buffer, 8,
                               &used),
              3);
    EXPECT_EQ(Bytes(buffer, buffer + used), (Bytes{'x', '?', 'y'}));

    // A range ending between the units of a pair leaves the high half unpaired.
    EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(3, 1), kCFStringEncodingUTF8, 0, false, buffer, 8, &used),
              0);
}

TEST(StringRanges, OutOfRangeIsClampedNeverFatal) {
    CFOwner s(FromUtF8("hello"));
    // An index outside the string reads as 0, before the start as well as at the end.
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), -1), 0);
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 5), 0);

    // A range is cut to the part that overlaps the string, not shifted into it: {-2, 4} covers
    // positions -2 to 1, so only "he" is left. A negative length is empty. With LONG_MAX in either
    // field, adding location and length would overflow, so the end has to be clamped without
    // forming that sum.
    struct Case {
        CFRange range;
        const char *text;
    } cases[] = {
        {{3, 100}, "lo"},           {{-2, 4}, "he"},         {{7, 2}, ""}, {{2, -1}, ""},
        {{LONG_MAX, LONG_MAX}, ""}, {{1, LONG_MAX}, "ello"},
    };
    for (const auto &c : cases) {
        CFOwner sub(CFStringCreateWithSubstring(nullptr, s.get(), c.range));
        ASSERT_NE(sub.get(), nullptr);
        EXPECT_EQ(Utf8Of(sub.get()), c.text) << c.range.location << "," << c.range.length;

        UInt8 buffer[8] = {};
        CFIndex used = -1;
        CFIndex n =
            CFStringGetBytes(s.get(), c.range, kCFStringEncodingUTF8, 0, false, buffer, sizeof buffer, &used);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), static_cast<size_t>(used)), c.text);
        // The text is ASCII, so units converted and bytes written are the same number.
        EXPECT_EQ(n, used);

        UniChar units[8] = {};
        CFStringGetCharacters(s.get(), c.range, units);
        // For an empty range nothing is copied, and the zeroed first unit matches the NUL that
        // ends the empty expected text.
        EXPECT_EQ(units[0], c.text[0]);
    }
}

TEST(StringCString, GetCStringNeedsRoomForTheNul) {
    CFOwner s(FromUtF8("h\xC3\xA9llo"));  // 6 UTF-8 bytes, 5 Latin-1 bytes
    char buffer[16];
    // Six bytes hold the text but not its NUL, so the call fails instead of returning an
    // unterminated or shortened string.
    EXPECT_FALSE(CFStringGetCString(s.get(), buffer, 6, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "") << "a failed call leaves an empty C string";
    ASSERT_TRUE(CFStringGetCString(s.get(), buffer, 7, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "h\xC3\xA9llo");
    // The same size is enough in Latin-1, where é is one byte: five characters and the NUL.
    ASSERT_TRUE(CFStringGetCString(s.get(), buffer, 6, kCFStringEncodingISOLatin1));
    EXPECT_STREQ(buffer, "h\xE9llo");
    // é has no ASCII form, and the call fails rather than substituting a character, however large
    // the buffer.
    EXPECT_FALSE(CFStringGetCString(s.get(), buffer, sizeof buffer, kCFStringEncodingASCII));
    // With size 0 not even the NUL can be stored.
    EXPECT_FALSE(CFStringGetCString(s.get(), buffer, 0, kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringGetCString(s.get(), buffer, sizeof buffer, 0x1234));
}

TEST(StringCString, CreateWithCStringAndPointerAccess) {
    // Byte 8E is é in MacRoman, so the UTF-8 check below fails if the bytes were taken as Latin-1.
    CFOwner s(CFStringCreateWithCString(nullptr, "caf\x8E", kCFStringEncodingMacRoman));
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(Utf8Of(s.get()), "caf\xC3\xA9");

    CFStringRef constant = CFSTR("constant");
    const char *ptr = CFStringGetCStringPtr(constant, kCFStringEncodingUTF8);
    ASSERT_NE(ptr, nullptr);
    EXPECT_STREQ(ptr, "constant");
    // ASCII text has the same bytes in each of these encodings, so one stored pointer serves them
    // all without conversion.
    for (CFStringEncoding e : {kCFStringEncodingASCII, kCFStringEncodingMacRoman, kCFStringEncodingISOLatin1,
                               kCFStringEncodingWindowsLatin1}) {
        EXPECT_EQ(CFStringGetCStringPtr(constant, e), ptr);
    }
    EXPECT_EQ(CFStringGetCStringPtr(constant, kCFStringEncodingUTF16), nullptr);

    // Latin-1 storage is a C string only in Latin-1.
    EXPECT_EQ(CFStringGetCStringPtr(s.get(), kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringGetCStringPtr(s.get(), kCFStringEncodingMacRoman), nullptr);
    ASSERT_NE(CFStringGetCStringPtr(s.get(), kCFStringEncodingISOLatin1), nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(s.get(), kCFStringEncodingISOLatin1), "caf\xE9");

    CFOwner wide(FromUtF8("\xE2\x82\xAC"));
    EXPECT_EQ(CFStringGetCStringPtr(wide.get(), kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringGetCharactersPtr(s.get()), nullptr) << "eight-bit storage has no UTF-16 pointer";
}

TEST(StringEquality, EqualAndHashAcrossStorages) {
    // The same text arrives by three decoders. Equality and hash must depend on the units alone,
    // not on how the string was made, or lookups in hashed collections would miss equal keys.
    CFOwner fromUtf8(FromUtF8("caf\xC3\xA9"));
    CFOwner fromUtf16(FromBytes({0, 'c', 0, 'a', 0, 'f', 0, 0xE9}, kCFStringEncodingUTF16BE));
    CFOwner fromMac(CFStringCreateWithCString(nullptr, "caf\x8E", kCFStringEncodingMacRoman));
    EXPECT_TRUE(CFEqual(fromUtf8.get(), fromUtf16.get()));
    EXPECT_TRUE(CFEqual(fromUtf8.get(), fromMac.get()));
    EXPECT_EQ(CFHash(fromUtf8.get()), CFHash(fromUtf16.get()));

    CFOwner plain(FromUtF8("hello"));
    EXPECT_TRUE(CFEqual(CFSTR("hello"), plain.get()));
    EXPECT_EQ(CFHash(CFSTR("hello")), CFHash(plain.get()));
    EXPECT_FALSE(CFEqual(CFSTR("hello"), CFSTR("hellO")));
    EXPECT_FALSE(CFEqual(CFSTR("hello"), CFSTR("hell")));

    // Hand-built UTF-16 storage with Latin-1 content, at every length around the four-unit words.
    const Units text = {'a', 0xE9, 'b', 'c', 0xFF, 'd', 'e', 'f', 'g', 0x80};
    // Lengths 0 to 10 cover no full group of four units, one and two full groups, and each
    // possible remainder.
    for (size_t n = 0; n <= text.size(); ++n) {
        Units part(text.begin(), text.begin() + static_cast<long>(n));
        // Declared after part and destroyed before it, since it only points at those units.
        WideString wide(part);
        // The creating call narrows these units to eight bits, so each comparison below sets
        // UTF-16 storage against Latin-1 storage with the same content.
        CFOwner narrow(CFStringCreateWithCharacters(nullptr, part.data(), static_cast<CFIndex>(n)));
        ASSERT_NE(cf::StorageOf(narrow.get()).latin1, nullptr);
        EXPECT_TRUE(CFEqual(wide.ref(), narrow.get())) << n;
        EXPECT_EQ(CFHash(wide.ref()), CFHash(narrow.get())) << n;
        EXPECT_EQ(CFStringCompare(wide.ref(), narrow.get(), CFStringCompareFlags{}), kCFCompareEqualTo) << n;
    }

    // Strings that differ only in order or length hash apart.
    CFOwner ab(FromUtF8("abcdefgh")), ba(FromUtF8("badcfehg"));
    EXPECT_NE(CFHash(ab.get()), CFHash(ba.get()));
    EXPECT_FALSE(CFEqual(ab.get(), ba.get()));
}

TEST(StringCompare, OrderAndOptions) {
    // Plain comparison goes by unit value, so 'a' (0x61) is above 'B' (0x42), and "file9" is above
    // "file10" because '9' is above '1'. The numeric option compares runs of digits as numbers: 9
    // is below 10, and leading zeros do not count, so v007 equals v7. The last row has 20 and 21
    // digits, more than 64 bits can hold, so the runs cannot simply be converted to integers.
    struct Case {
        const char *a, *b;
        CFOptionFlags options;
        CFComparisonResult expected;
    } cases[] = {
        {"a", "b", 0, kCFCompareLessThan},
        {"abc", "ab", 0, kCFCompareGreaterThan},
        {"", "", 0, kCFCompareEqualTo},
        {"a", "B", 0, kCFCompareGreaterThan},
        {"a", "B", kCFCompareCaseInsensitive, kCFCompareLessThan},
        {"HeLLo", "hello", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", kCFCompareCaseInsensitive,
         kCFCompareEqualTo},  // Été / éTÉ
        {"\xC3\x89", "\xC3\xA9", 0, kCFCompareLessThan},
        {"\xEF\xBF\xBF", "\xF0\x9F\x98\x80", 0, kCFCompareGreaterThan},  // UTF-16 unit order: FFFF > D83D
        {"file9", "file10", 0, kCFCompareGreaterThan},
        {"file9", "file10", kCFCompareNumerically, kCFCompareLessThan},
        {"file10b", "file10a", kCFCompareNumerically, kCFCompareGreaterThan},
        {"v007", "v7", kCFCompareNumerically, kCFCompareEqualTo},
        {"A2", "a10", kCFCompareNumerically | kCFCompareCaseInsensitive, kCFCompareLessThan},
        {"99999999999999999999", "100000000000000000000", kCFCompareNumerically, kCFCompareLessThan},
    };
    for (const auto &c : cases) {
        CFOwner a(FromUtF8(c.a)), b(FromUtF8(c.b));
        EXPECT_EQ(CFStringCompare(a.get(), b.get(), static_cast<CFStringCompareFlags>(c.options)), c.expected)
            << c.a << " vs " << c.b << " options " << c.options;
    }
}

TEST(StringCompare, PrefixAndSuffix) {
    // The literal is split before "fix" because f is a hex digit and would be read as part of the
    // escape.
    CFOwner s(
        FromUtF8("pr\xC3\xA9"
                 "fix-\xE2\x82\xAC"));
    CFOwner pre(FromUtF8("pr\xC3\xA9")), suf(FromUtF8("-\xE2\x82\xAC"));
    // The euro sign makes this string UTF-16 while the prefix is eight-bit, so the match works
    // across storages.
    EXPECT_TRUE(CFStringHasPrefix(s.get(), pre.get()));
    EXPECT_TRUE(CFStringHasSuffix(s.get(), suf.get()));
    EXPECT_FALSE(CFStringHasPrefix(s.get(), suf.get()));
    EXPECT_FALSE(CFStringHasSuffix(s.get(), pre.get()));
    EXPECT_TRUE(CFStringHasPrefix(s.get(), s.get()));
    // A prefix longer than the string fails without reading beyond its end.
    EXPECT_FALSE(CFStringHasPrefix(pre.get(), s.get()));
    EXPECT_FALSE(CFStringHasPrefix(s.get(), CFSTR("")))
        << "the empty string is no prefix, as on the platform";
    EXPECT_FALSE(CFStringHasSuffix(s.get(), CFSTR("")));
}

TEST(StringConstants, SurviveReleaseAndCopy) {
    CFStringRef constant = CFSTR("immortal");
    // Releases beyond any ownership leave the constant alive, so code that balances a copy of a
    // constant with a release does no harm.
    for (int i = 0; i < 5; ++i) CFRelease(constant);
    EXPECT_EQ(CFStringGetLength(constant), 8);
    EXPECT_EQ(CFGetTypeID(constant), CFStringGetTypeID());
    // Copying an immutable constant gives back the same object, not a new one.
    EXPECT_EQ(CFStringCreateCopy(nullptr, constant), constant);
    EXPECT_EQ(CFCopyDescription(constant), constant);
    EXPECT_EQ(Utf8Of(constant), "immortal");

    // Appending to an immutable string, constant or not, changes nothing.
    CFStringAppend(const_cast<CFMutableStringRef>(constant), CFSTR("x"));
    EXPECT_EQ(CFStringGetLength(constant), 8);

    CFOwner made(FromUtF8("made"));
    CFOwner described(CFCopyDescription(made.get()));
    EXPECT_EQ(described.get(), made.get());
    // The description is the same object with an extra reference. Two owners hold it now, and each
    // releases once.
    EXPECT_EQ(CFGetRetainCount(made.get()), 2);
}

TEST(StringMutable, AppendWidensStorage) {
    // A maximum length of 0 means no limit, as the appends below show.
    CFOwner m(CFStringCreateMutable(nullptr, 0));
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(CFStringGetLength(m.get()), 0);
    CFStringAppend(m.get(), CFSTR("abc"));
    EXPECT_TRUE(cf::StorageOf(m.get()).ascii);
    EXPECT_STREQ(CFStringGetCStringPtr(m.get(), kCFStringEncodingASCII), "abc");

    // E9 is outside ASCII but still fits in eight bits, so the storage stays narrow and only the
    // ascii flag is lost.
    CFStringAppendCString(m.get(), "\xE9", kCFStringEncodingISOLatin1);
    cf::StringStorage storage = cf::StorageOf(m.get());
    EXPECT_NE(storage.latin1, nullptr);
    EXPECT_FALSE(storage.ascii);

    const UniChar astral[] = {0xD83D, 0xDE00};
    // A unit above 0xFF forces the whole string over to UTF-16, and the units already there must
    // be converted along with it.
    CFStringAppendCharacters(m.get(), astral, 2);
    // The storage is looked up again because the description taken before the append no longer
    // matches the string.
    storage = cf::StorageOf(m.get());
    EXPECT_NE(storage.utf16, nullptr);
    EXPECT_EQ(UnitsOf(m.get()), (Units{'a', 'b', 'c', 0xE9, 0xD83D, 0xDE00}));

    CFStringAppendCString(m.get(), "\xDB", kCFStringEncodingMacRoman);
    CFStringAppendCString(m.get(), "\x81", kCFStringEncodingWindowsLatin1);  // undefined: nothing appended
    // Source and destination are the same object, so growing the buffer must not invalidate the
    // units still being read.
    CFStringAppend(m.get(), m.get());                                        // itself
    EXPECT_EQ(Utf8Of(m.get()),
              "abc\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC"
              "abc\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC");

    // Many small appends grow the buffer; the content and the NUL stay right.
    CFOwner grown(CFStringCreateMutable(nullptr, 0));
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        CFStringAppendCString(grown.get(), "xy", kCFStringEncodingUTF8);
        expected += "xy";
    }
    EXPECT_STREQ(CFStringGetCStringPtr(grown.get(), kCFStringEncodingUTF8), expected.c_str());

    // A copy of a mutable string is immutable and keeps the content it had.
    CFOwner copy(CFStringCreateCopy(nullptr, m.get()));
    // The mutable original is not shared the way a constant is: the append below changes m and
    // leaves the copy as it was.
    EXPECT_FALSE(cf::IsMutable(copy.get()));
    EXPECT_TRUE(CFEqual(copy.get(), m.get()));
    EXPECT_EQ(CFHash(copy.get()), CFHash(m.get()));
    CFStringAppend(m.get(), CFSTR("!"));
    EXPECT_FALSE(CFEqual(copy.get(), m.get()));
}

TEST(StringMutable, MaxLengthCapsAppends) {
    // Appending "de" to "abc" would make 5 units against a cap of 4, so nothing is added, not even
    // the "d" that would fit. Reaching exactly 4 with "d" alone is allowed.
    CFOwner m(CFStringCreateMutable(nullptr, 4));
    CFStringAppend(m.get(), CFSTR("abc"));
    CFStringAppend(m.get(), CFSTR("de"));  // would pass the cap: refused whole
    EXPECT_EQ(Utf8Of(m.get()), "abc");
    CFStringAppend(m.get(), CFSTR("d"));
    EXPECT_EQ(Utf8Of(m.get()), "abcd");

    // A source longer than the cap gives null rather than a shortened copy, while 0 again means no
    // limit.
    EXPECT_EQ(CFStringCreateMutableCopy(nullptr, 2, CFSTR("abc")), nullptr);
    CFOwner copy(CFStringCreateMutableCopy(nullptr, 0, CFSTR("abc")));
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_TRUE(cf::IsMutable(copy.get()));
    CFStringAppend(copy.get(), CFSTR("def"));
    EXPECT_EQ(Utf8Of(copy.get()), "abcdef");
    // The constant that was copied is unchanged by the append to its mutable copy.
    EXPECT_EQ(Utf8Of(CFSTR("abc")), "abc");

    // The size counts bytes, here 3 for two characters, and the final true asks for a mutable
    // string.
    CFOwner fromUtf8(cf::CreateStringFromUtF8(reinterpret_cast<const unsigned char *>("x\xC3\xA9"), 3, true));
    ASSERT_NE(fromUtf8.get(), nullptr);
    EXPECT_TRUE(cf::IsMutable(fromUtf8.get()));
    CFStringAppend(const_cast<CFMutableStringRef>(fromUtf8.get()), CFSTR("y"));  // made mutable
    EXPECT_EQ(Utf8Of(fromUtf8.get()), "x\xC3\xA9y");
}

TEST(StringSizes, MaximumSizeForEncoding) {
    // The UTF-8 bound is three bytes a unit: a single unit needs at most three, and a pair needs
    // four for its two units, which is below six.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(10, kCFStringEncodingUTF8), 30);
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(10, kCFStringEncodingUTF16), 20);
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(10, kCFStringEncodingUTF32LE), 40);
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(10, kCFStringEncodingMacRoman), 10);
    // Half of LONG_MAX times three overflows, so the answer is kCFNotFound instead of a wrapped
    // size. Callers must check for it before allocating.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(LONG_MAX / 2, kCFStringEncodingUTF8), kCFNotFound);
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(10, 0x1234), kCFNotFound);

    // The bound holds for the worst cases.
    CFOwner worst(FromUtF8("\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_LE(static_cast<CFIndex>(BytesOf(worst.get(), kCFStringEncodingUTF8).size()),
              CFStringGetMaximumSizeForEncoding(CFStringGetLength(worst.get()), kCFStringEncodingUTF8));
}

}  // namespace
