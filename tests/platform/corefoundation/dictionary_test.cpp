// Dictionaries: references taken and given back through the callbacks, many keys against a model,
// enumeration order, hashing discipline, copies, capacity limits, equality and the property-list
// codec's fast paths.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "container_internal.h"
#include "container_test_values.h"

namespace {

using cftest::Token;
using kestrin::CFOwner;

// What a dictionary holds, as two parallel lists: values[i] belongs to keys[i]. The defaulted
// equality compares pointers and positions, so two Pairs match only when they name the same
// objects in the same order; equal but distinct objects do not match.
struct Pairs {
    std::vector<const void *> keys, values;
    bool operator==(const Pairs &) const = default;
};

// Reads the contents through the bulk getter. That call writes through bare pointers and knows
// nothing of the vectors' sizes, so both must already have room for the full count.
Pairs PairsOf(CFDictionaryRef dict) {
    auto n = static_cast<size_t>(CFDictionaryGetCount(dict));
    Pairs out{std::vector<const void *>(n), std::vector<const void *>(n)};
    CFDictionaryGetKeysAndValues(dict, out.keys.data(), out.values.data());
    return out;
}

// Reads the same contents through the per-entry callback, so tests can require both ways of
// enumerating to agree. The lambda captures nothing, which lets it convert to a plain C function
// pointer; the result travels through the context argument instead.
Pairs AppliedPairsOf(CFDictionaryRef dict) {
    Pairs out;
    CFDictionaryApplyFunction(
        dict,
        [](const void *key, const void *value, void *context) {
            static_cast<Pairs *>(context)->keys.push_back(key);
            static_cast<Pairs *>(context)->values.push_back(value);
        },
        &out);
    return out;
}

// The caller owns the result and must release it or hand it to a CFOwner. Null callbacks mean
// plain pointers, compared by address and never retained. A capacity of 0 sets no limit, while a
// positive one is a hard cap on the count.
CFMutableDictionaryRef MakeMutable(const CFDictionaryKeyCallBacks *keys,
                                   const CFDictionaryValueCallBacks *values, CFIndex capacity = 0) {
    return CFDictionaryCreateMutable(kCFAllocatorDefault, capacity, keys, values);
}

CFMutableDictionaryRef MakeTypeDictionary() {
    return MakeMutable(&kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

struct CallbacksCase {
    const char *name;
    const CFDictionaryKeyCallBacks *keys;
    const CFDictionaryValueCallBacks *values;
    // References the dictionary takes on each stored key and each stored value: 1 with retaining
    // callbacks, 0 with none. The expected counts are built from it.
    CFIndex referencesPerSlot;
};

TEST(Dictionary, TakesAndGivesBackReferencesThroughItsCallbacks) {
    // Same functions as the constants but at other addresses, so a dictionary that knows the
    // standard callbacks only by address must still retain and release through these.
    const CFDictionaryKeyCallBacks copiedKeys = kCFTypeDictionaryKeyCallBacks;
    const CFDictionaryValueCallBacks copiedValues = kCFTypeDictionaryValueCallBacks;
    const CallbacksCase cases[] = {
        {"kCFType", &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks, 1},
        {"copies of kCFType", &copiedKeys, &copiedValues, 1},
        {"none", nullptr, nullptr, 0},
    };
    for (const CallbacksCase &c : cases) {
        SCOPED_TRACE(c.name);
        CFOwner key(cftest::MakeData("key")), first(cftest::MakeData("1")), second(cftest::MakeData("2"));
        // Each object starts with one reference, its CFOwner's, so whatever exceeds 1 belongs to a
        // dictionary.
        auto count = [](const auto &o) { return CFGetRetainCount(o.get()); };
        CFIndex e = c.referencesPerSlot;
        {
            CFOwner dict(MakeMutable(c.keys, c.values));
            auto *m = dict.get();
            CFDictionarySetValue(m, key.get(), first.get());
            EXPECT_EQ(count(key), 1 + e);
            EXPECT_EQ(count(first), 1 + e);
            // The key is already stored, so its count must not rise a second time; only the values
            // trade places, with first going back to 1.
            CFDictionarySetValue(m, key.get(), second.get());  // replaces
            EXPECT_EQ(count(key), 1 + e);
            EXPECT_EQ(count(first), 1);
            EXPECT_EQ(count(second), 1 + e);
            CFDictionaryRemoveValue(m, key.get());
            EXPECT_EQ(count(key), 1);
            EXPECT_EQ(count(second), 1);
            // Puts the key back so that two dictionaries hold it at once. With e = 1 the key then
            // counts 3: its owner, dict and fixed. The value second counts 2, since only fixed
            // holds it.
            CFDictionaryAddValue(m, key.get(), first.get());
            const void *keys[] = {key.get()}, *values[] = {second.get()};
            CFOwner fixed(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, c.keys, c.values));
            EXPECT_EQ(count(key), 1 + 2 * e);
            EXPECT_EQ(count(second), 1 + e);
        }
        // Both dictionaries ended with the block above, so these counts show that destroying a
        // dictionary returns everything it still held.
        EXPECT_EQ(count(key), 1);
        EXPECT_EQ(count(first), 1);
        EXPECT_EQ(count(second), 1);
    }
}

TEST(Dictionary, ReplacingKeepsTheStoredKeyAndTheNewValueAlive) {
    CFOwner key(cftest::MakeData("k")), equalKey(cftest::MakeData("k")), value(cftest::MakeData("v"));
    CFOwner dict(MakeTypeDictionary());
    auto *m = dict.get();
    CFDictionarySetValue(m, key.get(), value.get());
    CFStringRef newer = CFSTR("newer");
    // equalKey has the same bytes as key but is another object. The entry is found by equality and
    // only its value changes, so key stays stored and equalKey is never retained.
    CFDictionarySetValue(m, equalKey.get(), CFSTR("new"));
    CFDictionaryReplaceValue(m, equalKey.get(), newer);
    Pairs pairs = PairsOf(m);
    EXPECT_EQ(pairs.keys, std::vector<const void *>{key.get()});
    EXPECT_EQ(pairs.values, std::vector<const void *>{newer});
    EXPECT_EQ(CFGetRetainCount(equalKey.get()), 1);

    // The dictionary holds the only reference; releasing the old value before retaining the new
    // one would free it here.
    CFDataRef only = cftest::MakeData("only");
    CFDictionarySetValue(m, key.get(), only);
    CFRelease(only);
    // The value passed in is the very one being replaced. Its count must come out as 1: the
    // dictionary's reference neither lost nor doubled.
    CFDictionarySetValue(m, key.get(), CFDictionaryGetValue(m, key.get()));
    EXPECT_EQ(CFGetRetainCount(CFDictionaryGetValue(m, key.get())), 1);
}

// One storing function and what it does in the two situations that tell the three apart: the key
// is missing, or it is already there.
struct PutCase {
    const char *name;
    void (*put)(CFMutableDictionaryRef, const void *, const void *);
    bool addsWhenAbsent;
    bool replacesWhenPresent;
};

TEST(Dictionary, AddSetAndReplaceActOnlyWhereTheyShould) {
    // Only the addresses of these variables matter. Without callbacks the dictionary compares
    // pointers and never reads what they point to.
    static int present, absent, oldValue, newValue;
    const PutCase cases[] = {
        {"Add", CFDictionaryAddValue, true, false},
        {"Set", CFDictionarySetValue, true, true},
        {"Replace", CFDictionaryReplaceValue, false, true},
    };
    for (const PutCase &c : cases) {
        SCOPED_TRACE(c.name);
        CFOwner dict(MakeMutable(nullptr, nullptr));
        auto *m = dict.get();
        // One key is stored beforehand and the other is not, so the two calls through c.put try
        // both situations. The count ends at 2 only if the absent key was added.
        CFDictionarySetValue(m, &present, &oldValue);
        c.put(m, &present, &newValue);
        c.put(m, &absent, &newValue);
        EXPECT_EQ(CFDictionaryGetValue(m, &present), c.replacesWhenPresent ? &newValue : &oldValue);
        EXPECT_EQ(CFDictionaryContainsKey(m, &absent), c.addsWhenAbsent);
        EXPECT_EQ(CFDictionaryGetCount(m), c.addsWhenAbsent ? 2 : 1);
    }
}

// CFDictionaryGetValue returns null both for a missing key and for a stored null, so only the
// boolean result of this call can separate them.
TEST(Dictionary, GetValueIfPresentTellsAnAbsentKeyFromANullValue) {
    static int withNull, missing;
    CFOwner dict(MakeMutable(nullptr, nullptr));
    auto *m = dict.get();
    CFDictionarySetValue(m, &withNull, nullptr);
    CFDictionarySetValue(m, nullptr, &withNull);  // a null key is a key like any other here

    // The address of missing serves as a marker: a found null must overwrite it, and a failed
    // lookup must leave it in place.
    const void *value = &missing;
    EXPECT_TRUE(CFDictionaryGetValueIfPresent(m, &withNull, &value));
    EXPECT_EQ(value, nullptr);
    value = &missing;
    EXPECT_FALSE(CFDictionaryGetValueIfPresent(m, &missing, &value));
    EXPECT_EQ(value, &missing);  // untouched
    EXPECT_TRUE(CFDictionaryGetValueIfPresent(m, nullptr, &value));
    EXPECT_EQ(value, &withNull);
    EXPECT_EQ(CFDictionaryGetCountOfKey(m, &withNull), 1);
    EXPECT_EQ(CFDictionaryGetCountOfKey(m, &missing), 0);
    EXPECT_TRUE(CFDictionaryContainsValue(m, nullptr));
    EXPECT_EQ(CFDictionaryGetCountOfValue(m, &withNull), 1);
}

TEST(Dictionary, EnumeratesInInsertionOrder) {
    static int a, b, c, d;
    CFOwner dict(MakeMutable(nullptr, nullptr));
    auto *m = dict.get();
    // Each key first maps to itself, which makes the later changes easy to see in the values.
    for (int *key : {&a, &b, &c, &d}) CFDictionarySetValue(m, key, key);
    CFDictionaryRemoveValue(m, &b);
    CFDictionarySetValue(m, &b, &a);  // re-added: goes last
    CFDictionarySetValue(m, &a, &d);  // replaced: keeps its place
    // Removing b leaves a, c, d; adding it again gives a, c, d, b. Replacing the value of a
    // changes the first value to d but moves nothing.
    Pairs expected{{&a, &c, &d, &b}, {&d, &c, &d, &a}};
    EXPECT_EQ(PairsOf(m), expected);
    EXPECT_EQ(AppliedPairsOf(m), expected);
}

// One run of the random test: how keys are compared, how many different keys there are, and how
// many edits to make. A null keyCallbacks also means that keys are not retained, which the
// reference check depends on.
struct ModelCase {
    const char *name;
    const CFDictionaryKeyCallBacks *keyCallbacks;
    size_t keySpace;
    int steps;
};

// Random adds, sets, replaces and removes against a map that also records insertion order. The
// dictionary grows, fills with holes and compacts many times on the way.
TEST(Dictionary, ManyEditsMatchAMap) {
    const ModelCase cases[] = {
        {"pointer keys", nullptr, 40000, 100000},
        {"token keys", &cftest::kTokenKeyCallBacks, 40000, 100000},
        {"colliding hashes", &cftest::kCollidingTokenKeyCallBacks, 600, 6000},
    };
    for (const ModelCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each key has its own id, so tokens are equal exactly when their addresses are, and the
        // model can use the address as its key. Neither vector may be resized afterwards, since
        // the dictionary and the model both point into them. With only 64 values, many entries
        // share one.
        std::vector<Token> keys(c.keySpace), values(64);
        for (size_t i = 0; i < keys.size(); ++i) keys[i].id = static_cast<long>(i);
        for (size_t i = 0; i < values.size(); ++i) values[i].id = static_cast<long>(i);
        // What the model knows of an entry. The map sorts by address, so the place in insertion
        // order has to be recorded separately.
        struct Slot {
            const void *value;
            long order;
        };
        std::map<const void *, Slot> model;
        long nextOrder = 0;
        CFMutableDictionaryRef dict = MakeMutable(c.keyCallbacks, &cftest::kTokenValueCallBacks);
        // A fixed seed makes each run perform the same edits, so a failure at a given step can be
        // reproduced.
        std::mt19937 random(11);

        // Compares the whole dictionary with the model: count, order by both enumerations, a
        // lookup of each possible key, and the references held. A failing ASSERT in here returns
        // only from the lambda, so the caller has to test for a fatal failure itself.
        auto check = [&] {
            ASSERT_EQ(CFDictionaryGetCount(dict), static_cast<CFIndex>(model.size()));
            std::vector<std::pair<long, const void *>> byOrder;
            for (auto &[key, slot] : model) byOrder.emplace_back(slot.order, key);
            // No two entries share an order number, so the sort never falls back to comparing
            // addresses.
            std::sort(byOrder.begin(), byOrder.end());
            Pairs expected;
            for (auto &[order, key] : byOrder) {
                expected.keys.push_back(key);
                expected.values.push_back(model[key].value);
            }
            ASSERT_EQ(PairsOf(dict), expected);
            ASSERT_EQ(AppliedPairsOf(dict), expected);
            // Goes through all keys, not just the stored ones, so that a removed key which can
            // still be found, or is still retained, shows up.
            for (Token &key : keys) {
                auto it = model.find(&key);
                const void *value = nullptr;
                ASSERT_EQ(CFDictionaryGetValueIfPresent(dict, &key, &value), it != model.end());
                if (it != model.end()) {
                    ASSERT_EQ(value, it->second.value);
                }
                // A stored key is held once, however often it was set again; a key that is absent,
                // or a dictionary without key callbacks, gives 0.
                ASSERT_EQ(key.refs, c.keyCallbacks != nullptr && it != model.end() ? 1 : 0);
            }
            for (Token &value : values) {
                // A value is retained once for each entry that uses it, so three keys sharing a
                // value must give it a count of 3.
                long uses = std::count_if(model.begin(), model.end(),
                                          [&](auto &entry) { return entry.second.value == &value; });
                ASSERT_EQ(value.refs, uses);
            }
        };

        for (int step = 0; step < c.steps; ++step) {
            const void *key = &keys[random() % keys.size()];
            const void *value = &values[random() % values.size()];
            // Looked up before the edit, because it decides what the edit should do: the model is
            // changed only where the dictionary is expected to change.
            auto it = model.find(key);
            // Of eight equally likely draws, three set, one adds, one replaces and the remaining
            // three remove. Removals keep pace with insertions, which leaves holes among the
            // entries.
            switch (random() % 8) {
                case 0:
                case 1:
                case 2:
                    CFDictionarySetValue(dict, key, value);
                    if (it != model.end()) {
                        // Only the value changes; the order number stays, since replacing must not
                        // move an entry.
                        it->second.value = value;
                    } else {
                        model[key] = {value, nextOrder++};
                    }
                    break;
                case 3:
                    CFDictionaryAddValue(dict, key, value);
                    if (it == model.end()) model[key] = {value, nextOrder++};
                    break;
                case 4:
                    CFDictionaryReplaceValue(dict, key, value);
                    if (it != model.end()) it->second.value = value;
                    break;
                default:
                    CFDictionaryRemoveValue(dict, key);
                    // The order number goes with the entry, so a key added again later gets a new,
                    // higher one and is expected at the end.
                    if (it != model.end()) model.erase(it);
                    break;
            }
            // Runs the costly full check four times, the last one after the final step: with 6000
            // steps, after steps 1499, 2999, 4499 and 5999, counted from 0. The number of steps
            // must be at least 4, or the divisor becomes zero.
            if ((step + 1) % (c.steps / 4) == 0) {
                SCOPED_TRACE(testing::Message() << "after step " << step);
                check();
                // Stops at the first mismatch instead of repeating it, yet still reaches the
                // release below.
                if (testing::Test::HasFatalFailure()) break;
            }
        }
        // Releasing the dictionary must give back every key and value it still holds, however the
        // edits ended.
        CFRelease(dict);
        for (Token &t : keys) EXPECT_EQ(t.refs, 0);
        for (Token &t : values) EXPECT_EQ(t.refs, 0);
    }
}

TEST(Dictionary, HashesEachKeyOnceAndComparesOnlyEqualHashes) {
    // 6 keys fit the index-free small table; 300 need the index.
    for (long n : {6L, 300L}) {
        SCOPED_TRACE(testing::Message() << n << " keys");
        std::vector<Token> keys(static_cast<size_t>(n));
        for (long i = 0; i < n; ++i) keys[static_cast<size_t>(i)].id = i;
        // The call counters are shared by all token callbacks, so they are cleared before each
        // part that is measured.
        cftest::calls = {};
        CFMutableDictionaryRef dict = MakeMutable(&cftest::kTokenKeyCallBacks, nullptr);
        for (Token &key : keys) CFDictionarySetValue(dict, &key, &key);
        EXPECT_EQ(cftest::calls.hash, n);  // growing does not hash again
        // All ids differ, and no key may be compared with another while the table is filled: the
        // stored hashes alone must tell them apart.
        EXPECT_EQ(cftest::calls.equal, 0);

        CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, dict);
        EXPECT_TRUE(CFEqual(copy, dict));
        EXPECT_EQ(cftest::calls.hash, n);  // copies and comparisons reuse the stored hashes

        cftest::calls = {};
        // One probe matches nothing; the other is a separate object with the id of the last key,
        // so pointer identity cannot find it and the equal callback has to run, exactly once.
        Token absent{n + 1000}, equalToLast{n - 1};
        EXPECT_FALSE(CFDictionaryContainsKey(dict, &absent));
        EXPECT_EQ(cftest::calls.equal, 0);
        EXPECT_EQ(CFDictionaryGetValue(dict, &equalToLast), &keys.back());
        EXPECT_EQ(cftest::calls.equal, 1);
        // One hash for each of the two probes; the stored keys are not hashed again.
        EXPECT_EQ(cftest::calls.hash, 2);
        CFRelease(copy);
        CFRelease(dict);
    }
}

TEST(Dictionary, MutableCopiesAreShallowAndIndependent) {
    CFOwner key(cftest::MakeData("key")), value(cftest::MakeData("value")), other(cftest::MakeData("other"));
    CFOwner source(MakeTypeDictionary());
    auto *s = source.get();
    CFDictionarySetValue(s, key.get(), value.get());
    CFOwner copy(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, s));
    auto *c = copy.get();
    EXPECT_EQ(CFDictionaryGetValue(c, key.get()), value.get());  // the same object, not a copy
    // Three holders: the CFOwner, the source and the copy.
    EXPECT_EQ(CFGetRetainCount(value.get()), 3);

