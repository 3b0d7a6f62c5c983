// The JSON codec: the mapping to and from property lists, the exact compact output, what JSON cannot
// carry, and malformed documents.
#include <CoreFoundation/KestrinPropertyListJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plist_test_support.h"

using namespace plist_test;

namespace {

// Both helpers below fill all three fields from one codec call. An empty value with the error
// "(null)" would mean a silent failure, so the refusal tests check value, text and code
// separately.
struct JSONResult {
    Ref value;          // the property list read, or the document written (as a string)
    std::string error;  // the error's description, "(null)" when none
    CFIndex code = 0;
};

// Runs the reader on the exact bytes of json. The length is passed explicitly, so an empty string
// becomes a data object of length zero and reaches the parser as an empty document.
JSONResult ReadJSON(const std::string &json, CFOptionFlags option = kCFPropertyListImmutable) {
    Ref data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(json.data()),
                          static_cast<CFIndex>(json.size())));
    // Starts as null, since a non-null pointer after the call is the only sign used here that an
    // error was stored.
    CFErrorRef error = nullptr;
    JSONResult result;
    result.value = Ref(KestrinPropertyListCreateWithJSONData(
        kCFAllocatorDefault, static_cast<CFDataRef>(data.get()), option, &error));
    // The description is copied while the error is still alive; the error itself belongs to the
    // caller and is released only after its text and code have been taken out.
    kestrin::CFOwner<CFStringRef> description(error != nullptr ? CFErrorCopyDescription(error) : nullptr);
    result.error = Utf8(description.get());
    result.code = error != nullptr ? CFErrorGetCode(error) : 0;
    if (error != nullptr) CFRelease(error);
    return result;
}

// The written bytes are turned into a CFString so that both directions share one result type.
// CFStringCreateWithBytes gives null for invalid UTF-8, so output that is not valid UTF-8 shows up
// as a missing value.
JSONResult WriteJSON(CFPropertyListRef plist) {
    CFErrorRef error = nullptr;
    kestrin::CFOwner<CFDataRef> data(
        KestrinPropertyListCreateJSONData(kCFAllocatorDefault, plist, 0, &error));
    JSONResult result;
    // When the writer refuses, data is null and value stays empty, which is what
    // RefusesWhatJSONCannotCarry looks for.
    if (data) {
        std::string text(reinterpret_cast<const char *>(CFDataGetBytePtr(data.get())),
                         static_cast<size_t>(CFDataGetLength(data.get())));
        result.value = Str(text);
    }
    kestrin::CFOwner<CFStringRef> description(error != nullptr ? CFErrorCopyDescription(error) : nullptr);
    result.error = Utf8(description.get());
    result.code = error != nullptr ? CFErrorGetCode(error) : 0;
    if (error != nullptr) CFRelease(error);
    return result;
}

// Falls back to "(null)" so that a failed write turns into a readable mismatch in EXPECT_EQ and no
// null string is converted.
std::string Text(const JSONResult &written) {
    return written.value ? Utf8(static_cast<CFStringRef>(written.value.get())) : "(null)";
}

// The public CFNumber types have no unsigned 64-bit variant, so values above INT64_MAX have to
// come from the internal constructor.
Ref UInt(uint64_t value) { return Ref(cf::CreateNumberUInt64(value)); }

TEST(PlistJSON, WritesCompactSortedDocument) {
    // The keys start with "b" so that the sorted output has to differ from the order of insertion.
    Ref plist = Dict({{Str("b"), Array({Int(1), Real(2), Real(-0.0), Real(0.1), Real(1e21),
                                        Ref(CFRetain(kCFBooleanTrue)), Ref(CFRetain(kCFBooleanFalse))})},
                      {Str("a"), Str("q\"\\\n\t\x01/é🙂")},
                      {Str("c"), Dict({})},
                      {Str("d"), Array({})},
                      {Str("e"), Int(INT64_MIN)},
                      {Str("f"), UInt(UINT64_MAX)}});
    JSONResult written = WriteJSON(plist.get());
    EXPECT_EQ(
        Text(written),
        "{\"a\":\"q\\\"\\\\\\n\\t\\u0001/é🙂\",\"b\":[1,2.0,-0.0,0.1,1e+21,true,false],\"c\":{},\"d\":[],"
        "\"e\":-9223372036854775808,\"f\":18446744073709551615}");
    EXPECT_EQ(written.error, "(null)");
}

