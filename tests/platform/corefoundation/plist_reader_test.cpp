// The XML property-list reader: what other writers produce, UTF-16, mutability, error strings, and
// the malformed and hostile documents it must refuse.
#include <gtest/gtest.h>

#include <cmath>

#include "number_internal.h"
#include "plist_test_support.h"
#include "runtime.h"

using namespace plist_test;

namespace {

// Leaves the plist element open, so each document built on it has to add its own </plist>.
const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Reads a document that must be accepted and compares it with the expected value (reals bit for bit).
void ExpectReads(const std::string &xml, const Ref &expected) {
    // The ASSERT leaves only this helper, not the calling test, so a loop over cases goes on with
    // the next document after a failure. It also guarantees an object for the comparison below,
    // which asks for its type.
    Parsed parsed = Read(xml);
    ASSERT_TRUE(parsed.plist) << parsed.error << "\n" << xml;
    EXPECT_EQ(parsed.error, "(null)");
    EXPECT_TRUE(SameBits(parsed.plist.get(), expected.get()) || CFEqual(parsed.plist.get(), expected.get()))
        << xml;
}

TEST(PlistReader, ReadsWhatOtherWritersProduce) {
    // Some expected values traced: 0x1F is 31 and 0XfF is 255. In the CDATA case the section ends
    // at the last "]]>", so its content is "<&>]]" and the whole string "ab<&>]]c". Without its
    // whitespace the base64 is "AAECAw==", the bytes 0 to 3; that string is built with a length
    // because it begins with NUL. Date values count seconds from 2001-01-01: March 1, 2000 lies
    // 306 days, or 26438400 seconds, before it, and one second earlier gives -26438401.
    struct Case {
        std::string xml;
        Ref expected;
    } cases[] = {
        // python's plistlib: declaration, DOCTYPE, tabs, hex integers, entity references.
        {kHeader + "<dict>\n\t<key>a&amp;b</key>\n\t<integer>0x1F</integer>\n</dict>\n</plist>\n",
         Dict({{Str("a&b"), Int(31)}})},
        {kHeader + "<array><integer>0XfF</integer><integer>-0x10</integer><integer>+7</integer>"
                   "<integer>007</integer><integer>-0</integer></array></plist>",
         Array({Int(255), Int(-16), Int(7), Int(7), Int(0)})},
        {kHeader + "<array><real>inf</real><real>-Infinity</real><real>+INF</real><real>1e+100</real>"
                   "<real>.5</real><real>5.</real><real>+1.5E-3</real><real>7</real></array></plist>",
         Array({Real(HUGE_VAL), Real(-HUGE_VAL), Real(HUGE_VAL), Real(1e100), Real(0.5), Real(5),
                Real(1.5e-3), Real(7)})},
        // Bare root value, no declaration, no plist element.
        {"<string>bare</string>", Str("bare")},
        {"<dict/>", Dict({})},
        {"<true/>", Ref(CFRetain(kCFBooleanTrue))},
        // Whitespace inside tags, empty forms, explicit empty elements.
        {"<plist><dict ><key >k</key ><true /></dict\n></plist >",
         Dict({{Str("k"), Ref(CFRetain(kCFBooleanTrue))}})},
        {"<array><string/><data/><array/><false></false><data></data></array>",
         Array({Str(""), Bytes(""), Array({}), Ref(CFRetain(kCFBooleanFalse)), Bytes("")})},
        // Comments, processing instructions and CDATA, inside and around elements.
        {"<?xml version='1.0' encoding='utf-8' standalone='yes'?><!-- a comment --><?php echo ?>\n"
         "<!DOCTYPE plist SYSTEM \"file.dtd\"><plist><!-- c --><array><?pi x?><string>a<!-- x -->b<?pi?>"
         "<![CDATA[<&>]]]]>c</string></array><!-- c --></plist><!-- end -->\n<?end?>\n",
         Array({Str("ab<&>]]c")})},
        // Character references, predefined entities, line ends.
        {"<string>&#65;&#x42;&#x1F642;&lt;&gt;&amp;&apos;&quot;&#13;&#10;</string>",
         Str("AB\xF0\x9F\x99\x82<>&'\"\r\n")},
        {"<string>a\r\nb\rc\n\rd</string>", Str("a\nb\nc\n\nd")},
        {"<string><![CDATA[x\r\ny\rz]]></string>", Str("x\ny\nz")},
        // Whitespace around numbers and dates; whitespace anywhere in base64.
        {"<array><integer> 12\n</integer><real>\t1.5 </real><date> 2001-01-01T00:00:01Z\n</date></array>",
         Array({Int(12), Real(1.5), Date(1)})},
        {"<data>\n\tAA\nEC\r\n Aw = = \n</data>", Bytes(std::string("\0\1\2\3", 4))},
        // Limits of integers; duplicate keys keep the last.
        {"<array><integer>-9223372036854775808</integer><integer>18446744073709551615</integer>"
         "<integer>0xFFFFFFFFFFFFFFFF</integer></array>",
         Array({Int(INT64_MIN), Ref(cf::CreateNumberUInt64(UINT64_MAX)),
                Ref(cf::CreateNumberUInt64(UINT64_MAX))})},
        {"<dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer></dict>",
         Dict({{Str("k"), Int(2)}})},
        // Dates at leap days and the ends of the range.
        {"<array><date>2000-02-29T23:59:59Z</date><date>0001-01-01T00:00:00Z</date>"
         "<date>9999-12-31T23:59:59Z</date></array>",
         Array({Date(-26438401.0), Date(-63113904000.0), Date(252423993599.0)})},
        // A UTF-8 byte-order mark, and characters beyond ASCII.
        {"\xEF\xBB\xBF<string>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82\xC2\x85</string>",
         Str("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82\xC2\x85")},
        // Attributes on plist are not looked at.
        {"<plist version=\"2.0\" other='x'><true/></plist>", Ref(CFRetain(kCFBooleanTrue))},
    };
    for (const Case &c : cases) {
        // Attaches the document to each failure reported from inside ExpectReads, whose own line
        // numbers are the same for all cases.
        SCOPED_TRACE(c.xml);
        ExpectReads(c.xml, c.expected);
    }
}

// One entry of the table below. The test prints what and not xml, since some documents hold raw
// control bytes or invalid UTF-8.
struct Refused {
    const char *what;
    // A std::string so that a document can contain NUL: the "raw NUL" entry passes its length, 8
    // bytes of start tag, 3 of text and 9 of end tag, 20 in all. A plain literal would end at the
    // NUL.
    std::string xml;
};

// Each of these must give null and an error string.
const Refused kMalformed[] = {
    {"empty document", ""},
    {"only whitespace", " \n"},
    {"text before the root", "x<true/>"},
    {"two roots", "<true/><false/>"},
    {"two values in plist", "<plist><true/><false/></plist>"},
    {"empty plist", "<plist></plist>"},
    {"empty plist form", "<plist/>"},
    {"plist inside a value", "<array><plist><true/></plist></array>"},
    {"unknown element", "<array><foo/></array>"},
    {"upper-case element", "<TRUE/>"},
    {"attribute on a value", "<string a='1'>x</string>"},
    {"duplicate plist attribute", "<plist a='1' a='2'><true/></plist>"},
    {"attribute without value", "<plist version><true/></plist>"},
    {"unquoted attribute", "<plist version=1.0><true/></plist>"},
    {"'<' in an attribute", "<plist v='<'><true/></plist>"},
    {"attributes without space", "<plist a='1'b='2'><true/></plist>"},
    {"mismatched end tag", "<array></dict>"},
    {"mismatched text end tag", "<string>x</key>"},
    {"end tag prefix", "<array></arrayx>"},
    {"unclosed array", "<array><true/>"},
    {"end tag without start", "</array>"},
    {"text in an array", "<array>x<true/></array>"},
    {"text in a dictionary", "<dict>x</dict>"},
    {"CDATA in an array", "<array><![CDATA[ ]]></array>"},
    {"key without value", "<dict><key>a</key></dict>"},
    {"two keys", "<dict><key>a</key><key>b</key><true/></dict>"},
    {"value without key", "<dict><true/></dict>"},
    {"key outside a dictionary", "<array><key>a</key></array>"},
    {"key as root", "<key>a</key>"},
    {"element inside a string", "<string>a<b/></string>"},
    {"text inside true", "<true>x</true>"},
    {"whitespace inside true", "<true> </true>"},
    {"space before the name", "< true/>"},
    {"']]>' in text", "<string>a]]>b</string>"},
    {"unterminated CDATA", "<string><![CDATA[abc</string>"},
    {"unterminated comment", "<true/><!-- x"},
    {"'--' in a comment", "<!-- a -- b --><true/>"},
    {"comment ending in '-'", "<!-- a ---><true/>"},
    {"XML declaration not at the start", " <?xml version='1.0'?><true/>"},
    {"XML declaration after a comment", "<!-- --><?xml version='1.0'?><true/>"},
    {"PI named XmL", "<?XmL x?><true/>"},
    {"PI without target", "<? x?><true/>"},
    {"unterminated PI", "<true/><?pi "},
    {"XML version 1.1", "<?xml version='1.1'?><true/>"},
    {"declaration without version", "<?xml encoding='UTF-8'?><true/>"},
    {"declaration out of order", "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><true/>"},
    {"encoding Latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?><true/>"},
    {"encoding UTF-16 in UTF-8", "<?xml version='1.0' encoding='UTF-16'?><true/>"},
    {"standalone maybe", "<?xml version='1.0' standalone='maybe'?><true/>"},
    {"pseudo-attributes without space", "<?xml version='1.0'encoding='UTF-8'?><true/>"},
    {"internal subset", "<!DOCTYPE plist [ ]><true/>"},
    {"entity declaration", "<!DOCTYPE plist [<!ENTITY e 'boom'>]><string>&e;</string>"},
    {"billion laughs", "<!DOCTYPE p [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;&a;'>]><string>&b;</string>"},
    {"internal subset after SYSTEM", "<!DOCTYPE plist SYSTEM 'x.dtd' [<!ENTITY e 'x'>]><string>&e;</string>"},
    {"external entity reference", "<!DOCTYPE plist SYSTEM 'file:///etc/passwd'><string>&ext;</string>"},
    {"undefined entity", "<string>&nbsp;</string>"},
    {"entity without semicolon", "<string>&amp</string>"},
    {"bare ampersand", "<string>a & b</string>"},
    {"two DOCTYPEs", "<!DOCTYPE a><!DOCTYPE b><true/>"},
    {"DOCTYPE after the root", "<true/><!DOCTYPE a>"},
    {"DOCTYPE inside", "<array><!DOCTYPE a></array>"},
    {"bad public identifier", "<!DOCTYPE plist PUBLIC \"a{b\" \"x\"><true/>"},
    {"PUBLIC without system literal", "<!DOCTYPE plist PUBLIC \"x\"><true/>"},
    {"char reference to NUL", "<string>&#0;</string>"},
    {"char reference to a C0 control", "<string>&#x1;</string>"},
    {"char reference to a surrogate", "<string>&#xD800;</string>"},
    {"char reference to U+FFFE", "<string>&#xFFFE;</string>"},
    {"char reference to U+FFFF", "<string>&#65535;</string>"},
    {"char reference above U+10FFFF", "<string>&#x110000;</string>"},
    {"huge char reference", "<string>&#99999999999999999999999;</string>"},
    {"upper-case X in a char reference", "<string>&#X41;</string>"},
    {"empty char reference", "<string>&#;</string>"},
    {"raw NUL", std::string("<string>a\0b</string>", 20)},
    {"raw C0 control", "<string>\x01</string>"},
    {"raw U+FFFE", "<string>\xEF\xBF\xBE</string>"},
    {"raw U+FFFF", "<string>\xEF\xBF\xBF</string>"},
    {"invalid UTF-8 byte", "<string>\xFF</string>"},
    {"truncated UTF-8", "<string>\xC3</string>"},
    {"overlong slash", "<string>\xC0\xAF</string>"},
    {"overlong three bytes", "<string>\xE0\x80\xAF</string>"},
    {"encoded surrogate", "<string>\xED\xA0\x80</string>"},
    {"above U+10FFFF", "<string>\xF4\x90\x80\x80</string>"},
    {"lone continuation byte", "<string>\x80</string>"},
    {"integer too large", "<integer>18446744073709551616</integer>"},
    {"integer too small", "<integer>-9223372036854775809</integer>"},
    {"hex too large", "<integer>0x10000000000000000</integer>"},
    {"bad hex digit", "<integer>0x1G</integer>"},
    {"hex without digits", "<integer>0x</integer>"},
    {"empty integer", "<integer></integer>"},
    {"empty integer form", "<integer/>"},
    {"integer with a fraction", "<integer>1.5</integer>"},
    {"two signs", "<integer>+-1</integer>"},
    {"underscore in an integer", "<integer>1_000</integer>"},
    {"space inside an integer", "<integer>1 2</integer>"},
    {"empty real", "<real/>"},
    {"real with trailing text", "<real>1.5x</real>"},
    {"real overflow", "<real>1e400</real>"},
    {"real underflow", "<real>1e-400</real>"},
    {"hex real", "<real>0x1p3</real>"},
    {"nan with payload", "<real>nan(1)</real>"},
    {"two signs in a real", "<real>--1</real>"},
    {"lone dot", "<real>.</real>"},
    {"empty date", "<date/>"},
    {"date without Z", "<date>2001-01-01T00:00:00</date>"},
    {"date with fraction", "<date>2001-01-01T00:00:00.5Z</date>"},
    {"date with offset", "<date>2001-01-01T00:00:00+01:00</date>"},
    {"month 13", "<date>2001-13-01T00:00:00Z</date>"},
    {"month 0", "<date>2001-00-01T00:00:00Z</date>"},
    {"day 0", "<date>2001-01-00T00:00:00Z</date>"},
    {"February 29 of a common year", "<date>1900-02-29T00:00:00Z</date>"},
    {"April 31", "<date>2001-04-31T00:00:00Z</date>"},
    {"hour 24", "<date>2001-01-01T24:00:00Z</date>"},
    {"minute 60", "<date>2001-01-01T00:60:00Z</date>"},
    {"leap second", "<date>2016-12-31T23:59:60Z</date>"},
    {"year 0", "<date>0000-01-01T00:00:00Z</date>"},
    {"five-digit year", "<date>10000-01-01T00:00:00Z</date>"},
    {"sign in a date", "<date>+001-01-01T00:00:00Z</date>"},
    {"base64 bad character", "<data>AA*A</data>"},
    {"base64 incomplete group", "<data>AAA</data>"},
    {"base64 one character", "<data>A</data>"},
    {"base64 padding in the middle", "<data>AA==AAAA</data>"},
    {"base64 three pads", "<data>A===</data>"},
    {"base64 lone pad", "<data>=</data>"},
    {"base64 data after pad", "<data>AA=A</data>"},
    {"base64 half padded", "<data>AA=</data>"},
    {"base64 url alphabet", "<data>-_-_</data>"},
};

// Goes through the whole table and asks only for null and an error that names a line. The exact
// wording is pinned in ReportsTheReasonAndLine, so a new entry here needs no message of its own.
TEST(PlistReader, RefusesMalformedAndHostileDocuments) {
    for (const Refused &c : kMalformed) {
        // The two extremes of the mutability options, because a refusal must not depend on which
        // kind of objects were being built when the fault was met.
        for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainersAndLeaves}) {
            Parsed parsed = Read(c.xml, option);
            EXPECT_FALSE(parsed.plist) << c.what;
            // Every message ends in a line number, even for the empty document, so this phrase
            // tells a real reason from the "(null)" that Utf8 gives when no error was stored.
            EXPECT_NE(parsed.error.find(" on line "), std::string::npos) << c.what << ": " << parsed.error;
        }
    }
}