    // From here each dictionary is changed in turn and the other is checked. The source gets a new
    // value and a second key, yet the copy still has one entry with the old value; emptying the
    // copy then leaves the source at two.
    CFDictionarySetValue(s, key.get(), other.get());
    CFDictionarySetValue(s, other.get(), other.get());
    EXPECT_EQ(CFDictionaryGetValue(c, key.get()), value.get());
    EXPECT_EQ(CFDictionaryGetCount(c), 1);
    CFDictionaryRemoveValue(c, key.get());
    EXPECT_EQ(CFDictionaryGetCount(s), 2);

    // Copies keep the source's callbacks.
    Token t{1};
    CFOwner tokens(MakeMutable(&cftest::kTokenKeyCallBacks, &cftest::kTokenValueCallBacks));
    // The source is empty, so the copy can learn its callbacks only from the source itself and not
    // from any entry.
    CFOwner tokenCopy(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, tokens.get()));
    CFDictionarySetValue(tokenCopy.get(), &t, &t);
    // The same token is key and value of one entry, and each role takes a reference.
    EXPECT_EQ(t.refs, 2);
    CFOwner plain(MakeMutable(nullptr, nullptr));
    CFOwner plainCopy(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, plain.get()));
    CFDictionarySetValue(plainCopy.get(), key.get(), value.get());
    // The source replaced this value and the first copy removed it, so only the CFOwner's
    // reference is left. A count of 2 would mean that a copy of a dictionary without callbacks had
    // begun to retain.
    EXPECT_EQ(CFGetRetainCount(value.get()), 1);
    CFDictionaryRemoveAllValues(tokenCopy.get());
    EXPECT_EQ(t.refs, 0);
}