TEST(PlistJSON, RoundTripsEveryJSONType) {
    // The numbers sit at the edges: 5e-324 is the smallest positive double, the large negative one
    // is the lowest finite double, and 1 << 63 is one more than INT64_MAX, so it fits only as
    // unsigned. The units 0xD83D 0xDE42 form one surrogate pair, followed by a NUL that must not
    // cut the text short.
    Ref plist =
        Dict({{Str("nested"), Array({Dict({{Str(""), Str("")}}), Array({Array({})})})},
              {Str("reals"), Array({Real(2), Real(5e-324), Real(-1.7976931348623157e308), Real(-0.0)})},
              {Str("ints"), Array({Int(0), Int(-1), Int(INT64_MAX), UInt(uint64_t{1} << 63)})},
              {Str("text"), Array({Str("\u00a0\u2028 中文"), Units({0xD83D, 0xDE42, 0}), Str("")})},
              {Str("yes"), Ref(CFRetain(kCFBooleanTrue))}});
    JSONResult written = WriteJSON(plist.get());
    // Stops here on a failed write, because Text would otherwise hand the literal "(null)" to the
    // reader and hide the real error.
    ASSERT_TRUE(written.value) << written.error;
    JSONResult back = ReadJSON(Text(written));
    ASSERT_TRUE(back.value) << back.error;
    EXPECT_TRUE(CFEqual(plist.get(), back.value.get()));
    // Reals stay reals bit for bit, integers stay integers.
    auto reals = static_cast<CFArrayRef>(
        CFDictionaryGetValue(static_cast<CFDictionaryRef>(back.value.get()), CFSTR("reals")));
    // Index 0 is Real(2), the value that would turn into an integer if the writer dropped its
    // ".0".
    EXPECT_TRUE(CFNumberIsFloatType(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(reals, 0))));
    // Index 3 is -0.0, which equals 0.0 under ==; only the sign bit tells them apart, hence the
    // comparison by bits.
    EXPECT_TRUE(SameBits(CFArrayGetValueAtIndex(reals, 3), Real(-0.0).get()));
}

TEST(PlistJSON, ReadsNumbersAsIntegersOrReals) {
    // A fraction or an exponent makes a number real even when its value is whole: 1e2 gives
    // Real(100), while -0 has neither and gives the integer 0.
    const struct {
        const char *json;
        Ref expected;
    } cases[] = {
        {"0", Int(0)},
        {"-0", Int(0)},
        {"18446744073709551615", UInt(UINT64_MAX)},
        {"-9223372036854775808", Int(INT64_MIN)},
        {"1.0", Real(1)},
        {"1e2", Real(100)},
        {"-2.5E-3", Real(-2.5e-3)},
        {" \t\r\n[ 1 , \"x\" ]\n", Array({Int(1), Str("x")})},
        {"\xEF\xBB\xBF{\"k\":1,\"k\":2}", Dict({{Str("k"), Int(2)}})},  // BOM skipped; the last key wins
        {"\"\\ud83d\\ude42\\u0041\\/\"", Str("🙂A/")},
    };
    for (const auto &c : cases) {
        JSONResult read = ReadJSON(c.json);
        // Must be an ASSERT, since SameBits asks for the type of its arguments and needs an object
        // there.
        ASSERT_TRUE(read.value) << c.json << ": " << read.error;
        // SameBits adds the check of the number kind, so 1.0 read as the integer 1 would fail
        // here.
        EXPECT_TRUE(SameBits(read.value.get(), c.expected.get()) &&
                    CFEqual(read.value.get(), c.expected.get()))
            << c.json;
        EXPECT_EQ(read.error, "(null)");
    }
}

