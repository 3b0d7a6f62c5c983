// The binary property-list codec behind CFPropertyListCreateWithData and CFPropertyListCreateData:
// round trips of every type at its edges, shared references, format detection, and hand-made hostile
// documents that must each give one line of reason.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "plist_test_support.h"

using namespace plist_test;

namespace {

// Drives the property-list reader and writer in memory and checks the trees, bytes, error texts
// and error codes they give. Encode turns a tree into bytes and Decode turns bytes into a Decoded,
// which carries the tree with the format and error reported; without an error, its text stays
// "(null)" and its code 0. Same then compares trees more strictly than CFEqual. For documents that
// the writer would not produce, Handmade lays out objects, offset table and trailer from strings
// built with Raw, and a test can falsify single fields. Malformed documents are read under both
// immutable and fully mutable options, because the outcome must not depend on the option.
struct Decoded {
    Ref plist;
    // Zero is not one of the CFPropertyListFormat constants, so a format that the reader did not
    // set stands out.
    CFPropertyListFormat format = static_cast<CFPropertyListFormat>(0);
    std::string error = "(null)";
    CFIndex code = 0;
};

// Takes a std::string with its explicit size, since binary documents contain zero bytes. The data
// object goes out of scope on return, so tests use the tree after it.
Decoded Decode(const std::string &bytes, CFOptionFlags option = kCFPropertyListImmutable) {
    Ref data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(bytes.data()),
                          static_cast<CFIndex>(bytes.size())));
    Decoded decoded;
    CFErrorRef error = nullptr;
    decoded.plist = Ref(CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get()),
                                                     option, &decoded.format, &error));
    // The error belongs to the caller, so its text and code are copied out before it is released.
    if (error != nullptr) {
        kestrin::CFOwner<CFStringRef> description(CFErrorCopyDescription(error));
        decoded.error = Utf8(description.get());
        decoded.code = CFErrorGetCode(error);
        CFRelease(error);
    }
    return decoded;
}

// Gives the document's bytes, or "(null)" when the writer returns no data. The reason is written
// just when there is an error, so a caller's string keeps its earlier content on success.
std::string Encode(CFPropertyListRef plist, CFPropertyListFormat format = kCFPropertyListBinaryFormat_v1_0,
                   std::string *reason = nullptr) {
    CFErrorRef error = nullptr;
    kestrin::CFOwner<CFDataRef> data(CFPropertyListCreateData(kCFAllocatorDefault, plist, format, 0, &error));
    if (error != nullptr) {
        kestrin::CFOwner<CFStringRef> description(CFErrorCopyDescription(error));
        if (reason != nullptr) *reason = Utf8(description.get());
        CFRelease(error);
    }
    if (!data) return "(null)";
    // The length is passed explicitly because a binary document holds zero bytes, which would end
    // a C string early.
    return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data.get())),
                       static_cast<size_t>(CFDataGetLength(data.get())));
}

// Deep equality that also tells integers from reals and compares reals bit for bit.
bool Same(CFTypeRef a, CFTypeRef b) {
    // Settles type mismatches first, so the casts below see two objects of one type.
    if (CFGetTypeID(a) != CFGetTypeID(b)) return false;
    if (CFGetTypeID(a) == CFArrayGetTypeID()) {
        auto x = static_cast<CFArrayRef>(a), y = static_cast<CFArrayRef>(b);
        if (CFArrayGetCount(x) != CFArrayGetCount(y)) return false;
        for (CFIndex i = 0; i < CFArrayGetCount(x); ++i) {
            if (!Same(CFArrayGetValueAtIndex(x, i), CFArrayGetValueAtIndex(y, i))) return false;
        }
        return true;
    }
    if (CFGetTypeID(a) == CFDictionaryGetTypeID()) {
        auto x = static_cast<CFDictionaryRef>(a), y = static_cast<CFDictionaryRef>(b);
        // The second vector takes its size from the first, so the order of the two declarations
        // matters.
        std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(x))), values(keys.size());
        // With equal counts, finding each key of x in y is enough to show that the key sets match;
        // without this check extra entries in y would go unnoticed.
        if (CFDictionaryGetCount(y) != CFDictionaryGetCount(x)) return false;
        CFDictionaryGetKeysAndValues(x, keys.data(), values.data());
        for (size_t i = 0; i < keys.size(); ++i) {
            const void *other = CFDictionaryGetValue(y, keys[i]);
            if (other == nullptr || !Same(values[i], other)) return false;
        }
        return true;
    }
    // Leaves are left to SameBits. CFEqual would not do, since it takes integer 3 for double 3.0
    // and -0.0 for 0.0, and a round trip has to keep those apart.
    return SameBits(a, b);
}

