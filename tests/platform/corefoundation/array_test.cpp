// Arrays: references taken and given back through the callbacks, indexes and ranges out of bounds,
// capacity limits, copies, equality, descriptions and the property-list codec's fast paths.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container_internal.h"
#include "container_test_values.h"

namespace {

using cftest::Token;
using kestrin::CFOwner;

// Copies the stored pointers out without retaining them, so comparing the result with a vector
// checks identity and order, not content. An empty array gives an empty vector.
std::vector<const void *> ValuesOf(CFArrayRef array) {
    std::vector<const void *> out(static_cast<size_t>(CFArrayGetCount(array)));
    CFArrayGetValues(array, CFRangeMake(0, static_cast<CFIndex>(out.size())), out.data());
    return out;
}

// referencesPerSlot is how many references one slot of the array holds on its value: 1 when the
// callbacks retain, 0 when there are none.
struct CallbacksCase {
    const char *name;
    const CFArrayCallBacks *callbacks;
    CFIndex referencesPerSlot;
};

TEST(Array, TakesAndGivesBackReferencesThroughItsCallbacks) {
    // The same callbacks at another address: an array made with this copy must count references
    // just as one made with kCFTypeArrayCallBacks itself.
    const CFArrayCallBacks copiedTypeCallbacks = kCFTypeArrayCallBacks;
    const CallbacksCase cases[] = {
        {"kCFType", &kCFTypeArrayCallBacks, 1},
        {"copy of kCFType", &copiedTypeCallbacks, 1},
        {"none", nullptr, 0},
    };
    for (const CallbacksCase &c : cases) {
        SCOPED_TRACE(c.name);
        CFOwner a(cftest::MakeData("a")), b(cftest::MakeData("b"));
        auto count = [](const auto &o) { return CFGetRetainCount(o.get()); };
        // Each expected count is 1, for the CFOwner above, plus e for every slot that holds the
        // value. With no callbacks e is 0, and every count stays at 1.
        CFIndex e = c.referencesPerSlot;
        {
            CFOwner array(CFArrayCreateMutable(kCFAllocatorDefault, 0, c.callbacks));
            auto *m = array.get();
            CFArrayAppendValue(m, a.get());
            // Inserting at 0 shifts a up, so the array is now [b, a] with one slot for each.
            CFArrayInsertValueAtIndex(m, 0, b.get());
            EXPECT_EQ(count(a), 1 + e);
            EXPECT_EQ(count(b), 1 + e);
            CFArraySetValueAtIndex(m, 0, a.get());  // replaces b
            // The array is now [a, a]: with e = 1, a counts 3 and b is back to 1.
            EXPECT_EQ(count(a), 1 + 2 * e);
            EXPECT_EQ(count(b), 1);
            CFArrayRemoveValueAtIndex(m, 1);
            EXPECT_EQ(count(a), 1 + e);
            const void *pair[] = {a.get(), b.get()};
            // A second array over the same values adds its own references. With e = 1, a goes from
            // 2 to 3 (one slot in m, one in fixed) and b from 1 to 2.
            CFOwner fixed(CFArrayCreate(kCFAllocatorDefault, pair, 2, c.callbacks));
            EXPECT_EQ(count(a), 1 + 2 * e);
            EXPECT_EQ(count(b), 1 + e);
            CFArrayRemoveAllValues(m);
            // Emptying m gives back only the references of m; the one left on a belongs to fixed.
            EXPECT_EQ(count(a), 1 + e);
        }
        // Both arrays are gone at the end of the block, so only the references of the two owners
        // remain.
        EXPECT_EQ(count(a), 1);
        EXPECT_EQ(count(b), 1);
    }
}

TEST(Array, ReplacingAValueWithItselfKeepsItAlive) {
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    CFDataRef data = cftest::MakeData("only the array holds me");
    CFArrayAppendValue(array, data);
    // From here the array's reference is the only one that keeps data alive, which is what makes
    // the replacement below a real test.
    CFRelease(data);
    // Releasing the old value before retaining the new one would free it here.
    CFArraySetValueAtIndex(array, 0, CFArrayGetValueAtIndex(array, 0));
    // The retain and the release of the replacement cancel out. A count of 2 would mean that the
    // old reference was never given back.
    EXPECT_EQ(CFGetRetainCount(CFArrayGetValueAtIndex(array, 0)), 1);
    CFRelease(array);
}

TEST(Array, KeepsItsOwnCopyOfTheCallbacks) {
    std::vector<Token> tokens = {{1}, {2}};
    CFArrayCallBacks callbacks = cftest::kTokenArrayCallBacks;
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &callbacks);
    std::memset(&callbacks, 0, sizeof callbacks);  // the caller's struct goes away
    CFArrayAppendValue(array, &tokens[0]);
    CFArrayAppendValue(array, &tokens[1]);
    // An array that had kept only the pointer would find a null retain callback in the zeroed
    // struct, and refs would still be 0.
    EXPECT_EQ(tokens[0].refs, 1);
    EXPECT_TRUE(CFArrayContainsValue(array, CFRangeMake(0, 2), &tokens[1]));
    CFRelease(array);
    // The release on destruction has to come from the array's own copy as well.
    EXPECT_EQ(tokens[0].refs, 0);
    EXPECT_EQ(tokens[1].refs, 0);
}

