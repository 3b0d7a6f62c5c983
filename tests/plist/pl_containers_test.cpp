// Containers: empty ones, dictionaries as lists of keys or values, overlays, dictionaries from two
// arrays, numbers put under a key, and the scalar test.
#include <gtest/gtest.h>

#include <climits>

#include "failing_allocator.h"
#include "plist/pl_utilities.h"
#include "plist_test_support.h"
#include "runtime.h"
#include "status_names.h"

namespace {

using kestrin::CFOwner;

// The cast checks nothing, so the owner must hold an array. No reference is added here: the result
// is borrowed and lasts as long as the owner keeps the array.
CFArrayRef ParseArray(const CFOwner<CFPropertyListRef> &owner) {
    return static_cast<CFArrayRef>(owner.get());
}

TEST(PLContainersTest, CreatedDictionariesAreEmptyMutableAndRetainWhatTheyHold) {
    CFMutableDictionaryRef dictionary = nullptr;
    ASSERT_STATUS(noErr, PLDictionaryCreateMutable(&dictionary));
    CFOwner owned(dictionary);
    EXPECT_TRUE(cf::IsMutable(dictionary));
    EXPECT_EQ(0, CFDictionaryGetCount(dictionary));
    CFOwner key = pltest::Str("k");
    CFOwner value = pltest::Str("v");
    CFDictionarySetValue(dictionary, key.get(), value.get());
    // One reference belongs to the owner and one to the dictionary, which shows that storing the
    // value retained it.
    EXPECT_EQ(2, CFGetRetainCount(value.get()));
    // PLRetain hands back its argument, so the count goes from 2 to 3, and the PLRelease below
    // pays for it. Both calls must also accept null, which CFRetain and CFRelease do not.
    EXPECT_EQ(value.get(), PLRetain(value.get()));
    EXPECT_EQ(3, CFGetRetainCount(value.get()));
    PLRelease(value.get());
    EXPECT_EQ(nullptr, PLRetain(nullptr));
    PLRelease(nullptr);
}

TEST(PLContainersTest, DictionaryCreateMutableStoresNullWhenCreationFails) {
    kestrin_test::ForEveryAllocationFailure(
        [] {
            // The slot starts out non-null, so a null found after a failure must have been written
            // by the call itself.
            CFMutableDictionaryRef dictionary =
                static_cast<CFMutableDictionaryRef>(const_cast<void *>(pltest::Sentinel()));
            OSStatus status = PLDictionaryCreateMutable(&dictionary);
            bool stored = dictionary != nullptr;
            // The slot holds a reference to give back only on success. After a failure it may be
            // null or still the sentinel, and neither may be released.
            if (status == noErr) CFRelease(dictionary);
            return std::make_pair(status, stored);
        },
        [](const std::pair<OSStatus, bool> &result) {
            if (result.first != noErr) {
                EXPECT_STATUS(coreFoundationUnknownErr, result.first);
                EXPECT_FALSE(result.second) << "the slot does not hold null";
            }
        });
}

TEST(PLContainersTest, KeysAndValuesComeInEnumerationOrder) {
    CFOwner dictionary = pltest::MutableRoot("<dict/>");
    const char *const names[] = {"z", "a", "m"};
    // The keys go in as z, a, m, an order that sorting would change to a, m, z, and each value is
    // its insertion index. The two lists below can therefore be checked position by position: z
    // with 0, a with 1, m with 2.
    for (int i = 0; i < 3; ++i) PLDictionaryPutLong(dictionary.get(), pltest::Str(names[i]).get(), i);
    CFArrayRef keys = nullptr, values = nullptr;
    ASSERT_STATUS(noErr, PLCopyDictionaryKeys(dictionary.get(), &keys));
    ASSERT_STATUS(noErr, PLCopyDictionaryValues(dictionary.get(), &values));
    CFOwner ownedKeys(keys), ownedValues(values);
    EXPECT_FALSE(cf::IsMutable(keys));
    CFOwner expectedKeys =
        pltest::Parse("<array><string>z</string><string>a</string><string>m</string></array>");
    CFOwner expectedValues =
        pltest::Parse("<array><integer>0</integer><integer>1</integer><integer>2</integer></array>");
    EXPECT_TRUE(CFEqual(expectedKeys.get(), keys));
    EXPECT_TRUE(CFEqual(expectedValues.get(), values));

    // An empty dictionary must give an empty array and not an error or null. The variable keys is
    // reused because ownedKeys already holds the first array; the second one is released by hand.
    CFOwner empty = pltest::MutableRoot("<dict/>");
    ASSERT_STATUS(noErr, PLCopyDictionaryKeys(empty.get(), &keys));
    EXPECT_EQ(0, CFArrayGetCount(keys));
    CFRelease(keys);
}

// A failed scratch list leaves out untouched (memFullErr); a failed array stores null.
TEST(PLContainersTest, CopyDictionaryKeysReportsEachFailureAsItsRowSays) {
    // Parsed outside the callback, so the allocations made here are not among those the callback
    // runs with.
    CFOwner dictionary = pltest::Parse("<dict><key>a</key><true/><key>b</key><false/></dict>");
    for (bool values : {false, true}) {
        SCOPED_TRACE(values ? "values" : "keys");
        kestrin_test::ForEveryAllocationFailure(
            [&] {
                // Starting from the sentinel keeps three outcomes apart: slot untouched, null
                // stored, array stored.
                CFArrayRef array = static_cast<CFArrayRef>(pltest::Sentinel());
                auto source = static_cast<CFDictionaryRef>(dictionary.get());
                OSStatus status =
                    values ? PLCopyDictionaryValues(source, &array) : PLCopyDictionaryKeys(source, &array);
                // The pointer is saved before the release and serves for comparison alone. After a
                // success it may dangle, which does no harm because the check below looks at it
                // only when the status is an error.
                const CFTypeRef left = array;
                if (status == noErr) CFRelease(array);
                return std::make_pair(status, left);
            },
            [](const std::pair<OSStatus, CFTypeRef> &result) {
                if (result.first == memFullErr) {
                    EXPECT_EQ(pltest::Sentinel(), result.second);
                } else if (result.first != noErr) {
                    EXPECT_STATUS(coreFoundationUnknownErr, result.first);
                    EXPECT_EQ(nullptr, result.second);
                }
            });
    }
}

TEST(PLContainersTest, DictionaryFromArraysPairsKeysWithValues) {
    struct Case {
        const char *keys, *values;
        OSStatus status;
        const char *expected;
    } const cases[] = {
        {"<array><string>a</string><string>b</string></array>", "<array><integer>1</integer><true/></array>",
         noErr, "<dict><key>a</key><integer>1</integer><key>b</key><true/></dict>"},
        {"<array/>", "<array/>", noErr, "<dict/>"},
        {"<array><string>a</string><string>b</string></array>",
         "<array><integer>1</integer><integer>2</integer><integer>3</integer></array>", paramErr, nullptr},
    };
    // A row with a null expected text must fail and leave the slot as it was. The last row does so
    // with two keys against three values: the lengths differ, so the result is paramErr and no
    // shorter dictionary is built from the first two pairs.
    for (const Case &test : cases) {
        SCOPED_TRACE(test.keys);
        CFOwner keys = pltest::Parse(test.keys), values = pltest::Parse(test.values);
        CFDictionaryRef dictionary = static_cast<CFDictionaryRef>(pltest::Sentinel());
        EXPECT_STATUS(test.status,
                      PLDictionaryCreateFromArrays(ParseArray(keys), ParseArray(values), &dictionary));
        if (test.expected == nullptr) {
            EXPECT_EQ(pltest::Sentinel(), dictionary);
            continue;
        }
        CFOwner owned(dictionary);
        // CFEqual compares dictionaries by content, so the order of the entries does not matter
        // here.
        EXPECT_TRUE(CFEqual(pltest::Parse(test.expected).get(), dictionary));
        EXPECT_FALSE(cf::IsMutable(dictionary));
    }
}

TEST(PLContainersTest, DictionaryFromArraysFreesBothListsOnEveryPath) {
    CFOwner keys = pltest::Parse("<array><string>a</string><string>b</string></array>");
    CFOwner values = pltest::Parse("<array><integer>1</integer><integer>2</integer></array>");
    kestrin_test::ForEveryAllocationFailure(
        [&] {
            CFDictionaryRef dictionary = static_cast<CFDictionaryRef>(pltest::Sentinel());
            OSStatus status = PLDictionaryCreateFromArrays(ParseArray(keys), ParseArray(values), &dictionary);
            const CFTypeRef left = dictionary;
            if (status == noErr) CFRelease(dictionary);
            return std::make_pair(status, left);
        },
        [](const std::pair<OSStatus, CFTypeRef> &result) {
            // The same contract as for the key and value copies: memFullErr comes before the slot
            // is written, while a failure to create the dictionary stores null.
            if (result.first == memFullErr) {
                EXPECT_EQ(pltest::Sentinel(), result.second);
            } else if (result.first != noErr) {
                EXPECT_STATUS(coreFoundationUnknownErr, result.first);
                EXPECT_EQ(nullptr, result.second);
            }
        });
}

TEST(PLContainersTest, OverlayKeepsTheDestinationsOtherEntriesAndTakesTheSourcesValues) {
    // The three keys cover the three cases. The entry keep exists only in the destination and
    // stays 1, both exists on each side and goes from 2 to 20, and new comes from the source as
    // 30.
    CFOwner destination = pltest::MutableRoot(
        "<dict><key>keep</key><integer>1</integer><key>both</key><integer>2</integer></dict>");
    CFOwner source =
        pltest::Parse("<dict><key>both</key><integer>20</integer><key>new</key><integer>30</integer></dict>");
    EXPECT_STATUS(noErr, PLDictionaryOverlay(destination.get(), static_cast<CFDictionaryRef>(source.get())));
    CFOwner expected = pltest::Parse(
        "<dict><key>keep</key><integer>1</integer><key>both</key><integer>20</integer><key>new</"
        "key><integer>30</integer></dict>");
    EXPECT_TRUE(CFEqual(expected.get(), destination.get()));
}

// Storing under a new key needs memory; a put or overlay whose store failed must say so.
TEST(PLContainersTest, PutsAndOverlaysThatRunOutOfMemoryDoNotReportSuccess) {
    if (!kestrin_test::AllocatorInterposed())
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    // The key and the source are made before any failure is armed, so the counted allocations are
    // those of the put or overlay.
    CFOwner key = pltest::Str("new");
    CFOwner source = pltest::Parse("<dict><key>new</key><integer>7</integer></dict>");
    for (bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "put");
        bool ranThrough = false;
        // Each round fails a later allocation until one round ends with none failed, which means
        // the call needs fewer than n. If a put allocated three times, rounds 1 to 3 would fail
        // one each and round 4 would run through. The bound of 100 keeps the loop finite, and the
        // check after it reports when it was reached.
        for (long n = 1; n < 100 && !ranThrough; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            // Each round needs a fresh dictionary: after a successful round the key would already
            // be there, and the next store would replace an entry instead of adding one.
            CFOwner dictionary = pltest::MutableRoot(
                "<dict><key>1</key><true/><key>2</key><true/><key>3</key><true/>"
                "<key>4</key><true/></dict>");
            kestrin_test::FailAllocation(n);
            const OSStatus status =
                overlay ? PLDictionaryOverlay(dictionary.get(), static_cast<CFDictionaryRef>(source.get()))
                        : PLDictionaryPutLong(dictionary.get(), key.get(), 7);
            // Failing stops before the expectations, since they and their messages allocate too.
            kestrin_test::StopFailing();
            ranThrough = !kestrin_test::AllocationFailed();
            // A failed allocation need not fail the call, so the test does not demand an error. It
            // demands that the status and the dictionary agree: noErr with the key present, or an
            // error with it absent.
            if (status == noErr) {
                EXPECT_TRUE(CFDictionaryContainsKey(dictionary.get(), key.get()));
            } else {
                EXPECT_STATUS(coreFoundationUnknownErr, status);
                EXPECT_FALSE(CFDictionaryContainsKey(dictionary.get(), key.get()));
            }
        }
        EXPECT_TRUE(ranThrough);
    }
}