TEST(Dictionary, CapacityCapsTheCount) {
    std::vector<Token> tokens = {{1}, {2}, {3}};
    // Room for two entries. A third key is refused silently by both Set and Add, and a refused
    // token must not stay retained.
    CFMutableDictionaryRef dict = MakeMutable(&cftest::kTokenKeyCallBacks, &cftest::kTokenValueCallBacks, 2);
    CFDictionarySetValue(dict, &tokens[0], &tokens[0]);
    CFDictionarySetValue(dict, &tokens[1], &tokens[1]);
    CFDictionarySetValue(dict, &tokens[2], &tokens[2]);
    CFDictionaryAddValue(dict, &tokens[2], &tokens[2]);
    EXPECT_EQ(CFDictionaryGetCount(dict), 2);
    EXPECT_EQ(tokens[2].refs, 0);
    CFDictionarySetValue(dict, &tokens[0], &tokens[2]);  // replacing needs no room
    EXPECT_EQ(CFDictionaryGetValue(dict, &tokens[0]), &tokens[2]);

    // Removing and adding at the cap, over and over, reuses the room the removals leave.
    for (int round = 0; round < 50; ++round) {
        // Takes out the key that has been in longest and puts in the one that is missing. Starting
        // with tokens 0 and 1, round 0 swaps 0 for 2, round 1 swaps 1 for 0, and round 2 swaps 2
        // for 1, which restores the start. So out is always present and in is always absent.
        Token &out = tokens[static_cast<size_t>(round % 3)];
        Token &in = tokens[static_cast<size_t>((round + 2) % 3)];
        CFDictionaryRemoveValue(dict, &out);
        CFDictionarySetValue(dict, &in, &in);
        ASSERT_EQ(CFDictionaryGetCount(dict), 2);
        ASSERT_TRUE(CFDictionaryContainsKey(dict, &in));
    }

    EXPECT_EQ(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 1, dict), nullptr);  // cannot hold it
    EXPECT_EQ(MakeMutable(nullptr, nullptr, -1), nullptr);
    // Two entries copied under a cap of 3 leave room for one more: extra[0] gets in and extra[1]
    // is refused. The cap is the one given here, not the source's 2.
    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 3, dict);
    Token extra[2] = {{10}, {11}};
    CFDictionarySetValue(copy, &extra[0], &extra[0]);
    CFDictionarySetValue(copy, &extra[1], &extra[1]);
    EXPECT_EQ(CFDictionaryGetCount(copy), 3);
    EXPECT_EQ(extra[1].refs, 0);
    CFRelease(copy);
    CFRelease(dict);
    for (Token &t : tokens) EXPECT_EQ(t.refs, 0);
    EXPECT_EQ(extra[0].refs, 0);
}

