// The shared helpers and the RAII owners.
#include <gtest/gtest.h>

#include "platform/common/cf_owner.h"
#include "plist/pl_utilities.h"
#include "runtime.h"

namespace {

using kestrin::CFOwner;
using kestrin::MallocOwner;

TEST(PLUtilitiesTest, ErrorsFromPointersAndBooleans) {
    int object = 0;
    EXPECT_EQ(coreFoundationUnknownErr, PLErrorFromPointer(nullptr));
    EXPECT_EQ(noErr, PLErrorFromPointer(&object));
    EXPECT_EQ(coreFoundationUnknownErr, PLErrorFromBoolean(0));
    const Boolean trueValues[] = {1, 2, 0x80, 0xFF};
    for (Boolean value : trueValues) EXPECT_EQ(noErr, PLErrorFromBoolean(value)) << int(value);
}

TEST(PLUtilitiesTest, ReleaseAcceptsNull) {
    PLRelease(nullptr);
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingUTF8);
    CFRetain(string);
    ASSERT_EQ(2, CFGetRetainCount(string));
    PLRelease(string);
    EXPECT_EQ(1, CFGetRetainCount(string));
    PLRelease(string);
}

TEST(PLUtilitiesTest, ArrayCreateMutableStoresAnEmptyRetainingArray) {
    CFMutableArrayRef array =
        reinterpret_cast<CFMutableArrayRef>(const_cast<void *>(static_cast<const void *>(kCFBooleanTrue)));
    ASSERT_EQ(noErr, PLArrayCreateMutable(&array));
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(CFArrayGetTypeID(), CFGetTypeID(array));
    EXPECT_TRUE(cf::isMutable(array));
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
