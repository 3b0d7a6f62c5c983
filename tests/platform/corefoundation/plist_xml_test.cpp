// The XML property-list writer and the round trip through the reader: exact documents, key order,
// every value type at its edges, and the objects that are no property list.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <limits>

#include "number_internal.h"
#include "plist_test_support.h"
#include "temporary_folder.h"

using namespace plist_test;

namespace {

// Compares the XML writer's output with literal documents, then sends it back through the reader
// to see that nothing was lost. Most tests build a tree with the support helpers, turn it into
// text with Write and match it against Doc, which supplies the header and the outer plist element.
// RoundTrip joins writer and reader for the tests that care about values rather than exact text.
// The refusal test covers the other side: objects, characters, dates and depths for which the
// writer must return null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes a tree, reads the text back and hands over the result. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value; after a failure the returned Ref may
// therefore be null, and callers that look inside it assert first. The move is spelled out because
// a member of a local is not moved implicitly on return.
Ref RoundTrip(CFPropertyListRef plist) {
    std::string xml = Write(plist);
    EXPECT_NE(xml, "(null)");
    Parsed parsed = Read(xml);
    EXPECT_TRUE(parsed.plist) << parsed.error << "\n" << xml;
    EXPECT_EQ(parsed.error, "(null)");
    return std::move(parsed.plist);
}

TEST(PlistWriter, WritesTheStandardDocument) {
    Ref plist = Dict({{Str("Name"), Str("a & b <c>")}});
    EXPECT_EQ(Write(plist.get()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>Name</key>\n"
              "\t<string>a &amp; b &lt;c&gt;</string>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(PlistWriter, WritesEveryTypeWithIndentation) {
    // 60 bytes become 80 base64 characters, which the writer breaks after 76, so a short second
    // line of 4 is expected. The data lines stand at the same indentation as their tag, not one
    // deeper.
    Ref plist = Dict({
        {Str("array"),
         Array({Int(-7), Real(0.5), Ref(CFRetain(kCFBooleanTrue)), Ref(CFRetain(kCFBooleanFalse))})},
        {Str("data"), Bytes(std::string(60, 'x'))},
        {Str("date"), Date(0)},
        {Str("empty"), Array({Dict({}), Array({}), Str(""), Bytes("")})},
        {Str("text"), Str("line\r\nnext ]]> '\"")},
    });
    // The carriage return has to be written as `&#13;`: an XML parser turns a raw CR LF into a
    // single LF, and the string would come back changed. The `>` is escaped because `]]>` may not
    // appear in XML text, while quotes need no escape there.
    EXPECT_EQ(Write(plist.get()),
              Doc("<dict>\n"
                  "\t<key>array</key>\n"
                  "\t<array>\n"
                  "\t\t<integer>-7</integer>\n"
                  "\t\t<real>0.5</real>\n"
                  "\t\t<true/>\n"
                  "\t\t<false/>\n"
                  "\t</array>\n"
                  "\t<key>data</key>\n"
                  "\t<data>\n"
                  "\teHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\n"
                  "\teHh4\n"
                  "\t</data>\n"
                  "\t<key>date</key>\n"
                  "\t<date>2001-01-01T00:00:00Z</date>\n"
                  "\t<key>empty</key>\n"
                  "\t<array>\n"
                  "\t\t<dict/>\n"
                  "\t\t<array/>\n"
                  "\t\t<string></string>\n"
                  "\t\t<data></data>\n"
                  "\t</array>\n"
                  "\t<key>text</key>\n"
                  "\t<string>line&#13;\nnext ]]&gt; '\"</string>\n"
                  "</dict>\n"));
}

TEST(PlistWriter, WritesALeafAsTheRoot) {
    // A leaf at the root sits directly in the plist element and gets no indentation.
    EXPECT_EQ(Write(Int(42).get()), Doc("<integer>42</integer>\n"));
    EXPECT_EQ(Write(kCFBooleanTrue), Doc("<true/>\n"));
}

// Keys sort by code point: UTF-16 order would put U+1F600 (a surrogate pair) before U+E000.
TEST(PlistWriter, SortsKeysByCodePoint) {
    // In UTF-16 the emoji starts with 0xD83D, which is below 0xE000, so comparing units would swap
    // the last two keys. The others check that "B" (0x42) precedes "a" (0x61) and that "a", a
    // prefix, precedes "ab".
    Ref plist = Dict({
        {Str("\xF0\x9F\x98\x80"), Int(6)},  // U+1F600
        {Str("\xEE\x80\x80"), Int(5)},      // U+E000
        {Str("b"), Int(3)},
        {Str("\xC3\xA9"), Int(4)},  // U+00E9, eight-bit storage
        {Str("a"), Int(2)},
        {Str("B"), Int(1)},
        {Str("ab"), Int(7)},
    });
    std::string xml = Write(plist.get());
    std::vector<std::string> keys;
    for (size_t at = xml.find("<key>"); at != std::string::npos; at = xml.find("<key>", at + 1)) {
        // 5 is the length of `<key>`. For `<key>ab</key>` found at 0, the closing tag is at 7, and
        // 7 - 0 - 5 gives the two characters of the key.
        keys.push_back(xml.substr(at + 5, xml.find("</key>", at) - at - 5));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9", "\xEE\x80\x80",
                                              "\xF0\x9F\x98\x80"}));
}

TEST(PlistWriter, WritesIntegersAtTheirLimits) {
    // The last two values, 2^63 and 2^64 - 1, do not fit a signed 64-bit integer, so they are
    // built as unsigned numbers. Both must be written without a sign and keep their value when
    // read back.
    struct Case {
        Ref number;
        const char *text;
    } cases[] = {
        {Int(0), "0"},
        {Int(-1), "-1"},
        {Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Int(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {Ref(cf::CreateNumberUInt64(uint64_t{1} << 63)), "9223372036854775808"},
        {Ref(cf::CreateNumberUInt64(std::numeric_limits<uint64_t>::max())), "18446744073709551615"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Write(c.number.get()), Doc(std::string("<integer>") + c.text + "</integer>\n"));
        Ref back = RoundTrip(c.number.get());
        EXPECT_TRUE(SameBits(back.get(), c.number.get())) << c.text;
    }
}

TEST(PlistWriter, RealsReadBackBitForBit) {
    // Includes the values where printing and parsing tend to lose bits: 5e-324 is the smallest
    // subnormal, 2.2250738585072009e-308 the largest one, and 0.1 and 1/3 have no exact binary
    // form.
    const double values[] = {0.0,
                             -0.0,
                             0.1,
                             1.0 / 3,
                             1e21,
                             -1e-300,
                             5e-324,
                             2.2250738585072009e-308,
                             std::numeric_limits<double>::max(),
                             123456789.125,
                             kInf,
                             -kInf,
                             kNaN};
    for (double value : values) {
        Ref number = Real(value);
        Ref back = RoundTrip(number.get());
        ASSERT_TRUE(back);
        cf::NumberValue v = cf::ValueOf(static_cast<CFNumberRef>(back.get()));
        // Whole values such as 0.0 and 1e21 must come back as floating point too, not as integers.
        EXPECT_EQ(v.kind, cf::NumberKind::kFloat) << value;
        if (std::isnan(value)) {
            // Only being NaN is checked, as NaN has many bit patterns and the text `nan` records
            // none of them.
            EXPECT_TRUE(std::isnan(v.d));
        } else {
            // Bytes are compared because 0.0 == -0.0 is true and would hide a lost sign.
            EXPECT_EQ(std::memcmp(&v.d, &value, sizeof value), 0) << value;
        }
    }
    EXPECT_EQ(Write(Real(kNaN).get()), Doc("<real>nan</real>\n"));
    EXPECT_EQ(Write(Real(kInf).get()), Doc("<real>+infinity</real>\n"));
    EXPECT_EQ(Write(Real(-kInf).get()), Doc("<real>-infinity</real>\n"));
    EXPECT_EQ(Write(Real(-0.0).get()), Doc("<real>-0</real>\n"));
}

TEST(PlistWriter, WritesDatesInUTCFlooredToTheSecond) {
    // Times count seconds from 2001-01-01 UTC. Flooring differs from truncation before that point:
    // -0.5 must give 23:59:59 of the day before, where truncation would give midnight. The rows
    // also reach the first second of year 1 and the last of year 9999, the ends of what the writer
    // accepts.
    struct Case {
        double at;
        const char *text;
    } cases[] = {
        {0, "2001-01-01T00:00:00Z"},
        {0.999, "2001-01-01T00:00:00Z"},
        {-0.5, "2000-12-31T23:59:59Z"},
        {-1, "2000-12-31T23:59:59Z"},
        {-978307200.0, "1970-01-01T00:00:00Z"},
        {-26438401.0, "2000-02-29T23:59:59Z"},  // a leap day of a year divisible by 400
        {730902896.0, "2024-02-29T12:34:56Z"},
        {-63113904000.0, "0001-01-01T00:00:00Z"},
        {252423993599.0, "9999-12-31T23:59:59Z"},
        {252423993599.9, "9999-12-31T23:59:59Z"},
    };
    for (const Case &c : cases) {
        Ref date = Date(c.at);
        EXPECT_EQ(Write(date.get()), Doc(std::string("<date>") + c.text + "</date>\n")) << c.at;
        Ref back = RoundTrip(date.get());
        ASSERT_TRUE(back);
        // The fraction is gone after a round trip: 0.999 reads back as 0 and -0.5 as -1.
        EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(back.get())), std::floor(c.at)) << c.text;
    }
}

TEST(PlistWriter, DataOfEveryPaddingLengthRoundTrips) {
    // Entry n is the encoding of the n bytes 0, 1, ... n - 1. One byte left over after the groups
    // of three gives `==`, two give `=`: n = 4 is one full group and one byte, hence `AAECAw==`.
    const char *expected[] = {"", "AA==", "AAE=", "AAEC", "AAECAw==", "AAECAwQ="};
    for (size_t n = 0; n <= 5; ++n) {
        std::string bytes;
        for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i);
        Ref data = Bytes(bytes);
        std::string xml = Write(data.get());
        // Empty data stays on one line, while other data goes on lines of its own.
        if (n == 0) {
            EXPECT_EQ(xml, Doc("<data></data>\n"));
        } else {
            EXPECT_EQ(xml, Doc(std::string("<data>\n") + expected[n] + "\n</data>\n"));
        }
        Ref back = RoundTrip(data.get());
        EXPECT_TRUE(CFEqual(back.get(), data.get())) << n;
    }
    std::string large;
    // 7 is odd, so its multiples run through all 256 byte values before repeating, and 1000 bytes
    // fill many base64 lines.
    for (int i = 0; i < 1000; ++i) large += static_cast<char>(i * 7);
    Ref data = Bytes(large);
    Ref back = RoundTrip(data.get());
    EXPECT_TRUE(CFEqual(back.get(), data.get()));
}

