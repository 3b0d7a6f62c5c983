// Lookups, sets and removes along key paths, in both the counted and the array form: what each returns,
// what it leaves in its out-parameter, which dictionaries it copies, and what it does when memory runs
// out.
#include <gtest/gtest.h>

#include <functional>

#include "failing_allocator.h"
#include "plist/pl_internal.h"
#include "plist/pl_utilities.h"
#include "plist_test_support.h"
#include "runtime.h"
#include "status_names.h"

namespace {

using kestrin::CFOwner;
using pltest::Path;

// The shape is root{top: "t", a: {b: {c: "deep"}, s: "text", list: ["x"]}}. The edit cases below
// spell out this tree again in their expected results, so a change here must be carried over to
// them.
constexpr const char *kTree =
    "<dict><key>top</key><string>t</string>"
    "<key>a</key><dict>"
    "<key>b</key><dict><key>c</key><string>deep</string></dict>"
    "<key>s</key><string>text</string>"
    "<key>list</key><array><string>x</string></array>"
    "</dict></dict>";

// Folds every failure into null, so an absent key and a wrong type look alike to the caller. It
// uses the counted form even when the array form made the change being checked.
CFTypeRef At(CFDictionaryRef root, const Path &path) {
    CFTypeRef value = nullptr;
    return PLDictionaryGetNestedValue(root, path.keys(), path.count(), &value) == noErr ? value : nullptr;
}

// Goes one level down with CFDictionaryGetValue directly, so expected values do not depend on the
// nested lookup under test. An absent key gives null.
CFTypeRef Child(CFDictionaryRef dictionary, const char *key) {
    return CFDictionaryGetValue(dictionary, pltest::Str(key).get());
}

// Both forms of each routine, so that every case runs through each.
enum class Form { kCounted, kArray };
const Form kForms[] = {Form::kCounted, Form::kArray};
const char *Name(Form form) { return form == Form::kCounted ? "counted" : "array"; }

OSStatus Get(Form form, CFDictionaryRef root, const Path &path, CFTypeRef *value) {
    if (form == Form::kCounted) return PLDictionaryGetNestedValue(root, path.keys(), path.count(), value);
    return PLDictionaryGetNestedValueByArray(root, path.array(), value);
}

OSStatus Set(Form form, CFMutableDictionaryRef root, const Path &path, CFTypeRef value) {
    if (form == Form::kCounted) return PLDictionarySetNestedValue(root, path.keys(), path.count(), value);
    return PLDictionarySetNestedValueByArray(root, path.array(), value);
}

OSStatus Remove(Form form, CFMutableDictionaryRef root, const Path &path) {
    if (form == Form::kCounted) return PLDictionaryRemoveNestedValue(root, path.keys(), path.count());
    return PLDictionaryRemoveNestedValueByArray(root, path.array());
}

// Expected values are fetched step by step with Child and compared as pointers, so a lookup has to
// return the very object stored in the tree, not an equal copy. A value that is not a dictionary
// is acceptable as the last step only: a/s succeeds as a path, while a/s/x is a wrong type.
TEST(PLKeyPathTest, LookupReturnsTheLastValueWhateverItsTypeAndLeavesOutUntouchedOnFailure) {
    CFOwner tree = pltest::Parse(kTree);
    auto root = static_cast<CFDictionaryRef>(tree.get());
    auto a = static_cast<CFDictionaryRef>(Child(root, "a"));
    struct Case {
        Path path;
        OSStatus status;
        CFTypeRef expected;  // on success
    } const cases[] = {
        {{"top"}, noErr, Child(root, "top")},
        {{"a", "b", "c"}, noErr, Child(static_cast<CFDictionaryRef>(Child(a, "b")), "c")},
        {{"a", "b"}, noErr, Child(a, "b")},        // a dictionary
        {{"a", "list"}, noErr, Child(a, "list")},  // an array
        {{"a"}, noErr, a},
        {{"a", "s", "x"}, kPLWrongTypeErr, nullptr},     // a string mid-path
        {{"a", "list", "0"}, kPLWrongTypeErr, nullptr},  // arrays are not indexed
        {{"top", "x"}, kPLWrongTypeErr, nullptr},
        {{"missing"}, kPLKeyNotFoundErr, nullptr},
        {{"missing", "c"}, kPLKeyNotFoundErr, nullptr},
        {{"a", "missing", "c"}, kPLKeyNotFoundErr, nullptr},
        {{"a", "b", "missing"}, kPLKeyNotFoundErr, nullptr},
    };
    for (const Case &test : cases) {
        for (Form form : kForms) {
            SCOPED_TRACE(test.path.text() + ", " + Name(form));
            // Set afresh for each call, so that a value left by the previous form cannot pass for
            // this one's result.
            CFTypeRef value = pltest::Sentinel();
            EXPECT_STATUS(test.status, Get(form, root, test.path, &value));
            EXPECT_EQ(test.status == noErr ? test.expected : pltest::Sentinel(), value);
        }
    }
}

TEST(PLKeyPathTest, EmptyPathsAreRefusedAndTouchNothing) {
    CFOwner root = pltest::MutableRoot(kTree);
    // A shallow copy: it records the root's own entries and shares the nested dictionaries with
    // it.
    CFOwner before(CFDictionaryCreateCopy(kCFAllocatorDefault, root.get()));
    CFOwner empty(CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &kCFTypeArrayCallBacks));
    CFTypeRef value = pltest::Sentinel();
    // The counted calls get a valid address to read keys from, so the count of 0 is the only thing
    // wrong with them.
    const CFTypeRef key = pltest::Sentinel();
    EXPECT_STATUS(paramErr, PLDictionaryGetNestedValue(root.get(), &key, 0, &value));
    EXPECT_STATUS(paramErr, PLDictionaryGetNestedValueByArray(root.get(), empty.get(), &value));
    EXPECT_STATUS(paramErr, PLDictionarySetNestedValue(root.get(), &key, 0, key));
    EXPECT_STATUS(paramErr, PLDictionarySetNestedValueByArray(root.get(), empty.get(), key));
    EXPECT_STATUS(paramErr, PLDictionaryRemoveNestedValue(root.get(), &key, 0));
    EXPECT_STATUS(paramErr, PLDictionaryRemoveNestedValueByArray(root.get(), empty.get()));
    // Both lookups were given the same variable, so one check covers the two.
    EXPECT_EQ(pltest::Sentinel(), value);
    EXPECT_TRUE(CFEqual(before.get(), root.get()));
}