// For values above INT64_MAX, which a signed integer cannot hold.
Ref UInt(uint64_t value) { return Ref(cf::CreateNumberUInt64(value)); }

// A binary document made by hand: objects in order, then the offset table and the trailer, each field
// of which a case may override.
struct Handmade {
    // Each string is one complete object, marker byte included. Its index in this vector is the
    // number by which arrays, dictionaries and the trailer refer to it.
    std::vector<std::string> objects;
    unsigned offsetSize = 1;
    unsigned referenceSize = 1;
    // Left empty, the trailer gets the true number of objects; a value here makes the trailer lie
    // while the objects stay as they are.
    std::optional<uint64_t> objectCount;
    uint64_t topObject = 0;
    std::optional<uint64_t> tableOffset;
    std::optional<uint64_t> badOffset;  // written as the offset of object 0
    std::string magic = "bplist00";

    // Writes the document front to back and notes where each object starts. Overrides change just
    // what is written about the layout, so a case with one override differs from a well-formed
    // document in that one respect.
    std::string build() const {
        std::string out = magic;
        std::vector<uint64_t> offsets;
        for (const std::string &object : objects) {
            // Noted before the object is appended, so it is the position of the marker byte. With
            // the 8-byte magic, the first object starts at 8.
            offsets.push_back(out.size());
            out += object;
        }
        // Replaces the first entry after the true offsets are known, so a document that uses it
        // needs at least one object.
        if (badOffset) offsets[0] = *badOffset;
        uint64_t table = out.size();
        // A size outside 1 to 8 cannot be used for writing, so the table falls back to 1-byte
        // entries while the trailer still states the bad size. Offsets must fit the chosen width,
        // because BigEndian drops higher bytes: with 1-byte entries, objects have to start below
        // 256.
        for (uint64_t offset : offsets)
            out += BigEndian(offset, offsetSize == 0 || offsetSize > 8 ? 1 : offsetSize);
        // The trailer is 32 bytes: these 6 unused ones, two size bytes and three 8-byte numbers.
        // Readers find it by counting back from the end, so nothing may follow it.
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(referenceSize);
        out += BigEndian(objectCount.value_or(objects.size()), 8);
        out += BigEndian(topObject, 8);
        out += BigEndian(tableOffset.value_or(table), 8);
        return out;
    }
    // Fills the string from its last byte backwards with the low byte of what remains. For 513 in
    // two bytes, it stores 1 at the end, shifts to 2 and stores that in front, giving 02 01.
    static std::string BigEndian(uint64_t value, unsigned n) {
        std::string out(n, '\0');
        for (unsigned i = n; i > 0; --i, value >>= 8) out[i - 1] = static_cast<char>(value & 0xFF);
        return out;
    }
};

// Takes ints so that bytes such as 0xA2, which do not fit a signed char, can stand in a braced
// list without a narrowing error. Zero bytes are kept as well.
std::string Raw(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}