TEST(PlistWriter, StringsRoundTripUnchanged) {
    // Picks text that markup or line-end handling could alter: characters that need escapes, text
    // that already looks like an escape, lone and paired carriage returns, outer spaces, and code
    // points up to U+10FFFD.
    const char *texts[] = {
        "",
        "plain",
        "&<>]]>&amp;",
        "cr\rcrlf\r\nlf\n tab\t",
        "\xC3\xA9t\xC3\xA9 \xC3\xBF",                                   // eight-bit storage beyond ASCII
        "\xE2\x82\xAC \xEF\xBF\xBD \xF0\x9F\x99\x82 \xF4\x8F\xBF\xBD",  // BMP, U+FFFD, astral, U+10FFFD
        "  leading and trailing  ",
    };
    for (const char *text : texts) {
        Ref string = Str(text);
        ASSERT_TRUE(string);
        Ref back = RoundTrip(string.get());
        EXPECT_EQ(Utf8(static_cast<CFStringRef>(back.get())), text);
        // The same text serves as key and value, so keys must be escaped as carefully as strings,
        // and an empty key must survive.
        Ref keyed = Dict({{Str(text), Str(text)}});
        Ref keyedBack = RoundTrip(keyed.get());
        EXPECT_TRUE(CFEqual(keyedBack.get(), keyed.get())) << text;
    }
}