// What a set or remove leaves: the result, the value at the path, and which dictionaries on the way
// are new mutable objects.
struct EditCase {
    const char *what;
    // The form is a parameter so that one row drives both the counted and the array routine.
    std::function<OSStatus(Form, CFMutableDictionaryRef)> edit;
    OSStatus status;
    std::string expected;   // the tree afterwards, as XML (the contents; identity is checked apart)
    // These are independent of the status: an edit can fail and still have replaced dictionaries
    // on its way down.
    bool aCopied, bCopied;  // whether root.a and root.a.b are new mutable dictionaries afterwards
};

// The path is prepared from the root downwards. Each dictionary between the root and the last key
// is replaced in its parent by a mutable copy, and the final set or remove then works on the
// innermost one. Failing rows show how far this went before the error; the contents still equal
// the original tree.
TEST(PLKeyPathTest, SetsAndRemovesCopyEveryDictionaryOnThePathAndNothingElse) {
    CFOwner value = pltest::Str("new");
    // Splices its argument in as the contents of a.b and keeps the rest of the tree fixed. An
    // empty argument therefore describes a tree whose b is an empty dictionary.
    auto withC = [](const char *c) {
        return std::string("<dict><key>top</key><string>t</string><key>a</key><dict><key>b</key><dict>") + c +
               "</dict><key>s</key><string>text</string><key>list</key><array><string>x</string></array>"
               "</dict></dict>";
    };
    const EditCase cases[] = {
        {"one-key set", [&](Form f, CFMutableDictionaryRef r) { return Set(f, r, {"top"}, value.get()); },
         noErr,
         "<dict><key>top</key><string>new</string><key>a</key><dict><key>b</key><dict><key>c</"
         "key><string>deep</string>"
         "</dict><key>s</key><string>text</string><key>list</key><array><string>x</string></array></dict></"
         "dict>",
         false, false},
        {"three-key set",
         [&](Form f, CFMutableDictionaryRef r) {
             // For a/b/c, a is copied first, then b inside the new a, and c is replaced in the new
             // b. Hence both flags are true.
             return Set(f, r, {"a", "b", "c"}, value.get());
         },
         noErr, withC("<key>c</key><string>new</string>"), true, true},
        {"set adding a key",
         [&](Form f, CFMutableDictionaryRef r) {
             // Only the last key may be absent in a set. The keys before it must already lead to
             // dictionaries; none are created.
             return Set(f, r, {"a", "b", "d"}, value.get());
         },
         noErr, withC("<key>c</key><string>deep</string><key>d</key><string>new</string>"), true, true},
        {"set below an absent key",
         [&](Form f, CFMutableDictionaryRef r) {
             // The very first key is absent, so the edit ends before anything has been copied.
             return Set(f, r, {"missing", "c"}, value.get());
         },
         kPLKeyNotFoundErr, kTree, false, false},
        {"set below an absent inner key",
         [&](Form f, CFMutableDictionaryRef r) {
             // Here a is found and copied before the second key is looked up, so the call fails
             // with a already replaced by an equal copy.
             return Set(f, r, {"a", "missing", "c"}, value.get());
         },
         kPLKeyNotFoundErr, kTree, true, false},
        {"set below a string",
         [&](Form f, CFMutableDictionaryRef r) {
             // As above, a is copied first; then s turns out to be a string, which cannot be
             // descended into.
             return Set(f, r, {"a", "s", "c"}, value.get());
         },
         kPLWrongTypeErr, kTree, true, false},
        {"one-key remove", [&](Form f, CFMutableDictionaryRef r) { return Remove(f, r, {"top"}); }, noErr,
         "<dict><key>a</key><dict><key>b</key><dict><key>c</key><string>deep</string></dict><key>s</key>"
         "<string>text</string><key>list</key><array><string>x</string></array></dict></dict>",
         false, false},
        {"three-key remove",
         [&](Form f, CFMutableDictionaryRef r) {
             // Removing the only entry leaves b behind as an empty dictionary; emptied parents are
             // not pruned.
             return Remove(f, r, {"a", "b", "c"});
         },
         noErr, withC(""), true, true},
        // The last key is absent: an error, yet the path was prepared.
        {"remove of an absent last key",
         [&](Form f, CFMutableDictionaryRef r) {
             return Remove(f, r, {"a", "b", "missing"});
         },
         kPLKeyNotFoundErr, kTree, true, true},
        {"remove below an absent key",
         [&](Form f, CFMutableDictionaryRef r) {
             return Remove(f, r, {"a", "missing", "c"});
         },
         kPLKeyNotFoundErr, kTree, true, false},
        {"remove below a string",
         [&](Form f, CFMutableDictionaryRef r) {
             // The string is met at the first step, so unlike a/s/c nothing has been copied when
             // the type error is found.
             return Remove(f, r, {"top", "c"});
         },
         kPLWrongTypeErr, kTree, false, false},
    };
    for (const EditCase &test : cases) {
        for (Form form : kForms) {
            SCOPED_TRACE(std::string(test.what) + ", " + Name(form));
            // Every round edits its tree, so each needs a fresh one.
            CFOwner root = pltest::MutableRoot(kTree);
            // References held elsewhere to the nested dictionaries as they were.
            CFOwner oldA(CFRetain(Child(root.get(), "a")));
            // The retained references also make the pointer comparisons below meaningful: were an
            // old dictionary freed when it is replaced, a new one could be given the same address
            // and look uncopied.
            CFOwner oldB(CFRetain(Child(static_cast<CFDictionaryRef>(oldA.get()), "b")));
            // Holding the old object is not enough to notice a change made to it in place, so its
            // contents are recorded too. The copy is shallow and shares b, which is why b gets its
            // own.
            CFOwner oldAContents(
                CFDictionaryCreateCopy(kCFAllocatorDefault, static_cast<CFDictionaryRef>(oldA.get())));
            CFOwner oldBContents(
                CFDictionaryCreateCopy(kCFAllocatorDefault, static_cast<CFDictionaryRef>(oldB.get())));

            EXPECT_STATUS(test.status, test.edit(form, root.get()));

            CFOwner expected = pltest::Parse(test.expected);
            ASSERT_TRUE(expected);
            EXPECT_TRUE(CFEqual(expected.get(), root.get()));
            // These lookups assume that a and a.b are still present. A row that removes either of
            // them would pass null on to the next call.
            auto newA = static_cast<CFDictionaryRef>(Child(root.get(), "a"));
            auto newB = static_cast<CFDictionaryRef>(Child(newA, "b"));
            EXPECT_EQ(test.aCopied, newA != oldA.get());
            EXPECT_EQ(test.bCopied, newB != oldB.get());
            if (test.aCopied) {
                EXPECT_TRUE(cf::IsMutable(newA));
            }
            if (test.bCopied) {
                EXPECT_TRUE(cf::IsMutable(newB));
            }
            // Whoever kept the former dictionaries still sees what they held.
            EXPECT_TRUE(CFEqual(oldAContents.get(), oldA.get()));
            EXPECT_TRUE(CFEqual(oldBContents.get(), oldB.get()));
        }
    }
}