TEST(PlistJSON, RefusesMalformedDocumentsWithALineNumber) {
    const struct {
        std::string json;
        const char *error;
    } cases[] = {
        {"", "unexpected end of document on line 1"},
        {"null", "null has no property-list form on line 1"},
        {"[1,\n null]", "null has no property-list form on line 2"},
        {"[1,]", "unexpected character on line 1"},
        {"{\"a\":1,}", "expected a string key on line 1"},
        {"{\"a\" 1}", "expected ':' after a key on line 1"},
        {"{1:2}", "expected a string key on line 1"},
        {"[1 2]", "expected ',' or a closing bracket on line 1"},
        {"[1}", "mismatched bracket on line 1"},
        {"01", "leading zero in a number on line 1"},
        {"1.", "malformed number on line 1"},
        {"-", "malformed number on line 1"},
        {"+1", "unexpected character on line 1"},
        {"1e400", "number out of the range of a real on line 1"},
        {"18446744073709551616", "integer out of range on line 1"},
        {"NaN", "unexpected character on line 1"},
        {"[1] 2", "text after the value on line 1"},
        {"// c\n1", "unexpected character on line 1"},
        {"'a'", "unexpected character on line 1"},
        {"\"abc", "unterminated string on line 1"},
        {"\"a\nb\"", "control character in a string on line 1"},
        {"\"a\\x\"", "unknown escape in a string on line 1"},
        {"\"\\u12g4\"", "malformed \\u escape on line 1"},
        {"\"\\ud800\"", "unpaired surrogate in a \\u escape on line 1"},
        {"\"\\udc00\\ud800\"", "unpaired surrogate in a \\u escape on line 1"},
        {"\"\xC3\x28\"", "invalid UTF-8 in a string on line 1"},
        {"\"\\n\xED\xA0\x80\"", "invalid UTF-8 in a string on line 1"},
        {std::string(513, '[') + std::string(513, ']'), "nesting deeper than 512 levels on line 1"},
    };
    for (const auto &c : cases) {
        JSONResult read = ReadJSON(c.json);
        EXPECT_FALSE(read.value) << c.json;
        EXPECT_EQ(read.error, c.error) << c.json;
        // The reason varies only in the text; every refused document shares this one code.
        EXPECT_EQ(read.code, kCFPropertyListReadCorruptError);
    }
    // The other side of the limit: 512 nested arrays are accepted, while the 513 in the last case
    // above are not.
    EXPECT_TRUE(ReadJSON(std::string(512, '[') + std::string(512, ']')).value);
}

TEST(PlistJSON, RefusesWhatJSONCannotCarry) {
    // A key that is not a string and nesting that is too deep share one message, so both cases
    // expect the same text. kCFNull is retained before it goes into a Ref, because the owner
    // releases what it holds.
    const struct {
        Ref plist;
        const char *error;
    } cases[] = {
        {Dict({{Str("when"), Date(0)}}), "a date cannot be written as JSON"},
        {Array({Bytes("x")}), "data cannot be written as JSON"},
        {Real(std::numeric_limits<double>::quiet_NaN()),
         "a real that is not finite (nan, infinity) cannot be written as JSON"},
        {Array({Real(-INFINITY)}), "a real that is not finite (nan, infinity) cannot be written as JSON"},
        {Units({0x41, 0xD800}), "a string with an unpaired surrogate cannot be written as JSON"},
        {Dict({{Int(1), Str("x")}}),
         "a dictionary key that is not a string, or nesting deeper than 512 levels, cannot be written as "
         "JSON"},
        {Nest(513, Int(1)),
         "a dictionary key that is not a string, or nesting deeper than 512 levels, cannot be written as "
         "JSON"},
        {Ref(CFRetain(kCFNull)), "an object that is no property list cannot be written as JSON"},
    };
    for (const auto &c : cases) {
        JSONResult written = WriteJSON(c.plist.get());
        EXPECT_FALSE(written.value) << c.error;
        EXPECT_EQ(written.error, c.error);
        EXPECT_EQ(written.code, kCFPropertyListWriteStreamError);
    }
}

TEST(PlistJSON, FollowsTheMutabilityOptions) {
    for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainers,
                                 kCFPropertyListMutableContainersAndLeaves}) {
        JSONResult read = ReadJSON("{\"a\":[\"x\",{\"b\":\"y\"}],\"c\":\"\\u00e9\"}", option);
        ASSERT_TRUE(read.value);
        EXPECT_EQ(MutabilityMismatch(read.value.get(), option), "") << option;
    }
}

}  // namespace