TEST(PlistWriter, NestedContainersRoundTrip) {
    // The date is a whole number of seconds, since a fraction would be dropped by the writer and
    // make the trees unequal.
    Ref plist = Dict({
        {Str("list"), Array({Dict({{Str("k"), Array({})}}), Array({Array({Int(1)})}), Dict({})})},
        {Str("when"), Date(86400.0 * 365)},
        {Str("yes"), Ref(CFRetain(kCFBooleanTrue))},
    });
    Ref back = RoundTrip(plist.get());
    EXPECT_TRUE(CFEqual(back.get(), plist.get()));
    EXPECT_EQ(Write(back.get()), Write(plist.get()));
}

TEST(PlistWriter, RefusesWhatIsNoPropertyList) {
    // The URL and the bundle are CF objects of types that no property list may hold. The folder
    // exists on disk, so the bundle is made from a real directory.
    kestrin_test::TemporaryFolder temporary;
    ASSERT_TRUE(temporary.ok());
    const std::string &folder = temporary.path();
    Ref url(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                    reinterpret_cast<const UInt8 *>(folder.data()),
                                                    static_cast<CFIndex>(folder.size()), true));
    Ref bundle(CFBundleCreate(kCFAllocatorDefault, static_cast<CFURLRef>(url.get())));
    ASSERT_TRUE(url);
    ASSERT_TRUE(bundle);
    Ref mutableArray(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    CFArrayAppendValue(static_cast<CFMutableArrayRef>(const_cast<void *>(mutableArray.get())),
                       mutableArray.get());
    // XML 1.0 has no way to write the control characters, U+FFFE, U+FFFF or an unpaired surrogate,
    // not even as a reference, so the whole document is refused. The two dates lie one second
    // outside years 1 to 9999. Depth counts containers, not leaves: 513 wrappers around a number
    // are as deep as 512 around an empty array.
    struct Case {
        const char *what;
        Ref plist;
    } cases[] = {
        {"URL", Retained(url.get())},
        {"bundle", Retained(bundle.get())},
        {"URL in a dictionary", Dict({{Str("k"), Retained(url.get())}})},
        {"null object", Ref(kCFNull)},
        {"allocator", Ref(kCFAllocatorSystemDefault)},
        {"null in an array", Array({Int(1), Ref(kCFNull)})},
        {"number key", Dict({{Int(1), Str("x")}})},
        {"U+0000", Units({'a', 0x0000})},
        {"U+0001", Units({0x0001})},
        {"U+000B", Units({0x000B})},
        {"U+000C", Units({0x000C})},
        {"U+001F", Units({0x001F})},
        {"U+FFFE", Units({0xFFFE})},
        {"U+FFFF", Units({0xFFFF})},
        {"lone high surrogate", Units({0xD83D, 'a'})},
        {"high surrogate at the end", Units({'a', 0xD83D})},
        {"lone low surrogate", Units({0xDE00})},
        {"reversed pair", Units({0xDE00, 0xD83D})},
        {"bad key", Dict({{Units({0x0002}), Str("x")}})},
        {"year 10000", Date(252423993600.0)},
        {"year 0", Date(-63113904001.0)},
        {"NaN date", Date(kNaN)},
        {"infinite date", Date(kInf)},
        {"513 levels", Nest(513, Int(1))},
        {"513 levels, empty", Nest(512, Array({}))},
        {"array that contains itself", Retained(mutableArray.get())},
    };
    for (const Case &c : cases) {
        // A refusal is a null result; no partial document is returned.
        EXPECT_FALSE(CFPropertyListCreateXMLData(kCFAllocatorDefault, c.plist.get())) << c.what;
    }
    EXPECT_FALSE(CFPropertyListCreateXMLData(kCFAllocatorDefault, nullptr));
    // Break the cycle so that the array can be freed.
    CFArrayRemoveAllValues(static_cast<CFMutableArrayRef>(const_cast<void *>(mutableArray.get())));
}

TEST(PlistWriter, WritesAndReadsTheDeepestNesting) {
    // 512 levels, the most allowed. Writer and reader must share this limit, or a document could
    // be written that cannot be read.
    Ref deepest = Nest(511, Array({}));
    Ref back = RoundTrip(deepest.get());
    EXPECT_TRUE(CFEqual(back.get(), deepest.get()));
}

}  // namespace