TEST(PlistReader, RefusesEveryTruncationOfAValidDocument) {
    // Mixes numbers, a boolean, a date, data, text and an empty dictionary, so that the cuts fall
    // inside many kinds of tags and contents. The text ends in characters of two and four UTF-8
    // bytes, which puts some cuts in the middle of a character.
    Ref plist = Dict({
        {Str("array"), Array({Int(1), Real(2.5), Ref(CFRetain(kCFBooleanTrue)), Date(3), Bytes("abcd")})},
        {Str("text"), Str("a &amp; b \xC3\xA9\xF0\x9F\x99\x82")},
        {Str("empty"), Dict({})},
    });
    std::string xml = Write(plist.get());
    // 8 is the length of "</plist>". Whatever the writer puts after that tag is left out of the
    // count, because a document cut there is already complete and would rightly be accepted.
    size_t complete = xml.rfind("</plist>") + 8;
    // Runs from the empty document, n = 0, up to the one that lacks only the final '>' of the
    // closing tag. Each prefix is read from the start, so the work grows with the square of the
    // length; the sample is best kept small.
    for (size_t n = 0; n < complete; ++n) {
        Parsed parsed = Read(xml.substr(0, n));
        EXPECT_FALSE(parsed.plist) << "accepted the first " << n << " bytes";
        // Asks for an error of some kind but not for its text, since the reason changes with the
        // place of the cut.
        EXPECT_NE(parsed.error, "(null)");
    }
    // Confirms that complete marks the right boundary: with one more byte than the longest refused
    // prefix, the document is accepted.
    EXPECT_TRUE(Read(xml.substr(0, complete)).plist);
}