TEST(PlistBinary, RoundTripsEveryTypeAtItsEdges) {
    // The integers sit on both sides of the 1, 2, 4 and 8-byte limits. The 20 characters and 300
    // bytes are too many for the marker's 4-bit count and need a separate count object, one and
    // two bytes wide. The outer dictionary uses up a nesting level, so the deep value gets fewer
    // than 512.
    Ref plist = Dict({
        {Str("ints"),
         Array({Int(0), Int(-1), Int(255), Int(256), Int(65535), Int(65536), Int(4294967295), Int(4294967296),
                Int(INT64_MAX), Int(INT64_MIN), UInt(uint64_t{1} << 63), UInt(UINT64_MAX)})},
        {Str("reals"), Array({Real(2), Real(-0.0), Real(0.1), Real(5e-324), Real(INFINITY),
                              Real(std::numeric_limits<double>::quiet_NaN())})},
        {Str("dates"), Array({Date(0), Date(-1e10), Date(1234.5)})},
        {Str("data"), Array({Bytes(""), Bytes("abc"), Bytes(std::string(300, '\xFF'))})},
        {Str("strings"), Array({Str(""), Str("ascii"), Str("é"), Str("中文🙂"), Units({0, 0x41}),
                                Str(std::string(20, 'x'))})},
        {Str("bools"), Array({Ref(CFRetain(kCFBooleanTrue)), Ref(CFRetain(kCFBooleanFalse))})},
        {Str("empty"), Array({Array({}), Dict({})})},
        {Str("ключ"), Nest(512 - 2, Int(7))},
    });
    std::string bytes = Encode(plist.get());
    ASSERT_EQ(bytes.compare(0, 8, "bplist00"), 0);
    Decoded back = Decode(bytes);
    // Stops here on failure, since the checks below need a tree.
    ASSERT_TRUE(back.plist) << back.error;
    EXPECT_EQ(back.format, kCFPropertyListBinaryFormat_v1_0);
    // Same rather than CFEqual, so that a lost sign on -0.0 or a real read back as an integer is
    // noticed.
    EXPECT_TRUE(Same(plist.get(), back.plist.get()));
    // Equal objects give equal documents.
    EXPECT_EQ(Encode(back.plist.get()), bytes);
}

TEST(PlistBinary, SharesEqualLeavesAndLargeCounts) {
    std::vector<CFTypeRef> items;
    // The items vector holds bare pointers, so these owners keep the dictionaries alive until the
    // array has retained them.
    std::vector<Ref> owners;
    for (int i = 0; i < 1000; ++i) {
        // Although built anew on each pass, the leaves take just six values: two keys, "same", and
        // the integers 0, 1 and 2.
        owners.push_back(Dict({{Str("name"), Str("same")}, {Str("index"), Int(i % 3)}}));
        items.push_back(owners.back().get());
    }
    Ref array(CFArrayCreate(kCFAllocatorDefault, items.data(), 1000, &kCFTypeArrayCallBacks));
    // A dictionary costs 9 bytes, its 2-byte offset and a 2-byte reference from the array: 13,
    // under the 14 allowed. Unshared leaves would add 18 bytes per dictionary (5 for "name", 6 for
    // "index", 5 for "same", 2 for the integer) before their offsets, and break the bound.
    std::string bytes = Encode(array.get());
    // 1000 dictionaries of 2 entries (9 bytes with 2-byte references, 2-byte offsets) and 6 shared leaves.
    EXPECT_LT(bytes.size(), 1000u * 14 + 200);
    Decoded back = Decode(bytes);
    ASSERT_TRUE(back.plist) << back.error;
    EXPECT_TRUE(CFEqual(array.get(), back.plist.get()));
}

TEST(PlistBinary, ReadsSharedReferencesOncePerOption) {
    // [ {k: "v"}, {k: "v"} ] with both entries one object.
    Handmade doc;
    // Object 0 is an array that names object 1 twice; object 1 is a dictionary with key 2 and
    // value 3. The letter after \x51 must not be a hex digit: in "\x51a" the escape would swallow
    // the a.
    doc.objects = {Raw({0xA2, 1, 1}), Raw({0xD1, 2, 3}), "\x51k", "\x51v"};
    Decoded immutable = Decode(doc.build());
    ASSERT_TRUE(immutable.plist) << immutable.error;
    auto array = static_cast<CFArrayRef>(immutable.plist.get());
    // An immutable tree may use one object in both places, as nobody can change it.
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), CFArrayGetValueAtIndex(array, 1));
    Decoded mutableTree = Decode(doc.build(), kCFPropertyListMutableContainersAndLeaves);
    ASSERT_TRUE(mutableTree.plist) << mutableTree.error;
    array = static_cast<CFArrayRef>(mutableTree.plist.get());
    // With mutable containers, a shared dictionary would let a change through one entry show up in
    // the other, so the two must be separate objects with equal content.
    EXPECT_NE(CFArrayGetValueAtIndex(array, 0), CFArrayGetValueAtIndex(array, 1));
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(array, 0), CFArrayGetValueAtIndex(array, 1)));
    EXPECT_EQ(MutabilityMismatch(mutableTree.plist.get(), kCFPropertyListMutableContainersAndLeaves), "");
    EXPECT_EQ(MutabilityMismatch(immutable.plist.get(), kCFPropertyListImmutable), "");
}

