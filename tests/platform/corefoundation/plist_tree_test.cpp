// CFPropertyListIsValid and CFPropertyListCreateDeepCopy.
#include <gtest/gtest.h>

#include "plist_test_support.h"
#include "runtime.h"

using namespace plist_test;

namespace {

// Checks two calls that must agree on what counts as a property list: the validity test, asked
// once per format, and the deep copy, asked for each mutability option. Both are given good trees,
// trees with a foreign object or a non-string key, trees at and just past the limit of 512 levels,
// and an array that contains itself. Accepted copies are then compared with their source for
// equality, written text, mutability and independence.
Ref True() { return Ref(CFRetain(kCFBooleanTrue)); }

TEST(PlistTree, IsValidChecksTypesPerFormat) {
    struct Case {
        const char *what;
        Ref plist;
        bool xml;  // also binary
        bool openStep;
    } cases[] = {
        {"string", Str("s"), true, true},
        {"data", Bytes("d"), true, true},
        {"number", Int(1), true, false},
        {"boolean", True(), true, false},
        {"date", Date(0), true, false},
        {"containers of strings", Dict({{Str("k"), Array({Str("a"), Bytes("")})}}), true, true},
        {"number inside", Array({Str("a"), Int(1)}), true, false},
        {"string that cannot be written", Units({0}), true, true},
        {"null object", Ref(kCFNull), false, false},
        {"null object inside", Dict({{Str("k"), Array({Ref(kCFNull)})}}), false, false},
        {"number key", Dict({{Int(1), Str("v")}}), false, false},
        {"512 levels", Nest(511, Array({})), true, true},
        {"513 levels", Nest(512, Array({})), false, false},
    };
    // One flag covers XML and binary, since both take the same types; OpenStep takes only strings,
    // data and containers of them. Validity looks at types and depth, not at text: a string
    // holding U+0000 passes here although the XML writer refuses it.
    for (const Case &c : cases) {
        EXPECT_EQ(CFPropertyListIsValid(c.plist.get(), kCFPropertyListXMLFormat_v1_0), c.xml) << c.what;
        EXPECT_EQ(CFPropertyListIsValid(c.plist.get(), kCFPropertyListBinaryFormat_v1_0), c.xml) << c.what;
        EXPECT_EQ(CFPropertyListIsValid(c.plist.get(), kCFPropertyListOpenStepFormat), c.openStep) << c.what;
    }
    EXPECT_FALSE(CFPropertyListIsValid(nullptr, kCFPropertyListXMLFormat_v1_0));
    // 7 is none of the three formats used above, so even a plain string is refused.
    EXPECT_FALSE(CFPropertyListIsValid(CFSTR("s"), static_cast<CFPropertyListFormat>(7)));

    Ref cycle(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    auto array = static_cast<CFMutableArrayRef>(const_cast<void *>(cycle.get()));
    CFArrayAppendValue(array, array);
    // A list that contains itself has no finite depth, so both calls have to come back with a
    // refusal instead of descending for ever.
    EXPECT_FALSE(CFPropertyListIsValid(array, kCFPropertyListXMLFormat_v1_0));
    EXPECT_FALSE(CFPropertyListCreateDeepCopy(kCFAllocatorDefault, array, kCFPropertyListImmutable));
    // The array retains itself through its callbacks. Unless it is emptied first, its count stays
    // above zero after `cycle` lets go, and it leaks.
    CFArrayRemoveAllValues(array);
}

TEST(PlistTree, DeepCopyIsEqualAndIndependent) {
    Ref mutableString(CFStringCreateMutable(kCFAllocatorDefault, 0));
    CFStringAppend(static_cast<CFMutableStringRef>(const_cast<void *>(mutableString.get())), CFSTR("before"));
    Ref source = Dict({
        {Str("list"), Array({Retained(mutableString.get()), Int(7), Real(-0.0), Date(12), Bytes("xyz"),
                             True(), Array({})})},
        {Str("nested"), Dict({{Str("k"), Dict({})}})},
    });
    for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainers,
                                 kCFPropertyListMutableContainersAndLeaves}) {
        SCOPED_TRACE(option);
        Ref copy(CFPropertyListCreateDeepCopy(kCFAllocatorDefault, source.get(), option));
        ASSERT_TRUE(copy);
        EXPECT_TRUE(CFEqual(copy.get(), source.get()));
        // Comparing the written text catches a lost sign: -0.0 is written as `-0`, 0.0 is not.
        EXPECT_EQ(Write(copy.get()), Write(source.get()));

        auto root = static_cast<CFDictionaryRef>(copy.get());
        auto list = static_cast<CFArrayRef>(CFDictionaryGetValue(root, CFSTR("list")));
        auto string = CFArrayGetValueAtIndex(list, 0);
        // The helper returns a text that is empty when nothing mismatches, so a failure prints
        // what it found.
        EXPECT_EQ(MutabilityMismatch(root, option), "");
        // A new tree: the source's mutable string is not shared.
        EXPECT_NE(string, mutableString.get());
        EXPECT_NE(list, CFDictionaryGetValue(static_cast<CFDictionaryRef>(source.get()), CFSTR("list")));
    }
    Ref copy(CFPropertyListCreateDeepCopy(kCFAllocatorDefault, source.get(), kCFPropertyListImmutable));
    // The copy was taken before this append. The source now reads "before after", while the copy
    // must still read "before".
    CFStringAppend(static_cast<CFMutableStringRef>(const_cast<void *>(mutableString.get())), CFSTR(" after"));
    auto list = static_cast<CFArrayRef>(
        CFDictionaryGetValue(static_cast<CFDictionaryRef>(copy.get()), CFSTR("list")));
    EXPECT_EQ(Utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, 0))), "before");
}

TEST(PlistTree, DeepCopyRefusesWhatIsNoPropertyList) {
    Ref cases[] = {
        Ref(kCFNull),
        Array({Int(1), Ref(kCFNull)}),
        Dict({{Int(1), Str("v")}}),
        Nest(512, Array({})),
    };
    for (const Ref &plist : cases) {
        EXPECT_FALSE(
            CFPropertyListCreateDeepCopy(kCFAllocatorDefault, plist.get(), kCFPropertyListImmutable));
    }
    EXPECT_FALSE(CFPropertyListCreateDeepCopy(kCFAllocatorDefault, nullptr, kCFPropertyListImmutable));
    // 511 wrappers around an empty array make exactly 512 levels; the 512 wrappers in the table
    // above make 513.
    Ref deepest = Nest(511, Array({}));
    Ref copy(
        CFPropertyListCreateDeepCopy(kCFAllocatorDefault, deepest.get(), kCFPropertyListMutableContainers));
    // A refused copy would be null, which CFEqual reports as unequal, so this line also catches a
    // refusal.
    EXPECT_TRUE(CFEqual(copy.get(), deepest.get()));
}

}  // namespace