// Builds a document with exactly that many containers inside each other. Nested(3) gives an array
// holding a dictionary whose key k holds an empty array. Both kinds take part, so the limit has to
// count them together and not each on its own.
std::string Nested(size_t levels) {
    std::string xml;
    // Arrays and dictionaries alternate; the innermost is an array.
    for (size_t i = levels; i-- > 0;) xml += i % 2 == 0 ? "<array>" : "<dict><key>k</key>";
    // Closes from the inside out: i starts at 0, the innermost level, and uses the same parity as
    // the loop that opened them, so each end tag matches its start tag.
    for (size_t i = 0; i < levels; ++i) xml += i % 2 == 0 ? "</array>" : "</dict>";
    return xml;
}

TEST(PlistReader, LimitsNestingTo512Levels) {
    // The two calls bracket the limit: 512 levels pass and 513 fail, so a shift by one in either
    // direction is caught.
    Parsed deepest = Read(Nested(512));
    EXPECT_TRUE(deepest.plist) << deepest.error;
    EXPECT_FALSE(Read(Nested(513)).plist);
    // 512 arrays around a <dict/> make 513 levels. The innermost container has no separate end
    // tag, which checks that the short empty form counts towards the depth as well.
    std::string empty513;
    for (int i = 0; i < 512; ++i) empty513 += "<array>";
    empty513 += "<dict/>";
    for (int i = 0; i < 512; ++i) empty513 += "</array>";
    EXPECT_FALSE(Read(empty513).plist);
    // A million levels, closed or not, fail without exhausting the stack.
    std::string million;
    for (int i = 0; i < 1000000; ++i) million += "<array>";
    // Here the end tags are absent, so the document is wrong in two ways; only the refusal is
    // checked, not the reason.
    EXPECT_FALSE(Read(million).plist);
    // Appends the end tags to the same string, which makes it balanced and leaves the depth as its
    // only fault. That is why the exact message can be checked below.
    for (int i = 0; i < 1000000; ++i) million += "</array>";
    Parsed parsed = Read(million);
    EXPECT_FALSE(parsed.plist);
    EXPECT_EQ(parsed.error, "arrays and dictionaries nested more than 512 deep on line 1");
}