TEST(PlistBinary, BoundsTheExpansionOfSharedContainers) {
    // Sixty levels of [x, x]: a tree of 2^61 objects in a few hundred bytes.
    Handmade doc;
    // Object i names object i+1 twice, so each level doubles the number of objects once expanded.
    // The last object starts at 8 + 60 * 3 = 188, still within a 1-byte offset.
    for (int i = 0; i < 60; ++i) doc.objects.push_back(Raw({0xA2, i + 1, i + 1}));
    doc.objects.push_back(Raw({0x10, 7}));
    // The limit holds for immutable trees too, even though those could share the repeated arrays.
    for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainers}) {
        Decoded expanded = Decode(doc.build(), option);
        EXPECT_FALSE(expanded.plist);
        EXPECT_EQ(expanded.error, "too large once its shared objects are expanded");
    }
    // Twelve levels stand for 8191 objects: fine, and each reference gets its own mutable container.
    doc.objects.resize(12);
    // After the resize, object 11 still refers to 12, so the new integer has to land at index 12.
    // The expanded tree then has 2^13 - 1 = 8191 objects.
    doc.objects.push_back(Raw({0x10, 7}));
    Decoded shared = Decode(doc.build(), kCFPropertyListMutableContainers);
    ASSERT_TRUE(shared.plist) << shared.error;
}

// The reader is not told the format: it has to recognise it from the bytes and report it. Text
// that lacks the binary magic goes to the XML reader, whose errors name a line, and the OpenStep
// format is refused on writing.
TEST(PlistBinary, DetectsTheFormat) {
    Ref plist = Dict({{Str("a"), Int(1)}});
    Decoded xml = Decode(Write(plist.get()));
    ASSERT_TRUE(xml.plist);
    EXPECT_EQ(xml.format, kCFPropertyListXMLFormat_v1_0);
    EXPECT_EQ(Encode(plist.get(), kCFPropertyListXMLFormat_v1_0), Write(plist.get()));
    Decoded bad = Decode("<plist><integer>x</integer></plist>");
    EXPECT_FALSE(bad.plist);
    EXPECT_EQ(bad.error, "malformed integer on line 1");
    EXPECT_EQ(bad.code, kCFPropertyListReadCorruptError);
    std::string reason;
    EXPECT_EQ(Encode(plist.get(), kCFPropertyListOpenStepFormat, &reason), "(null)");
    EXPECT_EQ(reason, "property lists are written as XML or binary only");
}

