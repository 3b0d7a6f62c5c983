// CFStringCreateWithFormat: printf conversions, %@, positional arguments, and formats it refuses
// without reading their arguments.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "string_internal.h"

namespace {

// The formatted result as UTF-8, or "<null>" when the call refused the format.
std::string Format(CFStringRef fmt, ...) {
    // Nothing ties the arguments to the format here, so each caller must pass exactly the types
    // its conversions name, in order.
    va_list args;
    va_start(args, fmt);
    CFStringRef s = CFStringCreateWithFormatAndArguments(nullptr, nullptr, fmt, args);
    va_end(args);
    if (s == nullptr) return "<null>";
    // The first CFStringGetBytes call has no buffer and only measures; the second fills a string
    // of exactly that size. The loss byte '?' stands in for a unit UTF-8 cannot carry, so such a
    // unit does not cut the output short.
    CFIndex length = CFStringGetLength(s), needed = 0;
    CFStringGetBytes(s, CFRangeMake(0, length), kCFStringEncodingUTF8, '?', false, nullptr, 0, &needed);
    std::string out(static_cast<size_t>(needed), '\0');
    CFStringGetBytes(s, CFRangeMake(0, length), kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<UInt8 *>(out.data()), needed, &needed);
    CFRelease(s);
    return out;
}

// The actual text is computed while the table is being built, so each Format call in a table has
// already run before Check compares the first row.
struct Case {
    const char *what;
    std::string actual;
    std::string expected;
};

void Check(const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(StringFormat, Integers) {
    // The truncating rows keep only the low bits: 300 is 0x12C, whose low byte 0x2C is 44; 257
    // leaves 1; and 70000 - 65536 leaves 4464. The long and size_t rows expect 64-bit types. In
    // the mixed row, a conversion that consumed its argument at the wrong size would spoil the
    // values after it.
    Check({
        {"plain", Format(CFSTR("%d|%i"), -42, 7), "-42|7"},
        {"width", Format(CFSTR("[%5d]"), 42), "[   42]"},
        {"left", Format(CFSTR("[%-5d]"), 42), "[42   ]"},
        {"zero pad", Format(CFSTR("%05d"), -42), "-0042"},
        {"plus and space", Format(CFSTR("%+d % d"), 42, 42), "+42  42"},
        {"precision", Format(CFSTR("%.3d"), 7), "007"},
        {"hex", Format(CFSTR("%x %X %#x"), 255u, 255u, 255u), "ff FF 0xff"},
        {"octal", Format(CFSTR("%o %#o"), 8u, 8u), "10 010"},
        {"unsigned of -1", Format(CFSTR("%u"), -1), "4294967295"},
        {"hh truncates", Format(CFSTR("%hhd %hhu"), 300, 255 + 2), "44 1"},
        {"h truncates", Format(CFSTR("%hd"), 70000), "4464"},
        {"long", Format(CFSTR("%ld %lu %lx"), LONG_MIN, ULONG_MAX, 0xabcUL),
         "-9223372036854775808 18446744073709551615 abc"},
        {"long long", Format(CFSTR("%lld %llu %qd"), LLONG_MAX, ULLONG_MAX, -1LL),
         "9223372036854775807 18446744073709551615 -1"},
        {"size", Format(CFSTR("%zu %zd"), SIZE_MAX, static_cast<ptrdiff_t>(-3)), "18446744073709551615 -3"},
        {"intmax ptrdiff", Format(CFSTR("%jd %td"), INTMAX_MIN, static_cast<ptrdiff_t>(-5)),
         "-9223372036854775808 -5"},
        {"star width", Format(CFSTR("[%*d]"), 4, 7), "[   7]"},
        {"negative star width is left", Format(CFSTR("[%*d]"), -4, 7), "[7   ]"},
        {"star precision", Format(CFSTR("%.*d"), 3, 5), "005"},
        {"negative star precision is none", Format(CFSTR("%.*d"), -1, 5), "5"},
        {"mixed sizes stay in step", Format(CFSTR("%hhd %lld %d %zu %c"), 1, 2LL, 3, size_t{4}, 'x'),
         "1 2 3 4 x"},
    });
}

TEST(StringFormat, FloatingPoint) {
    // 1.25 is exact in binary, so one decimal is a true tie and rounds to the even digit, giving
    // 1.2. %g keeps plain notation down to 0.0001 and turns to an exponent below that. In the
    // zero-padded row the sign counts towards the width of eight, so +3.14 gains three zeros after
    // the sign.
    Check({
        {"f", Format(CFSTR("%f"), 3.14159), "3.141590"},
        {"precision", Format(CFSTR("%.2f|%10.3f|%-8.1f|"), 3.14159, 2.5, 1.25), "3.14|     2.500|1.2     |"},
        {"e", Format(CFSTR("%e %E"), 12345.678, 0.00012), "1.234568e+04 1.200000E-04"},
        {"g", Format(CFSTR("%g %G %g"), 0.0001, 1e-10, 100000.0), "0.0001 1E-10 100000"},
        {"F and inf", Format(CFSTR("%F %f"), 1.5, 1.0 / 0.0), "1.500000 inf"},
        {"long double", Format(CFSTR("%Lf"), static_cast<long double>(1.5)), "1.500000"},
        {"lf is double", Format(CFSTR("%lf"), 2.0), "2.000000"},
        {"plus zero", Format(CFSTR("%+08.2f"), 3.14159), "+0003.14"},
    });
    // Longer than the stack buffer.
    std::string big = Format(CFSTR("%f"), 1e300);
    // 1e300 prints 301 integer digits, then the point and six decimals.
    EXPECT_EQ(big.size(), 301u + 7u);
    EXPECT_EQ(big.substr(0, 2), "10");
    // A width of 1000 is accepted, while the refused formats below include one of 99999999, so any
    // limit must lie between them.
    EXPECT_EQ(Format(CFSTR("%1000d"), 1).size(), 1000u);
}

TEST(StringFormat, TextCharactersAndPointers) {
    // With no NUL in this array, %.*s has to stop at the precision; looking for a terminator first
    // would read past the end.
    const char notTerminated[3] = {'a', 'b', 'c'};
    // %S takes UTF-16 units up to the zero unit, here h, é and €.
    const UniChar utf16[] = {'h', 0xE9, 0x20AC, 0};
    // Width counts characters, not bytes: é takes two UTF-8 bytes yet still gets three spaces in a
    // field of four. The invalid byte FF comes out as U+FFFD, which is EF BF BD in UTF-8. Literals
    // are split before "b" because a hex escape would otherwise swallow it as another digit.
    Check({
        {"s utf8", Format(CFSTR("<%s>"), "h\xC3\xA9llo \xF0\x9F\x98\x80"), "<h\xC3\xA9llo \xF0\x9F\x98\x80>"},
        {"s width", Format(CFSTR("[%6s][%-6s]"), "ab", "ab"), "[    ab][ab    ]"},
        {"s width counts characters", Format(CFSTR("[%4s]"), "\xC3\xA9"), "[   \xC3\xA9]"},
        {"s precision", Format(CFSTR("%.3s"), "abcdef"), "abc"},
        {"s precision reads no further", Format(CFSTR("%.*s|"), 3, notTerminated), "abc|"},
        {"s null", Format(CFSTR("%s"), static_cast<const char *>(nullptr)), "(null)"},
        {"s invalid utf8",
         Format(CFSTR("%s"),
                "a\xFF"
                "b"),
         "a\xEF\xBF\xBD"
         "b"},
        {"S utf16", Format(CFSTR("%S"), utf16), "h\xC3\xA9\xE2\x82\xAC"},
        {"S precision", Format(CFSTR("%.1S"), utf16), "h"},
        {"c", Format(CFSTR("%c%c%3c"), 'o', 'k', '!'), "ok  !"},
        {"C", Format(CFSTR("%C"), 0x20AC), "\xE2\x82\xAC"},
        {"p", Format(CFSTR("%p %p"), reinterpret_cast<void *>(0x1234), static_cast<void *>(nullptr)),
         "0x1234 0x0"},
        {"percent", Format(CFSTR("100%% %d%%"), 5), "100% 5%"},
        {"no conversions", Format(CFSTR("plain")), "plain"},
        {"empty", Format(CFSTR("")), ""},
    });
}

TEST(StringFormat, ObjectsThroughTheirDescription) {
    const char *euro = "\xE2\x82\xAC";
    // The euro sign lies outside Latin-1, so this string has UTF-16 storage and the row below
    // covers an object that is not eight-bit.
    CFStringRef wide = CFStringCreateWithCString(nullptr, euro, kCFStringEncodingUTF8);
    CFMutableStringRef mutableString = CFStringCreateMutable(nullptr, 0);
    CFStringAppend(mutableString, CFSTR("grown"));
    Check({
        {"constant", Format(CFSTR("[%@]"), CFSTR("hello")), "[hello]"},
        {"utf16 storage", Format(CFSTR("%@%@"), wide, CFSTR("!")), std::string(euro) + "!"},
        {"mutable", Format(CFSTR("%@"), mutableString), "grown"},
        {"null", Format(CFSTR("%@"), static_cast<CFTypeRef>(nullptr)), "(null)"},
        {"width", Format(CFSTR("[%7@][%-7@]"), CFSTR("abc"), CFSTR("abc")), "[    abc][abc    ]"},
        {"precision", Format(CFSTR("%.2@"), CFSTR("abc")), "ab"},
    });
    // The description of an immutable string is the string itself with one more reference, so a
    // formatter that forgot to release it would leave a count of 2 here.
    EXPECT_EQ(CFGetRetainCount(wide), 1) << "the description is released";
    CFRelease(wide);
    CFRelease(mutableString);

    // A format with non-ASCII literal text.
    CFStringRef fmt = CFStringCreateWithCString(nullptr, "\xC3\xA9%d\xE2\x82\xAC", kCFStringEncodingUTF8);
    EXPECT_EQ(Format(fmt, 12),
              "\xC3\xA9"
              "12\xE2\x82\xAC");
    CFRelease(fmt);
}

TEST(StringFormat, PositionalArguments) {
    // In "%2$*1$d" the value is argument 2 and the width is argument 1, so 5 and 42 give 42
    // right-aligned in five columns. The mixed row prints argument 3 first, yet a va_list can only
    // be walked in order, so the types of arguments 1 and 2 must be known before the object can be
    // reached.
    Check({
        {"swap", Format(CFSTR("%2$s %1$s"), "world", "hello"), "hello world"},
        {"reuse", Format(CFSTR("%1$d-%1$d"), 7), "7-7"},
        {"positional width", Format(CFSTR("[%2$*1$d]"), 5, 42), "[   42]"},
        {"mixed types", Format(CFSTR("%3$@ %1$.1f %2$d"), 1.25, 9, CFSTR("x")), "x 1.2 9"},
    });
}

TEST(StringFormat, RefusedFormatsReadNoArgument) {
    // The pointer is bad: a formatter that rendered before checking the whole format would crash.
    const char *bad = reinterpret_cast<const char *>(1);
    // Rows that begin with %s put the bad pointer first in line, so rendering as far as the fault
    // would already have read it.
    const char *cases[] = {
        "%s%k",   // unknown conversion
        "%s%",    // '%' at the end
        "%s%n",   // writes through an argument
        "%s%ls",  // wide strings
        "%s%hs",  //
        "%s%Ld",  // L on an integer
        "%s%hf",  //
        "%s%'d",  // thousands grouping
        "%s%99999999d", "%s%.99999999f",
        "%1$s %d",       // numbered and unnumbered together
        "%2$s",          // argument 1 never named
        "%1$s %1$d",     // one argument, two types
        "%s%1$%",        //
        "%s %\xC3\xA9",  // non-ASCII conversion
    };
    for (const char *c : cases) {
        CFStringRef fmt = CFStringCreateWithCString(nullptr, c, kCFStringEncodingUTF8);
        ASSERT_NE(fmt, nullptr) << c;
        // The same pointer and integer go to every format, matching or not, which works only
        // because a refused format reads neither.
        EXPECT_EQ(Format(fmt, bad, 1), "<null>") << c;
        CFRelease(fmt);
    }
    // A width taken from an argument is checked against the same limit.
    EXPECT_EQ(Format(CFSTR("%*d"), INT_MAX, 1), "<null>");
    // The magnitude of INT_MIN does not fit in an int, so the range check cannot rely on negating
    // the width first.
    EXPECT_EQ(Format(CFSTR("%*d"), INT_MIN, 1), "<null>");
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, nullptr), nullptr);
}

TEST(StringFormat, ResultIsANewImmutableString) {
    CFStringRef s = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%s-%d"), "caf\xC3\xA9", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(cf::IsMutable(s));
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_NE(cf::StorageOf(s).latin1, nullptr) << "Latin-1 content is stored eight-bit";
    CFStringRef expected = CFStringCreateWithCString(nullptr, "caf\xC3\xA9-1", kCFStringEncodingUTF8);
    // The expected string is decoded from UTF-8 without the formatter, which makes the comparison
    // independent of it.
    EXPECT_TRUE(CFEqual(s, expected));
    CFRelease(expected);
    CFRelease(s);
}

}  // namespace