TEST(Dictionary, EqualityAndHashIgnoreOrder) {
    CFOwner a(cftest::MakeData("a")), b(cftest::MakeData("b")), c(cftest::MakeData("c"));
    // Equal bytes in separate objects, so that the comparisons below cannot succeed by pointer
    // identity.
    CFOwner a2(cftest::MakeData("a")), b2(cftest::MakeData("b")), c2(cftest::MakeData("c"));
    // Builds an immutable dictionary from two lists, which must be equally long, as only the
    // number of keys is passed on.
    auto make = [](std::vector<const void *> keys, std::vector<const void *> values) {
        return CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                                  static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks);
    };
    CFOwner forward(make({a.get(), b.get(), c.get()}, {CFSTR("1"), CFSTR("2"), CFSTR("3")}));
    CFOwner backward(make({c2.get(), b2.get(), a2.get()}, {CFSTR("3"), CFSTR("2"), CFSTR("1")}));
    CFOwner otherValue(make({a.get(), b.get(), c.get()}, {CFSTR("1"), CFSTR("2"), CFSTR("4")}));
    // Differs in one key only by type: a string "c" where the others have data holding the byte
    // "c".
    CFOwner otherKey(make({a.get(), b.get(), CFSTR("c")}, {CFSTR("1"), CFSTR("2"), CFSTR("3")}));
    CFOwner fewer(make({a.get(), b.get()}, {CFSTR("1"), CFSTR("2")}));
    // Mutable, and equal to the others all the same: neither equality nor the hash may depend on
    // whether a dictionary can be edited.
    CFOwner editable(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, backward.get()));

    EXPECT_TRUE(CFEqual(forward.get(), backward.get()));
    EXPECT_TRUE(CFEqual(backward.get(), forward.get()));
    EXPECT_TRUE(CFEqual(forward.get(), editable.get()));
    EXPECT_EQ(CFHash(forward.get()), CFHash(backward.get()));
    EXPECT_EQ(CFHash(forward.get()), CFHash(editable.get()));
    EXPECT_FALSE(CFEqual(forward.get(), otherValue.get()));
    EXPECT_FALSE(CFEqual(forward.get(), otherKey.get()));
    EXPECT_FALSE(CFEqual(forward.get(), fewer.get()));

    // Dictionaries whose keys hash differently still compare by their keys.
    std::vector<Token> keys = {{1}, {2}, {3}, {4}};
    CFOwner spread(MakeMutable(&cftest::kTokenKeyCallBacks, nullptr));
    CFOwner colliding(MakeMutable(&cftest::kCollidingTokenKeyCallBacks, nullptr));
    for (Token &key : keys) CFDictionarySetValue(spread.get(), &key, nullptr);
    // Inserted in reverse, so the two dictionaries differ in their order as well as in their key
    // callbacks. Both directions of CFEqual are tried because either side's callbacks could drive
    // the comparison.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        CFDictionarySetValue(colliding.get(), &*key, nullptr);
    }
    EXPECT_TRUE(CFEqual(spread.get(), colliding.get()));
    EXPECT_TRUE(CFEqual(colliding.get(), spread.get()));
}

