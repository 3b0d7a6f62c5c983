// The shared helpers' one real contract (an empty mutable array, or null in the slot when it cannot be
// made) and the RAII owners.
#include <gtest/gtest.h>

#include "failing_allocator.h"
#include "platform/common/cf_owner.h"
#include "plist/pl_utilities.h"
#include "runtime.h"
#include "status_names.h"

namespace {

using kestrin::CFOwner;
using kestrin::MallocOwner;

TEST(PLUtilitiesTest, ArrayCreateMutableStoresAnEmptyRetainingArray) {
    CFMutableArrayRef array =
        reinterpret_cast<CFMutableArrayRef>(const_cast<void *>(static_cast<const void *>(kCFBooleanTrue)));
    ASSERT_EQ(noErr, PLArrayCreateMutable(&array));
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(CFArrayGetTypeID(), CFGetTypeID(array));
    EXPECT_TRUE(cf::IsMutable(array));
    EXPECT_EQ(0, CFArrayGetCount(array));
    // kCFTypeArrayCallBacks: the array retains what it holds, and there is no capacity limit.
    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, "v", kCFStringEncodingUTF8);
    for (int i = 0; i < 1000; ++i) CFArrayAppendValue(array, value);
    EXPECT_EQ(1000, CFArrayGetCount(array));
    EXPECT_EQ(1001, CFGetRetainCount(value));
    CFRelease(array);
    EXPECT_EQ(1, CFGetRetainCount(value));
    CFRelease(value);
}

// Under the failing allocator each allocation of the creation fails in turn: the slot then holds null,
// never what it held before, and the status says so; otherwise it holds a new empty mutable array.
TEST(PLUtilitiesTest, ArrayCreateMutableStoresNullWhenCreationFails) {
    struct Outcome {
        OSStatus status;
        bool stored;        // the slot holds something
        bool emptyMutable;  // and it is an empty mutable array
    };
    CFMutableArrayRef const stale =
        reinterpret_cast<CFMutableArrayRef>(const_cast<void *>(static_cast<const void *>(kCFBooleanTrue)));
    kestrin_test::ForEveryAllocationFailure(
        [&] {
            CFMutableArrayRef array = stale;
            Outcome outcome{PLArrayCreateMutable(&array), array != nullptr, false};
            if (array != nullptr && array != stale) {
                outcome.emptyMutable = CFGetTypeID(array) == CFArrayGetTypeID() && cf::IsMutable(array) &&
                                       CFArrayGetCount(array) == 0;
                CFRelease(array);
            }
            return outcome;
        },
        [](const Outcome &outcome) {
            if (outcome.status == noErr) {
                EXPECT_TRUE(outcome.emptyMutable) << "noErr without an empty mutable array";
            } else {
                EXPECT_TRUE(kestrin_test::AllocationFailed()) << "a failure with no allocation failing";
                EXPECT_STATUS(coreFoundationUnknownErr, outcome.status);
                EXPECT_FALSE(outcome.stored) << "the slot does not hold null";
            }
        });
}

TEST(CFOwnerTest, ReleasesOnScopeExitUnlessHandedOn) {
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, "owned", kCFStringEncodingUTF8);
    CFRetain(string);
    { CFOwner owner(string); }
    EXPECT_EQ(1, CFGetRetainCount(string));

    CFRetain(string);
    CFStringRef handedOn = nullptr;
    {
        CFOwner owner(string);
        handedOn = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(2, CFGetRetainCount(handedOn));
    CFRelease(handedOn);

    {
        CFOwner<CFStringRef> owner;
        CFRetain(string);
        owner.reset(string);
        EXPECT_EQ(2, CFGetRetainCount(string));
        *owner.out() = static_cast<CFStringRef>(CFRetain(string));  // out() released the previous one
        EXPECT_EQ(2, CFGetRetainCount(string));
        CFOwner moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(string, moved.get());
    }
    EXPECT_EQ(1, CFGetRetainCount(string));
    CFRelease(string);
}

TEST(CFOwnerTest, MallocOwnerFreesAndHandsOn) {
    // Under the sanitizers a leak or a double free here fails the run.
    { MallocOwner<char> owner(static_cast<char *>(malloc(16))); }
    char *kept = nullptr;
    {
        MallocOwner<char> owner(static_cast<char *>(malloc(16)));
        kept = owner.release();
        EXPECT_FALSE(owner);
    }
    MallocOwner<char> owner;
    owner.reset(kept);
    owner.reset(static_cast<char *>(malloc(8)));
    EXPECT_NE(nullptr, owner.get());
}

}  // namespace