// Random edits, valid and out of range, against a vector; each token's count must equal the times
// it appears.
TEST(Array, RandomEditsMatchAVector) {
    // With only 16 tokens the same value often sits in several slots, so the counts above 1 are
    // exercised too.
    std::vector<Token> tokens(16);
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i].id = static_cast<long>(i);
    std::vector<const void *> model;
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &cftest::kTokenArrayCallBacks);
    // A fixed seed gives the same edits on every run, so a step number in a failure can be reached
    // again.
    std::mt19937 random(7);
    for (int step = 0; step < 4000; ++step) {
        const void *value = &tokens[random() % tokens.size()];
        auto count = static_cast<CFIndex>(model.size());
        // Indexes from -1 to count + 1: one below and one above the valid ones.
        CFIndex idx = static_cast<CFIndex>(random() % static_cast<unsigned>(count + 3)) - 1;
        // Two of the seven outcomes remove a value, and case 6 clears the array about once in 140
        // steps, so the array keeps changing size and starts again from empty now and then.
        switch (random() % 7) {
            case 0:
                CFArrayAppendValue(array, value);
                model.push_back(value);
                break;
            case 1:
                CFArrayInsertValueAtIndex(array, idx, value);
                // Inserting at count is valid and appends; -1 and count + 1 must change nothing.
                if (idx >= 0 && idx <= count) model.insert(model.begin() + idx, value);
                break;
            case 2:
                CFArraySetValueAtIndex(array, idx, value);
                if (idx >= 0 && idx < count) model[static_cast<size_t>(idx)] = value;
                // Setting at count, one past the last value, appends. This does not clash with the
                // line before, because count was taken before the edit.
                if (idx == count) model.push_back(value);
                break;
            case 3:
            case 4:
                CFArrayRemoveValueAtIndex(array, idx);
                if (idx >= 0 && idx < count) model.erase(model.begin() + idx);
                break;
            case 5: {
                // An empty array has no valid start, and the modulo would divide by zero, so from
                // is 0 then.
                CFIndex from = count == 0 ? 0 : static_cast<CFIndex>(random() % static_cast<unsigned>(count));
                CFIndex length = static_cast<CFIndex>(random() % 4);
                // The array is both source and destination, so growing its storage must not
                // disturb the values still being read from it.
                CFArrayAppendArray(array, array, CFRangeMake(from, length));
                // The range may run past the end and is clipped there: with count 5, from 4 and
                // length 3, end is 5 and one value is appended.
                CFIndex end = std::min(from + length, count);
                model.insert(model.end(), model.begin() + from, model.begin() + end);
                break;
            }
            case 6:
                if (random() % 20 == 0) {
                    CFArrayRemoveAllValues(array);
                    model.clear();
                }
                break;
        }
        // Compared after every step, and fatal, so that a failure names the first edit that went
        // wrong and not its later effects.
        ASSERT_EQ(ValuesOf(array), model) << "step " << step;
    }
    for (Token &t : tokens) EXPECT_EQ(t.refs, std::count(model.begin(), model.end(), &t));
    CFRelease(array);
    for (Token &t : tokens) EXPECT_EQ(t.refs, 0);
}

