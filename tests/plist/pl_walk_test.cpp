// The two walks: which nodes they reach, in which order, and how they skip when memory runs out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failing_allocator.h"
#include "plist/pl_utilities.h"
#include "plist_test_support.h"

namespace {

using kestrin::CFOwner;

// A node as the walks' callers see it: a string's text, a number's value, else its kind.
std::string Describe(CFTypeRef node) {
    const CFTypeID type = CFGetTypeID(node);
    if (type == CFStringGetTypeID()) {
        char buffer[64];
        (void)CFStringGetCString(static_cast<CFStringRef>(node), buffer, sizeof buffer,
                                 kCFStringEncodingUTF8);
        return buffer;
    }
    if (type == CFNumberGetTypeID()) {
        long value = 0;
        (void)CFNumberGetValue(static_cast<CFNumberRef>(node), kCFNumberLongType, &value);
        return std::to_string(value);
    }
    if (type == CFDictionaryGetTypeID()) return "dict";
    if (type == CFArrayGetTypeID()) return "array";
    return "other";
}

// The records are the test's own work: they neither fail nor count under the failing allocator.
void Record(CFTypeRef node, void *context) {
    kestrin_test::AllocatorPaused paused;
    static_cast<std::vector<std::string> *>(context)->push_back(Describe(node));
}

void RecordChild(CFTypeRef key, CFTypeRef value, void *context) {
    kestrin_test::AllocatorPaused paused;
    static_cast<std::vector<std::string> *>(context)->push_back(Describe(key) + "=" + Describe(value));
}

std::vector<std::string> Visited(CFTypeRef root) {
    std::vector<std::string> seen;
    {
        kestrin_test::AllocatorPaused paused;
        seen.reserve(64);
    }
    PLVisitTree(root, Record, &seen);
    return seen;
}

std::vector<std::string> Children(CFTypeRef container) {
    std::vector<std::string> seen;
    {
        kestrin_test::AllocatorPaused paused;
        seen.reserve(64);
    }
    PLForEachChild(container, RecordChild, &seen);
    return seen;
}

using Strings = std::vector<std::string>;

TEST(PLWalkTest, TheTreeWalkVisitsEachValueBeforeItsChildrenAndNoKey) {
    struct Case {
        const char *xml;
        Strings expected;
    } const cases[] = {
        {"<dict><key>k</key><array><string>x</string><string>y</string></array></dict>",
         {"dict", "array", "x", "y"}},
        {"<string>alone</string>", {"alone"}},
        {"<array/>", {"array"}},
        // Depth first: the whole of the first child before the second.
        {"<array><array><string>a</string><array><string>b</string></array></array><string>c</string></"
         "array>",
         {"array", "array", "a", "array", "b", "c"}},
        {"<dict><key>k1</key><string>v1</string><key>k2</key><dict><key>k3</key><string>v3</string></dict></"
         "dict>",
         {"dict", "v1", "dict", "v3"}},
    };
    for (const Case &test : cases)
        EXPECT_EQ(test.expected, Visited(pltest::Parse(test.xml).get())) << test.xml;
}

// Dictionary values come in enumeration order, which for these dictionaries is insertion order.
TEST(PLWalkTest, DictionaryValuesComeInEnumerationOrder) {
    CFOwner dictionary = pltest::MutableRoot("<dict/>");
    for (const char *key : {"z", "a", "m"})
        CFDictionarySetValue(dictionary.get(), pltest::Str(key).get(), pltest::Str(key).get());
    EXPECT_EQ((Strings{"dict", "z", "a", "m"}), Visited(dictionary.get()));
    EXPECT_EQ((Strings{"z=z", "a=a", "m=m"}), Children(dictionary.get()));
}

TEST(PLWalkTest, TheTreeWalkDoesNotRecurseOnDepth) {
    // Far deeper than a walk on the call stack survives (and than the XML reader accepts).
    constexpr int kDepth = 200000;
    // Every level is held here too, and released from the outermost in, since a release of the chain
    // from its top would recurse through the stand-in's finalizers.
    std::vector<CFArrayRef> levels{CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &kCFTypeArrayCallBacks)};
    for (int i = 0; i < kDepth; ++i) {
        const void *inner = levels.back();
        levels.push_back(CFArrayCreate(kCFAllocatorDefault, &inner, 1, &kCFTypeArrayCallBacks));
    }
    long count = 0;
    PLVisitTree(
        levels.back(), [](CFTypeRef, void *context) { ++*static_cast<long *>(context); }, &count);
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) CFRelease(*level);
    EXPECT_EQ(kDepth + 1, count);
}