// long is 64 bits here: the whole range goes in and comes back, as a kCFNumberLongType number.
TEST(PLContainersTest, PutLongStoresTheWholeRangeOfALongAndReplaces) {
    CFOwner dictionary = pltest::MutableRoot("<dict><key>k</key><string>old</string></dict>");
    CFOwner key = pltest::Str("k");
    // 4294967296 is 2 to the 32nd, whose low 32 bits are all zero, so a value cut to an int on the
    // way would come back as 0.
    for (long value : {0L, -1L, LONG_MIN, LONG_MAX, 4294967296L}) {
        SCOPED_TRACE(value);
        ASSERT_STATUS(noErr, PLDictionaryPutLong(dictionary.get(), key.get(), value));
        auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary.get(), key.get()));
        // This check has to stop the test on a mismatch, because the CFNumber calls below are
        // valid only on a number. The key held a string at first, so a put that did not replace it
        // ends here.
        ASSERT_EQ(CFNumberGetTypeID(), CFGetTypeID(number));
        EXPECT_EQ(kCFNumberLongType, CFNumberGetType(number));
        EXPECT_EQ(8, CFNumberGetByteSize(number));
        // 1 is not among the tested values, so a read that stored nothing cannot pass for a match,
        // not even for 0.
        long back = 1;
        EXPECT_TRUE(CFNumberGetValue(number, kCFNumberLongType, &back));
        EXPECT_EQ(value, back);
        EXPECT_EQ(1, CFDictionaryGetCount(dictionary.get()));
        EXPECT_EQ(1, CFGetRetainCount(number));  // the dictionary's reference only
    }
}

TEST(PLContainersTest, OnlyDictionariesAndArraysAreNotScalars) {
    const char *const scalars[] = {"<string>s</string>",
                                   "<integer>1</integer>",
                                   "<real>1.5</real>",
                                   "<date>2020-01-01T00:00:00Z</date>",
                                   "<data>AA==</data>",
                                   "<true/>",
                                   "<false/>"};
    for (const char *xml : scalars) EXPECT_TRUE(PLIsScalar(pltest::Parse(xml).get())) << xml;
    EXPECT_FALSE(PLIsScalar(pltest::Parse("<dict/>").get()));
    EXPECT_FALSE(PLIsScalar(pltest::Parse("<array/>").get()));
    // Mutable and immutable dictionaries share one type ID, so both must get the same answer.
    EXPECT_FALSE(PLIsScalar(pltest::MutableRoot("<dict/>").get()));
}

}  // namespace