// begin is included and end is not. A range that reaches nothing is written 0, 0, which makes the
// expected vector empty.
struct RangeCase {
    CFRange range;
    CFIndex begin, end;  // the indexes of the 5-value array the range reaches
};

TEST(Array, RangesAreClippedToTheArray) {
    // Only the addresses of these ints matter: they serve as five distinct pointers, stored
    // without callbacks.
    static int storage[5];
    const void *values[5];
    for (int i = 0; i < 5; ++i) values[i] = &storage[i];
    CFOwner array(CFArrayCreate(kCFAllocatorDefault, values, 5, nullptr));
    auto *a = array.get();
    // {-2, 4} covers -2 to 1 and so reaches indexes 0 and 1. A negative length reaches nothing.
    // The rows with LONG_MAX would overflow if location and length were simply added: {LONG_MAX -
    // 1, 5} must reach nothing, and {2, LONG_MAX} everything from 2 on.
    const RangeCase cases[] = {
        {{0, 5}, 0, 5},        {{1, 3}, 1, 4},        {{-2, 4}, 0, 2}, {{3, 10}, 3, 5},
        {{5, 1}, 0, 0},        {{1, -3}, 0, 0},       {{-9, 3}, 0, 0}, {{LONG_MAX - 1, 5}, 0, 0},
        {{LONG_MIN, 3}, 0, 0}, {{2, LONG_MAX}, 2, 5}, {{4, 0}, 0, 0},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "range {" << c.range.location << ", " << c.range.length << "}");
        std::vector<const void *> visited;
        CFArrayApplyFunction(
            a, c.range,
            [](const void *value, void *context) {
                // The context pointer is handed through to each call, which lets a lambda without
                // captures, as a C callback must be, fill the vector.
                static_cast<std::vector<const void *> *>(context)->push_back(value);
            },
            &visited);
        EXPECT_EQ(visited, std::vector<const void *>(values + c.begin, values + c.end));
        for (CFIndex i = 0; i < 5; ++i) {
            bool inside = i >= c.begin && i < c.end;
            EXPECT_EQ(CFArrayGetCountOfValue(a, c.range, values[i]), inside ? 1 : 0);
            EXPECT_EQ(CFArrayContainsValue(a, c.range, values[i]), inside);
            // The index found counts from the start of the array, not from the start of the range.
            EXPECT_EQ(CFArrayGetFirstIndexOfValue(a, c.range, values[i]), inside ? i : CFIndex{kCFNotFound});
        }
        // An in-bounds index keeps its place in the buffer, as if the whole range had been valid.
        if (c.range.location >= -8 && c.range.location <= 8) {
            // The call gets the address of slot 8, which leaves room to see writes on either side.
            // For locations from -8 to 8 the slots checked below run from 0 to 20, inside the 24.
            const void *buffer[24];
            std::fill(std::begin(buffer), std::end(buffer), nullptr);
            CFArrayGetValues(a, c.range, buffer + 8);
            for (CFIndex i = 0; i < 5; ++i) {
                bool inside = i >= c.begin && i < c.end;
                // Index i belongs at slot i - location of the caller's buffer. For {-2, 4}, index
                // 0 lands in buffer[10] and index 1 in buffer[11], while buffer[8] and buffer[9]
                // stay null.
                EXPECT_EQ(buffer[8 + i - c.range.location], inside ? values[i] : nullptr);
            }
            // Nothing else may be written: for {-2, 4} two slots are filled and 22 are still null.
            EXPECT_EQ(std::count(std::begin(buffer), std::end(buffer), nullptr), 24 - (c.end - c.begin));
        }
    }
    EXPECT_EQ(CFArrayGetValueAtIndex(a, -1), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 5), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 4), values[4]);
}