// Goes through a CFString, whose characters are UTF-16 units, so a character beyond U+FFFF arrives
// as two surrogates and each is written in turn. The text must be valid UTF-8, since Str gives
// null otherwise and the length is then asked of a null string.
std::string ToUTF16(const std::string &utf8, bool bigEndian) {
    Ref string = Str(utf8);
    // The byte-order mark is U+FEFF in the chosen order and comes first; it takes bytes 0 and 1,
    // so unit number k of the text starts at byte 2 + 2k.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    CFIndex n = CFStringGetLength(static_cast<CFStringRef>(string.get()));
    for (CFIndex i = 0; i < n; ++i) {
        UniChar u = CFStringGetCharacterAtIndex(static_cast<CFStringRef>(string.get()), i);
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        // The braces build a two-character string from the bytes themselves, which keeps zeros.
        // Each ASCII character has a zero high byte, and a C-string append would stop there. The
        // euro sign, U+20AC, gives 20 AC in big-endian order and AC 20 in little-endian order.
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

TEST(PlistReader, ReadsUTF16WithAByteOrderMark) {
    // The declaration names UTF-16, as the bytes really are after conversion. The text has
    // characters of one, two, three and four UTF-8 bytes, the last of which needs a surrogate pair
    // in UTF-16.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>\xC3\xA9t\xC3\xA9</key>\n\t<string>\xE2\x82\xAC \xF0\x9F\x99\x82 &amp;</string>\n"
        "</dict>\n</plist>\n";
    Ref expected = Dict({{Str("\xC3\xA9t\xC3\xA9"), Str("\xE2\x82\xAC \xF0\x9F\x99\x82 &")}});
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big endian" : "little endian");
        std::string utf16 = ToUTF16(xml, bigEndian);
        ExpectReads(utf16, expected);
        // Without its last byte the document ends in half a unit. It must be refused, not rounded
        // down to whole units.
        EXPECT_FALSE(Read(utf16.substr(0, utf16.size() - 1)).plist) << "odd length";
        std::string declaresUTF8 = ToUTF16("<?xml version=\"1.0\" encoding=\"UTF-8\"?><true/>", bigEndian);
        // The mark says UTF-16 and the declaration says UTF-8. The reader must refuse the
        // contradiction in this direction too; the table of malformed documents has the opposite
        // one, UTF-8 bytes that declare UTF-16.
        EXPECT_FALSE(Read(declaresUTF8).plist);
        std::string lone = ToUTF16("<string>ab</string>", bigEndian);
        lone[bigEndian ? 20 : 21] = '\xD8';  // the 'a' becomes U+D861, a high surrogate without its pair
        EXPECT_FALSE(Read(lone).plist);
    }
}

TEST(PlistReader, AppliesTheMutabilityOption) {
    // Has a filled container, an empty one, and both kinds of leaves, strings and data. The base64
    // "AA==" decodes to a single zero byte, which explains the length of 2 after one byte is
    // appended below.
    std::string xml =
        "<dict><key>a</key><array><string>s</string><data>AA==</data></array><key>d</key><dict/></dict>";
    for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainers,
                                 kCFPropertyListMutableContainersAndLeaves}) {
        SCOPED_TRACE(option);
        Parsed parsed = Read(xml, option);
        ASSERT_TRUE(parsed.plist);
        // All five pointers are borrowed under the Get rule: nothing here releases them, and they
        // stay valid only as long as parsed holds the root.
        auto root = static_cast<CFDictionaryRef>(parsed.plist.get());
        auto array = static_cast<CFArrayRef>(CFDictionaryGetValue(root, CFSTR("a")));
        auto inner = static_cast<CFDictionaryRef>(CFDictionaryGetValue(root, CFSTR("d")));
        auto string = static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, 0));
        auto data = static_cast<CFDataRef>(CFArrayGetValueAtIndex(array, 1));
        // Checks the mutability flags of the whole tree first. The blocks below then change the
        // objects for real, since a flag alone does not prove that storage can grow.
        EXPECT_EQ(MutabilityMismatch(root, option), "");
        // Guarded by the option because the mutating calls require a mutable object; on an
        // immutable tree they would break their precondition. The casts only drop the const that
        // the getters return.
        if (option != kCFPropertyListImmutable) {
            CFArrayAppendValue(const_cast<CFMutableArrayRef>(array), CFSTR("more"));
            // Two elements were read, the string and the data, so the appended one makes three.
            EXPECT_EQ(CFArrayGetCount(array), 3);
            CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(inner), CFSTR("k"), CFSTR("v"));
            EXPECT_EQ(CFDictionaryGetCount(inner), 1);
        }
        // Only this option makes leaves mutable; under kCFPropertyListMutableContainers the
        // strings and data stay immutable although the containers around them can change.
        if (option == kCFPropertyListMutableContainersAndLeaves) {
            CFStringAppend(const_cast<CFMutableStringRef>(string), CFSTR("tail"));
            // The read string was "s", so the result is "s" followed by "tail".
            EXPECT_EQ(Utf8(string), "stail");
            CFDataAppendBytes(const_cast<CFMutableDataRef>(data), reinterpret_cast<const UInt8 *>("x"), 1);
            EXPECT_EQ(CFDataGetLength(data), 2);
        }
    }
}