TEST(Dictionary, DuplicateKeysKeepOneEntryAndReleaseTheRestOnce) {
    // k1 and k1b are equal keys; the first key object stays, the last value wins.
    for (int flavour = 0; flavour < 3; ++flavour) {
        const char *names[] = {"CFDictionaryCreate", "taking, immutable", "taking, mutable"};
        SCOPED_TRACE(names[flavour]);
        CFTypeRef k1 = cftest::MakeData("k"), k2 = cftest::MakeData("other"), k1b = cftest::MakeData("k");
        CFTypeRef v1 = cftest::MakeData("v1"), v2 = cftest::MakeData("v2"), v3 = cftest::MakeData("v3");
        CFTypeRef keys[] = {k1, k2, k1b}, values[] = {v1, v2, v3};
        CFDictionaryRef dict;
        if (flavour == 0) {
            dict = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
        } else {
            // CFDictionaryCreate retains what it stores, while the taking call uses up one
            // reference for each object passed. The extra retain leaves the test its own
            // reference, so the counts below hold for all three.
            for (CFTypeRef object : {k1, k2, k1b, v1, v2, v3}) CFRetain(object);  // handed to the dictionary
            dict = cf::CreateDictionaryTakingPairs(keys, values, 3, flavour == 2);
        }
        ASSERT_NE(dict, nullptr);
        // k1 is stored with v1 and k2 with v2; then k1b matches k1 and puts v3 in place of v1.
        // That leaves k1 with v3 and k2 with v2, while k1b and v1 drop out.
        EXPECT_EQ(PairsOf(dict), (Pairs{{k1, k2}, {v3, v2}}));
        EXPECT_EQ(CFGetRetainCount(k1), 2);
        EXPECT_EQ(CFGetRetainCount(k2), 2);
        // The dropped objects are back at the test's single reference. A count of 2 would be a
        // leaked reference, and a count of 0 could not be seen, as the object would be gone.
        EXPECT_EQ(CFGetRetainCount(k1b), 1);
        EXPECT_EQ(CFGetRetainCount(v1), 1);
        EXPECT_EQ(CFGetRetainCount(v2), 2);
        EXPECT_EQ(CFGetRetainCount(v3), 2);
        CFRelease(dict);
        for (CFTypeRef object : {k1, k2, k1b, v1, v2, v3}) {
            // One reference each, the test's own, which the next line gives up.
            EXPECT_EQ(CFGetRetainCount(object), 1);
            CFRelease(object);
        }
    }
}