TEST(Array, MutatorsLeaveImmutableArraysAlone) {
    std::vector<Token> tokens = {{1}, {2}};
    const void *values[] = {&tokens[0]};
    CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values, 1, &cftest::kTokenArrayCallBacks);
    // The cast changes only the type. The object is still immutable, and each mutator has to
    // notice that by itself.
    auto *forced = const_cast<CFMutableArrayRef>(array);
    CFArrayAppendValue(forced, &tokens[1]);
    CFArrayInsertValueAtIndex(forced, 0, &tokens[1]);
    CFArraySetValueAtIndex(forced, 0, &tokens[1]);
    CFArrayAppendArray(forced, array, CFRangeMake(0, 1));
    CFArrayRemoveValueAtIndex(forced, 0);
    CFArrayRemoveAllValues(forced);
    EXPECT_EQ(ValuesOf(array), std::vector<const void *>{&tokens[0]});
    EXPECT_EQ(tokens[0].refs, 1);
    // A refused value must not be retained either, or it would leak.
    EXPECT_EQ(tokens[1].refs, 0);
    CFRelease(array);
}

TEST(Array, CapacityCapsTheCount) {
    std::vector<Token> tokens = {{1}, {2}, {3}, {4}};
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 3, &cftest::kTokenArrayCallBacks);
    for (int i = 0; i < 3; ++i) CFArrayAppendValue(array, &tokens[static_cast<size_t>(i)]);
    // Append, insert and set at count are the three ways to add one value, and each must refuse
    // the fourth.
    CFArrayAppendValue(array, &tokens[3]);
    CFArrayInsertValueAtIndex(array, 0, &tokens[3]);
    CFArraySetValueAtIndex(array, 3, &tokens[3]);  // would append
    EXPECT_EQ(CFArrayGetCount(array), 3);
    EXPECT_EQ(tokens[3].refs, 0);

    // Leaves [1, 2] by token id and one free slot under the limit of 3.
    CFArrayRemoveValueAtIndex(array, 2);
    // Two would not fit in the one free slot: nothing is appended.
    CFArrayAppendArray(array, array, CFRangeMake(0, 2));
    EXPECT_EQ(ValuesOf(array), (std::vector<const void *>{&tokens[0], &tokens[1]}));
    // A single value does fit, and the array is full again.
    CFArrayAppendArray(array, array, CFRangeMake(1, 1));
    EXPECT_EQ(ValuesOf(array), (std::vector<const void *>{&tokens[0], &tokens[1], &tokens[1]}));
    CFArraySetValueAtIndex(array, 0, &tokens[3]);  // replacing needs no room
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), &tokens[3]);

    EXPECT_EQ(CFArrayCreateMutableCopy(kCFAllocatorDefault, 2, array), nullptr);  // cannot hold the source
    EXPECT_EQ(CFArrayCreateMutable(kCFAllocatorDefault, -1, nullptr), nullptr);
    // The copy has a limit of its own: it starts with 3 values and may hold 4, so the first append
    // below succeeds and the second is dropped.
    CFMutableArrayRef copy = CFArrayCreateMutableCopy(kCFAllocatorDefault, 4, array);
    CFArrayAppendValue(copy, &tokens[2]);
    CFArrayAppendValue(copy, &tokens[2]);
    EXPECT_EQ(CFArrayGetCount(copy), 4);
    CFRelease(copy);
    CFRelease(array);
    for (Token &t : tokens) EXPECT_EQ(t.refs, 0);
}