TEST(PlistBinary, RefusesWhatItCannotWrite) {
    // The surrogates are both present but in reverse order, so neither forms a pair. The last two
    // rows share one message, which names both possible causes; 513 levels is one more than
    // allowed.
    const struct {
        Ref plist;
        const char *reason;
    } cases[] = {
        {Array({Ref(CFRetain(kCFNull))}), "an object that is no property list cannot be written"},
        {Units({0xDC00, 0xD800}), "a string with an unpaired surrogate cannot be written"},
        {Dict({{Int(1), Int(2)}}),
         "a dictionary key that is not a string, or nesting deeper than 512 levels, cannot be written"},
        {Nest(513, Int(1)),
         "a dictionary key that is not a string, or nesting deeper than 512 levels, cannot be written"},
    };
    for (const auto &c : cases) {
        std::string reason;
        EXPECT_EQ(Encode(c.plist.get(), kCFPropertyListBinaryFormat_v1_0, &reason), "(null)");
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(PlistBinary, RefusesHostileDocumentsWithOneLine) {
    // Starts from a small valid document, an array holding the string "x" and the integer 5, and
    // lets the case change one thing in it before the bytes are made.
    auto with = [](auto change) {
        Handmade doc;
        doc.objects = {Raw({0xA2, 1, 2}), "\x51x", Raw({0x10, 5})};
        change(doc);
        return doc.build();
    };
    std::string valid = with([](Handmade &) {});
    // If the starting document were refused, the cases below could fail for a reason other than
    // the one they introduce.
    ASSERT_TRUE(Decode(valid).plist);
    std::string deep;
    {
        Handmade doc;
        // 513 arrays of one element, each naming the next, end at the integer with index 513.
        // Indexes and offsets go past 255, hence the 2-byte sizes set below.
        for (int i = 0; i < 513; ++i) doc.objects.push_back(Raw({0xA1}) + Handmade::BigEndian(i + 1, 2));
        doc.objects.push_back(Raw({0x10, 1}));
        doc.referenceSize = 2;
        doc.offsetSize = 2;
        deep = doc.build();
    }
    // A chain of 256 arrays made right under the top, then a chain of `length` arrays that holds it
    // again: 1 + length + 256 levels, though no path through the objects is that long by itself.
    auto sharedChain = [](int length) {
        Handmade doc;
        doc.referenceSize = 2;
        doc.offsetSize = 2;
        // The top array names object 1, the start of the first chain, before object 257, the start
        // of the second. A reader taking them in order has finished the first chain by the time it
        // meets it again deeper down.
        doc.objects.push_back(Raw({0xA2}) + Handmade::BigEndian(1, 2) + Handmade::BigEndian(257, 2));
        for (int i = 1; i < 256; ++i) doc.objects.push_back(Raw({0xA1}) + Handmade::BigEndian(i + 1, 2));
        doc.objects.push_back(Raw({0xA0}));
        for (int i = 0; i < length; ++i) {
            // The last array of the second chain leads back to object 1. With length 255 the depth
            // is 1 + 255 + 256 = 512 and is accepted; with 256 it is 513 and must be refused, so a
            // reused object has to count with its full height.
            const int next = i + 1 < length ? 257 + i + 1 : 1;
            doc.objects.push_back(Raw({0xA1}) + Handmade::BigEndian(next, 2));
        }
        return doc.build();
    };
    for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainersAndLeaves})
        EXPECT_TRUE(Decode(sharedChain(255), option).plist) << "512 levels";
    const struct {
        std::string bytes;
        const char *error;
        // Most rows expect the general corruption code; the unsupported version has a code of its
        // own.
        CFIndex code = kCFPropertyListReadCorruptError;
    } cases[] = {
        {"bplist00", "too short for a binary property list"},
        // A truncated trailer is read from the wrong place and fails its first check.
        {valid.substr(0, valid.size() - 1), "offset-table entries of 0 bytes (1 to 8 allowed)"},
        {valid.substr(0, valid.size() - 20), "too short for a binary property list"},
        {with([](Handmade &d) { d.magic = "bplist01"; }), "unsupported binary property list version",
         kCFPropertyListReadUnknownVersionError},
        {with([](Handmade &d) { d.badOffset = 200; }), "object 0: offset outside the object area"},
        {with([](Handmade &d) { d.badOffset = 3; }), "object 0: offset outside the object area"},
        {with([](Handmade &d) { d.offsetSize = 0; }), "offset-table entries of 0 bytes (1 to 8 allowed)"},
        {with([](Handmade &d) { d.offsetSize = 9; }), "offset-table entries of 9 bytes (1 to 8 allowed)"},
        {with([](Handmade &d) { d.referenceSize = 0; }), "object references of 0 bytes (1 to 8 allowed)"},
        {with([](Handmade &d) { d.objectCount = 0; }), "no objects"},
        {with([](Handmade &d) { d.objectCount = uint64_t{1} << 62; }),
         "object count 4611686018427387904 beyond the size of the offset table"},
        {with([](Handmade &d) { d.topObject = 3; }), "top object beyond the object count"},
        {with([](Handmade &d) { d.tableOffset = UINT64_MAX; }), "offset table outside the document"},
        {with([](Handmade &d) {
             d.objects[0] = Raw({0xA2, 1, 9});
         }),
         "reference to object 9 of 3"},
        {with([](Handmade &d) {
             d.objects[0] = Raw({0xA2, 1, 0});
         }),
         "object 0: reference cycle (an object inside itself)"},
        {with([](Handmade &d) {
             // A cycle through two objects, 0 to 1 and back to 0, where the row above has an array
             // that names itself directly.
             d.objects[0] = Raw({0xA1, 1});
             d.objects[1] = Raw({0xA1, 0});
         }),
         "object 0: reference cycle (an object inside itself)"},
        {with([](Handmade &d) {
             // A low half-byte of F means that the count follows as an integer object, and 0x13
             // announces one of 8 bytes. The count of 2^60 is far beyond what the document can
             // hold.
             d.objects[0] = Raw({0xAF, 0x13}) + Handmade::BigEndian(uint64_t{1} << 60, 8);
         }),
         "object 0: count 1152921504606846976 beyond the object area"},
        {with([](Handmade &d) {
             // This count would be -1 as a signed number, and adding to it would wrap around to
             // something small. The message must show it as the unsigned value.
             d.objects[0] = Raw({0xAF, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
         }),
         "object 0: count 18446744073709551615 beyond the object area"},
        {with([](Handmade &d) {
             // 0x23 is the marker of a real, where the count needs an integer.
             d.objects[0] = Raw({0xAF, 0x23});
         }),
         "object 0: malformed count"},
        {with([](Handmade &d) {
             // An ASCII string that claims 255 characters but has one. The count byte 0xFF has to
             // be read as unsigned.
             d.objects[2] = Raw({0x5F, 0x10, 0xFF}) + "x";
         }),
         "object 2: count 255 beyond the object area"},
        {with([](Handmade &d) { d.objects[2] = Raw({0x00}); }), "object 2: unsupported object type 0x00"},
        {with([](Handmade &d) {
             d.objects[2] = Raw({0x80, 1});
         }),
         "object 2: unsupported object type 0x80"},
        {with([](Handmade &d) {
             // Announces an 8-byte integer with one byte left before the offset table, so reading
             // on would take table bytes as part of the value.
             d.objects[2] = Raw({0x13, 1});
         }),
         "object 2: runs past the object area"},
        {with([](Handmade &d) {
             // A 16-byte integer whose upper half is 1, that is 2^64, one more than the largest
             // unsigned value that a number can hold.
             d.objects[2] = Raw({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
         }),
         "object 2: integer beyond 64 bits"},
        {with([](Handmade &d) {
             d.objects[2] = Raw({0x51, 0x80});
         }),
         "object 2: non-ASCII byte in an ASCII string"},
        {with([](Handmade &d) {
             // A single UTF-16 unit, 0xD800, which opens a surrogate pair that has no second half.
             d.objects[2] = Raw({0x61, 0xD8, 0x00});
         }),
         "object 2: unpaired surrogate in a UTF-16 string"},
        {with([](Handmade &d) {
             // The key reference leads to the integer, and the error names that object 2, not the
             // dictionary 0 that uses it.
             d.objects[0] = Raw({0xD1, 2, 1});
         }),
         "object 2: dictionary key that is not a string"},
        {deep, "nesting deeper than 512 levels"},
        {sharedChain(256), "nesting deeper than 512 levels"},
    };
    for (const auto &c : cases) {
        // Both options must refuse with the same text and code.
        for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainersAndLeaves}) {
            Decoded decoded = Decode(c.bytes, option);
            EXPECT_FALSE(decoded.plist) << c.error;
            EXPECT_EQ(decoded.error, c.error);
            EXPECT_EQ(decoded.code, c.code) << c.error;
        }
    }
}

TEST(PlistBinary, ReadsWhatOtherWritersProduce) {
    // 16-byte integers of either sign within 64 bits, 4-byte reals, counts in 2-byte integers,
    // references and offsets wider than needed, the last of two equal keys winning.
    Handmade doc;
    // The objects end at byte 78, so 1-byte offsets and references would do; wider ones are legal
    // and must be read at the stated size.
    doc.offsetSize = 8;
    doc.referenceSize = 2;
    // The first 16-byte integer has a zero upper half and gives UINT64_MAX; the second is -2 in
    // two's complement. 0x3FC00000 is 1.5 as a 4-byte real. The dictionary lists its keys before
    // its values, 6 and 6, then 7 and 8, so "k" is first true and then false, and false must win.
    doc.objects = {
        Raw({0xA5, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}),
        Raw({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        Raw({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0xFE}),
        Raw({0x22, 0x3F, 0xC0, 0, 0}),
        Raw({0x4F, 0x11, 0, 3}) + "abc",
        Raw({0xD2, 0, 6, 0, 6, 0, 7, 0, 8}),
        "\x51k",
        Raw({0x09}),
        Raw({0x08}),
    };
    Decoded decoded = Decode(doc.build());
    ASSERT_TRUE(decoded.plist) << decoded.error;
    Ref expected = Array({UInt(UINT64_MAX), Int(-2), Real(1.5), Bytes("abc"),
                          Dict({{Str("k"), Ref(CFRetain(kCFBooleanFalse))}})});
    // Same also checks that the integers stay integers and that 1.5 is read as a real.
    EXPECT_TRUE(Same(decoded.plist.get(), expected.get()));
}

}  // namespace