// An existing mutable dictionary might be shared with someone else, so being mutable does not
// exempt it from the copy.
TEST(PLKeyPathTest, ADictionaryThatIsAlreadyMutableIsCopiedAllTheSame) {
    CFOwner root = pltest::MutableRoot("<dict/>");
    CFMutableDictionaryRef inner = nullptr;
    ASSERT_STATUS(noErr, PLDictionaryCreateMutable(&inner));
    // Keeps the inner dictionary alive after the root has let go of it, so that its address and
    // count can still be checked.
    CFOwner held(inner);
    CFOwner key = pltest::Str("m");
    CFDictionarySetValue(root.get(), key.get(), inner);

    CFOwner value = pltest::Str("v");
    ASSERT_STATUS(noErr, PLDictionarySetNestedValue(root.get(), Path{"m", "x"}.keys(), 2, value.get()));
    EXPECT_NE(inner, Child(root.get(), "m"));
    // The new entry went into the copy; the dictionary first stored under m stays empty.
    EXPECT_EQ(0, CFDictionaryGetCount(inner));
    EXPECT_EQ(value.get(), At(root.get(), Path{"m", "x"}));

    // The preparation yields the root itself for one key, the innermost copy otherwise.
    CFMutableDictionaryRef innermost = nullptr;
    // With one key there is no dictionary between the root and the last key, so nothing is copied
    // and the root itself is the place to edit.
    ASSERT_STATUS(noErr, PLDictionaryPrepareNestedPath(root.get(), Path{"m"}.keys(), 1, &innermost));
    EXPECT_EQ(root.get(), innermost);
    CFTypeRef before = Child(root.get(), "m");
    // The entry under m is already a mutable copy made by the set above, yet it is replaced once
    // more. The returned dictionary is the one now stored in the root, so edits made through it
    // show up in the tree.
    ASSERT_STATUS(noErr, PLDictionaryPrepareNestedPath(root.get(), Path{"m", "x"}.keys(), 2, &innermost));
    EXPECT_EQ(Child(root.get(), "m"), innermost);
    EXPECT_NE(before, innermost);
}