TEST(Array, CopiesShareValuesAndKeepTheCallbacks) {
    std::vector<Token> tokens = {{1}, {2}, {3}};
    CFMutableArrayRef source = CFArrayCreateMutable(kCFAllocatorDefault, 0, &cftest::kTokenArrayCallBacks);
    CFArrayAppendValue(source, &tokens[0]);
    CFArrayAppendValue(source, &tokens[1]);
    CFArrayRef fixed = CFArrayCreateCopy(kCFAllocatorDefault, source);
    CFMutableArrayRef editable = CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, source);
    // One reference for each of the three arrays: source, fixed and editable.
    EXPECT_EQ(tokens[0].refs, 3);
    EXPECT_EQ(tokens[1].refs, 3);

    // From here each array goes its own way; an edit to one must not show in the other two.
    CFArrayRemoveValueAtIndex(source, 0);
    CFArrayAppendValue(editable, &tokens[2]);  // retained through the copied callbacks
    EXPECT_EQ(tokens[2].refs, 1);
    EXPECT_EQ(ValuesOf(fixed), (std::vector<const void *>{&tokens[0], &tokens[1]}));
    EXPECT_EQ(ValuesOf(source), (std::vector<const void *>{&tokens[1]}));
    EXPECT_EQ(ValuesOf(editable), (std::vector<const void *>{&tokens[0], &tokens[1], &tokens[2]}));

    // An immutable array cannot change, so its copy is the array itself.
    CFArrayRef again = CFArrayCreateCopy(kCFAllocatorDefault, fixed);
    EXPECT_EQ(again, fixed);
    // The copy returned the same object with one more reference, so again and fixed each need
    // their own release.
    CFRelease(again);
    CFRelease(fixed);
    CFRelease(editable);
    CFRelease(source);
    for (Token &t : tokens) EXPECT_EQ(t.refs, 0);
}

TEST(Array, EqualityIsElementWiseInOrder) {
    CFOwner a(cftest::MakeData("a")), b(cftest::MakeData("b"));
    // Equal bytes in separate objects, to tell comparison by content from comparison by pointer.
    CFOwner a2(cftest::MakeData("a")), b2(cftest::MakeData("b"));
    // The array comes back with a reference that the CFOwner around each call takes over.
    auto make = [](std::vector<const void *> values, const CFArrayCallBacks *callbacks) {
        return CFArrayCreate(kCFAllocatorDefault, values.data(), static_cast<CFIndex>(values.size()),
                             callbacks);
    };
    CFOwner ab(make({a.get(), b.get()}, &kCFTypeArrayCallBacks));
    CFOwner ab2(make({a2.get(), b2.get()}, &kCFTypeArrayCallBacks));
    CFOwner ba(make({b.get(), a.get()}, &kCFTypeArrayCallBacks));
    CFOwner aOnly(make({a.get()}, &kCFTypeArrayCallBacks));
    CFOwner plain(make({a.get(), b.get()}, nullptr));
    CFOwner plain2(make({a2.get(), b2.get()}, nullptr));
    CFOwner editable(CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, ab2.get()));

    EXPECT_TRUE(CFEqual(ab.get(), ab2.get()));
    EXPECT_TRUE(CFEqual(ab.get(), editable.get()));
    // Equal objects must have equal hashes, or they could not serve as the same dictionary key;
    // that holds between mutable and immutable arrays too.
    EXPECT_EQ(CFHash(ab.get()), CFHash(ab2.get()));
    EXPECT_EQ(CFHash(ab.get()), CFHash(editable.get()));
    EXPECT_FALSE(CFEqual(ab.get(), ba.get()));
    EXPECT_FALSE(CFEqual(ab.get(), aOnly.get()));
    // Without callbacks, values are compared by identity.
    EXPECT_TRUE(CFEqual(plain.get(), ab.get()));
    // Same content but different objects, so these two differ although ab and ab2 above are equal.
    EXPECT_FALSE(CFEqual(plain.get(), plain2.get()));
}