TEST(PLWalkTest, TheOneLevelWalkNumbersArrayElementsAndIgnoresScalars) {
    EXPECT_EQ(
        (Strings{"0=a", "1=b", "2=c"}),
        Children(
            pltest::Parse("<array><string>a</string><string>b</string><string>c</string></array>").get()));
    EXPECT_EQ((Strings{"0=array"}),
              Children(pltest::Parse("<array><array><string>x</string></array></array>").get()));
    EXPECT_EQ(Strings{}, Children(pltest::Parse("<string>s</string>").get()));
    EXPECT_EQ(Strings{}, Children(pltest::Parse("<integer>3</integer>").get()));
    EXPECT_EQ(Strings{}, Children(pltest::Parse("<dict/>").get()));
}

// The index number lives for the call only: a proc that keeps it retains it.
TEST(PLWalkTest, TheIndexNumberIsReleasedAfterEachCall) {
    std::vector<CFTypeRef> kept;
    PLForEachChild(
        pltest::Parse("<array><true/><false/></array>").get(),
        [](CFTypeRef key, CFTypeRef, void *context) {
            static_cast<std::vector<CFTypeRef> *>(context)->push_back(CFRetain(key));
        },
        &kept);
    ASSERT_EQ(2u, kept.size());
    for (CFTypeRef key : kept) {
        EXPECT_EQ(1, CFGetRetainCount(key));
        CFRelease(key);
    }
}

// With any one allocation failing, the walks skip silently and free what they took: the tree walk
// still visits the root and never more than the whole tree, the one-level walk skips a whole
// dictionary or a single array element.
TEST(PLWalkTest, WalksSkipSilentlyWhenMemoryRunsOut) {
    CFOwner tree = pltest::Parse(
        "<dict><key>k</key><array><dict><key>a</key><string>x</string></dict><string>y</string></array>"
        "<key>l</key><dict><key>b</key><string>z</string></dict></dict>");
    const Strings full = Visited(tree.get());
    kestrin_test::ForEveryAllocationFailure([&] { return Visited(tree.get()); },
                                            [&](const Strings &seen) {
                                                ASSERT_FALSE(seen.empty());
                                                EXPECT_EQ("dict", seen[0]);
                                                EXPECT_LE(seen.size(), full.size());
                                                if (!kestrin_test::AllocationFailed()) {
                                                    EXPECT_EQ(full, seen);
                                                }
                                            });
    CFOwner array = pltest::Parse("<array><string>a</string><string>b</string><string>c</string></array>");
    kestrin_test::ForEveryAllocationFailure([&] { return Children(array.get()); },
                                            [&](const Strings &seen) {
                                                if (kestrin_test::AllocationFailed()) {
                                                    EXPECT_EQ(2u, seen.size());
                                                } else {
                                                    EXPECT_EQ((Strings{"0=a", "1=b", "2=c"}), seen);
                                                }
                                            });
    kestrin_test::ForEveryAllocationFailure([&] { return Children(tree.get()); },
                                            [&](const Strings &seen) {
                                                if (kestrin_test::AllocationFailed()) {
                                                    EXPECT_TRUE(seen.empty());
                                                } else {
                                                    EXPECT_EQ((Strings{"k=array", "l=dict"}), seen);
                                                }
                                            });
}

}  // namespace