// With each allocation failing in turn, a set either reports success with the value in place, or
// reports a failure with the value absent: never success without the value.
TEST(PLKeyPathTest, ASetThatRunsOutOfMemoryDoesNotReportSuccess) {
    if (!kestrin_test::AllocatorInterposed())
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    CFOwner value = pltest::Str("new");
    // One path needs no copies and the other needs two. Both end in a key that the tree lacks, so
    // a null from At means that the set did not take effect; with an existing key the old value
    // would be found instead.
    const Path paths[] = {{"added"}, {"a", "b", "added"}};
    for (const Path &path : paths) {
        for (Form form : kForms) {
            SCOPED_TRACE(path.text() + ", " + Name(form));
            bool ranThrough = false;
            // Round n makes the nth allocation fail. The rounds end with the first one in which
            // nothing failed, meaning the set needs fewer than n allocations. The limit of 1000
            // keeps a loop that never gets there finite, and the check after it then reports this.
            for (long n = 1; n < 1000 && !ranThrough; ++n) {
                SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
                // Built before the failure is armed, so that the count starts with the set's own
                // allocations.
                CFOwner root = pltest::MutableRoot(kTree);
                kestrin_test::FailAllocation(n);
                const OSStatus status = Set(form, root.get(), path, value.get());
                // Failing is switched off right after the call, because the checks and trace
                // messages below allocate as well.
                kestrin_test::StopFailing();
                ranThrough = !kestrin_test::AllocationFailed();
                if (status == noErr) {
                    EXPECT_EQ(value.get(), At(root.get(), path));
                } else {
                    // Running out of memory for the key list is reported as memFullErr, which only
                    // the array form can meet. Failures in the dictionary work surface as the
                    // general Core Foundation error in either form.
                    EXPECT_TRUE(status == coreFoundationUnknownErr ||
                                (form == Form::kArray && status == memFullErr))
                        << kestrin_test::StatusName(status);
                    EXPECT_EQ(nullptr, At(root.get(), path));
                }
            }
            EXPECT_TRUE(ranThrough);
        }
    }
}

// Lookups and removes through the array form allocate only their key list, and free it on every path.
TEST(PLKeyPathTest, TheArrayFormsFreeTheirKeyListsOnEveryPath) {
    // The tree and the path are made once, outside the rounds, as the lookup does not change them.
    CFOwner tree = pltest::Parse(kTree);
    const Path path{"a", "b", "c"};
    kestrin_test::ForEveryAllocationFailure(
        [&] {
            // Reset in every round, so the returned pair shows whether this particular call wrote
            // to it.
            CFTypeRef value = pltest::Sentinel();
            OSStatus status = PLDictionaryGetNestedValueByArray(static_cast<CFDictionaryRef>(tree.get()),
                                                                path.array(), &value);
            return std::make_pair(status, value);
        },
        [&](const std::pair<OSStatus, CFTypeRef> &result) {
            if (result.first == noErr) {
                EXPECT_EQ(At(static_cast<CFDictionaryRef>(tree.get()), path), result.second);
            } else {
                // A lookup copies no dictionaries, so the key list is the one thing that can fail
                // here, and it does so before the out-parameter is written.
                EXPECT_STATUS(memFullErr, result.first);
                EXPECT_EQ(pltest::Sentinel(), result.second);
            }
        });
}

}  // namespace