TEST(Array, EmptyImmutableArraysAreOneSharedObject) {
    CFArrayRef created = CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayRef taken = cf::CreateArrayTakingValues(nullptr, 0, false);
    CFMutableArrayRef empty = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    // Copying an empty mutable array as immutable leads to the same shared object.
    CFArrayRef copied = CFArrayCreateCopy(kCFAllocatorDefault, empty);
    EXPECT_EQ(created, taken);
    EXPECT_EQ(created, copied);
    EXPECT_EQ(CFGetRetainCount(created), LONG_MAX);  // immortal
    EXPECT_EQ(CFArrayGetCount(created), 0);
    EXPECT_EQ(CFArrayGetValueAtIndex(created, 0), nullptr);

    // A mutable copy must be a new object: if it were the shared one, appending would change every
    // empty array in the program.
    CFMutableArrayRef grown = CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, created);
    CFArrayAppendValue(grown, CFSTR("x"));
    EXPECT_EQ(CFArrayGetCount(grown), 1);
    EXPECT_EQ(CFArrayGetCount(created), 0);
    CFRelease(grown);
    CFRelease(created);
    CFRelease(taken);
    CFRelease(copied);
    CFRelease(empty);

    // An empty array with other callbacks is its own object and keeps them for its copies.
    Token t{1};
    // Sharing the common empty object here would lose the token callbacks. The count of 1 after
    // the append to the copy shows that they were passed on.
    CFArrayRef tokenEmpty = CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &cftest::kTokenArrayCallBacks);
    CFMutableArrayRef tokenCopy = CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, tokenEmpty);
    CFArrayAppendValue(tokenCopy, &t);
    EXPECT_EQ(t.refs, 1);
    CFRelease(tokenCopy);
    CFRelease(tokenEmpty);
    EXPECT_EQ(t.refs, 0);
}

TEST(Array, TakingValuesAdoptsTheReferences) {
    for (bool mutableArray : {false, true}) {
        SCOPED_TRACE(mutableArray ? "mutable" : "immutable");
        CFTypeRef values[3] = {cftest::MakeData("x"), cftest::MakeData("y"), cftest::MakeData("z")};
        for (CFTypeRef v : values) CFRetain(v);  // the test's own reference; the other goes to the array
        CFArrayRef array = cf::CreateArrayTakingValues(values, 3, mutableArray);
        ASSERT_NE(array, nullptr);
        // One reference is the test's and one is the array's. A count of 3 would mean that the
        // array had retained the values instead of adopting them.
        for (CFTypeRef v : values) EXPECT_EQ(CFGetRetainCount(v), 2);
        const CFTypeRef *inside = cf::ArrayValues(array);
        EXPECT_TRUE(std::equal(inside, inside + 3, values));
        if (mutableArray) {
            CFArrayAppendValue(const_cast<CFMutableArrayRef>(array), values[0]);  // retains
            // Adoption covers only the values passed at creation. The appended one is retained as
            // usual, so values[0] has the test's reference and two slots.
            EXPECT_EQ(CFGetRetainCount(values[0]), 3);
        }
        CFRelease(array);
        for (CFTypeRef v : values) {
            // The array has given back one reference per slot, both of those for values[0], and
            // the test's own is left.
            EXPECT_EQ(CFGetRetainCount(v), 1);
            CFRelease(v);
        }
    }
}

TEST(Array, DescriptionListsEveryValue) {
    CFOwner data(cftest::MakeData("payload"));
    const void *values[] = {data.get(), CFSTR("second")};
    CFOwner array(CFArrayCreate(kCFAllocatorDefault, values, 2, &kCFTypeArrayCallBacks));
    std::string text = cftest::Describe(array.get());
    // Searched for as a part of the text, so whatever precedes the brace is not checked.
    EXPECT_NE(text.find("{type = immutable, count = 2, values = (\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t0 : " + cftest::Describe(data.get()) + "\n"), std::string::npos) << text;
    // The closing parenthesis and brace follow the last value directly, so this also checks that
    // nothing is listed after it.
    EXPECT_NE(text.find("\t1 : " + cftest::Describe(CFSTR("second")) + "\n)}"), std::string::npos) << text;

    // Without callbacks a value is shown by its address.
    static int plainValue;
    const void *plain[] = {&plainValue};
    CFOwner pointers(CFArrayCreate(kCFAllocatorDefault, plain, 1, nullptr));
    char expected[64];
    // Formatted with %p at run time, because the address differs from run to run.
    std::snprintf(expected, sizeof expected, "\t0 : <%p>\n", static_cast<void *>(&plainValue));
    EXPECT_NE(cftest::Describe(pointers.get()).find(expected), std::string::npos);
}

}  // namespace