TEST(Dictionary, TakingPairsBuildsLargeTablesThatFindEveryKey) {
    std::vector<CFTypeRef> keys, values;
    for (int i = 0; i < 1000; ++i) {
        keys.push_back(cftest::MakeData(std::to_string(i).c_str()));
        values.push_back(cftest::MakeData(std::to_string(-i).c_str()));
    }
    // The dictionary takes over the only reference to each object, so nothing is released here,
    // and the pointers in keys and values are good only as long as dict lives.
    CFOwner dict(cf::CreateDictionaryTakingPairs(keys.data(), values.data(), 1000, false));
    ASSERT_EQ(CFDictionaryGetCount(dict.get()), 1000);
    for (int i = 0; i < 1000; ++i) {
        // A new object with the same bytes, so the entry has to be found by hash and content.
        CFOwner probe(cftest::MakeData(std::to_string(i).c_str()));
        ASSERT_EQ(CFDictionaryGetValue(dict.get(), probe.get()), values[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(PairsOf(dict.get()), (Pairs{keys, values}));
}

TEST(Dictionary, EmptyImmutableDictionariesAreOneSharedObject) {
    CFDictionaryRef created =
        CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    CFDictionaryRef taken = cf::CreateDictionaryTakingPairs(nullptr, nullptr, 0, false);
    CFMutableDictionaryRef empty = MakeTypeDictionary();
    // Copied from an empty mutable dictionary, to show that an immutable copy also ends up as the
    // shared object rather than a new one.
    CFDictionaryRef copied = CFDictionaryCreateCopy(kCFAllocatorDefault, empty);
    EXPECT_EQ(created, taken);
    EXPECT_EQ(created, copied);
    EXPECT_EQ(CFGetRetainCount(created), LONG_MAX);  // immortal
    EXPECT_EQ(CFDictionaryGetValue(created, CFSTR("x")), nullptr);

    // Growing a mutable copy must not touch the shared empty dictionary, whose count is checked to
    // be still 0.
    CFMutableDictionaryRef grown = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, created);
    CFDictionarySetValue(grown, CFSTR("x"), CFSTR("y"));
    EXPECT_EQ(CFDictionaryGetCount(grown), 1);
    EXPECT_EQ(CFDictionaryGetCount(created), 0);
    // A mutable dictionary can be filled later, so it must never be the shared object, even when
    // it starts empty.
    CFDictionaryRef taking = cf::CreateDictionaryTakingPairs(nullptr, nullptr, 0, true);
    EXPECT_NE(taking, created);
    // created, taken and copied are one object, released here three times. Callers balance each
    // create with a release as usual and need not know that the object is shared.
    for (CFTypeRef object : {CFTypeRef(grown), CFTypeRef(created), CFTypeRef(taken), CFTypeRef(copied),
                             CFTypeRef(empty), CFTypeRef(taking)}) {
        CFRelease(object);
    }
}

TEST(Dictionary, CopyStringKeysAreCopiedOnInsert) {
    CFMutableStringRef key = CFStringCreateMutable(kCFAllocatorDefault, 0);
    CFStringAppendCString(key, "name", kCFStringEncodingUTF8);
    CFMutableDictionaryRef dict =
        MakeMutable(&kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef value = CFSTR("value");
    CFDictionarySetValue(dict, key, value);
    CFStringAppendCString(key, "-changed", kCFStringEncodingUTF8);  // the dictionary holds its own copy
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("name")), value);
    // The string now reads "name-changed", which was never stored, while the entry is still found
    // under "name".
    EXPECT_FALSE(CFDictionaryContainsKey(dict, key));
    // The stored key is another object, so the original was never retained.
    EXPECT_EQ(CFGetRetainCount(key), 1);
    CFRelease(dict);
    CFRelease(key);
}

TEST(Dictionary, KeepsItsOwnCopyOfTheCallbacks) {
    Token key{1}, value{2};
    CFDictionaryKeyCallBacks keyCallbacks = cftest::kTokenKeyCallBacks;
    CFDictionaryValueCallBacks valueCallbacks = cftest::kTokenValueCallBacks;
    CFMutableDictionaryRef dict = MakeMutable(&keyCallbacks, &valueCallbacks);
    // Clears the structs before the first insertion. A dictionary that had kept pointers to them
    // would now find null callbacks and would neither retain the pair nor match an equal key.
    std::memset(&keyCallbacks, 0, sizeof keyCallbacks);  // the caller's structs go away
    std::memset(&valueCallbacks, 0, sizeof valueCallbacks);
    CFDictionarySetValue(dict, &key, &value);
    Token equalKey{1};
    EXPECT_EQ(CFDictionaryGetValue(dict, &equalKey), &value);  // found through the copied equal and hash
    EXPECT_EQ(key.refs, 1);
    EXPECT_EQ(value.refs, 1);
    CFRelease(dict);
    EXPECT_EQ(key.refs, 0);
    EXPECT_EQ(value.refs, 0);
}

TEST(Dictionary, MutatorsLeaveImmutableDictionariesAlone) {
    Token key{1}, value{2};
    const void *keys[] = {&key}, *values[] = {&value};
    CFDictionaryRef dict = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                              &cftest::kTokenKeyCallBacks, &cftest::kTokenValueCallBacks);
    // The mutators accept only the mutable type; the cast changes the type and not the object, so
    // the dictionary itself has to refuse.
    auto *forced = const_cast<CFMutableDictionaryRef>(dict);
    Token other{3};
    // Tries each kind of change: a new key, a new value for a stored key, a removal and a
    // clearing. The token other must end with no references, so a refused call may not retain its
    // arguments either.
    CFDictionarySetValue(forced, &other, &other);
    CFDictionarySetValue(forced, &key, &other);
    CFDictionaryRemoveValue(forced, &key);
    CFDictionaryRemoveAllValues(forced);
    EXPECT_EQ(PairsOf(dict), (Pairs{{&key}, {&value}}));
    EXPECT_EQ(other.refs, 0);
    CFRelease(dict);
    EXPECT_EQ(key.refs, 0);
}

TEST(Dictionary, DescriptionListsEveryEntry) {
    CFOwner dict(MakeTypeDictionary());
    CFDictionarySetValue(dict.get(), CFSTR("first"), CFSTR("one"));
    CFDictionarySetValue(dict.get(), CFSTR("second"), kCFBooleanTrue);
    std::string text = cftest::Describe(dict.get());
    // The number before each entry is its place in insertion order. Keys and values are described
    // by their own descriptions, which are computed here rather than spelled out.
    std::string expectedEntries =
        "{type = mutable, count = 2, entries =>\n\t0 : " + cftest::Describe(CFSTR("first")) + " = " +
        cftest::Describe(CFSTR("one")) + "\n\t1 : " + cftest::Describe(CFSTR("second")) + " = " +
        cftest::Describe(kCFBooleanTrue) + "\n}";
    // Searches for the entries within the text, since whatever comes before the brace is not part
    // of this check. The full text is printed on failure.
    EXPECT_NE(text.find(expectedEntries), std::string::npos) << text;
}

}  // namespace