TEST(PlistReader, ReportsTheReasonAndLine) {
    struct Case {
        std::string xml;
        const char *error;
    } cases[] = {
        {"<dict>\n<key>a</key>\n</dict>", "key without a value on line 3"},
        {"<array>\r\n<true/>\r\n<foo/>\r\n</array>", "unknown element on line 3"},
        {"<array>\r<true/>\r<integer>x</integer></array>", "malformed integer on line 3"},
        {"<string>\n\n&bogus;</string>", "reference to an undefined entity on line 3"},
        {"<!DOCTYPE plist [\n<!ENTITY e 'x'>]><true/>", "DOCTYPE with an internal subset on line 1"},
        {"<true/>\n<true/>", "content after the root element on line 2"},
    };
    for (const Case &c : cases) {
        Parsed parsed = Read(c.xml);
        EXPECT_FALSE(parsed.plist);
        // Compares the complete text, reason and line together, so rewording a message in the
        // reader means changing this table as well.
        EXPECT_EQ(parsed.error, c.error);
    }
    // Without an error string the call still works, and null data is refused.
    EXPECT_FALSE(CFPropertyListCreateFromXMLData(kCFAllocatorDefault, nullptr, 0, nullptr));
    // Set to null here, in contrast to the marker that Read uses, because this call has to store
    // an error and the check is that the pointer is no longer null.
    CFStringRef error = nullptr;
    EXPECT_FALSE(CFPropertyListCreateFromXMLData(kCFAllocatorDefault, nullptr, 0, &error));
    EXPECT_NE(error, nullptr);
    // The caller owns the stored string. The test is needed because EXPECT_NE lets the code go on
    // after a failure, and CFRelease must not be given null.
    if (error != nullptr) CFRelease(error);
}

}  // namespace
