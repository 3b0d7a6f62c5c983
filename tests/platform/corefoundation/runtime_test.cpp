// Object model: reference counts, immortal objects, type dispatch and allocators.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime.h"

namespace {

// Exercises the rules every object shares: a count that starts at 1, frees at 0 and stays exact
// between threads, a top value that marks an object as immortal, and dispatch by type for equality
// and descriptions. Most tests go through the public calls; the saturation test writes the count
// in the object header, because reaching the top by retaining would take far too long. The
// allocator test follows a caller's callbacks from creation to the release of their info.
TEST(Runtime, CountsGoUpAndDownAndTheLastReleaseFrees) {
    const UInt8 bytes[] = {1, 2, 3};
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes, 3);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(CFGetRetainCount(data), 1);
    EXPECT_EQ(CFRetain(data), data);
    EXPECT_EQ(CFGetRetainCount(data), 2);
    CFRelease(data);
    EXPECT_EQ(CFGetRetainCount(data), 1);
    CFRelease(data);  // freed here; the sanitizer build reports a leak or a double free otherwise
}

TEST(Runtime, CountsStayExactUnderConcurrentRetainAndRelease) {
    const UInt8 byte = 7;
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, &byte, 1);
    ASSERT_NE(data, nullptr);
    std::vector<std::thread> threads;
    // Four threads make 200000 balanced pairs each, so the count must end at 1. A lost update
    // would leave another number or free the data early. The main thread keeps its own reference
    // until all have joined, which keeps the object alive throughout.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([data] {
            for (int i = 0; i < 200000; ++i) {
                CFRetain(data);
                CFRelease(data);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(CFGetRetainCount(data), 1);
    CFRelease(data);
}

TEST(Runtime, ImmortalObjectsIgnoreRetainAndRelease) {
    CFTypeRef immortals[] = {CFSTR("constant"),         kCFBooleanTrue,  kCFBooleanFalse, kCFNull,
                             kCFAllocatorSystemDefault, kCFAllocatorNull};
    for (CFTypeRef object : immortals) {
        // The count is compared with its earlier value, since no particular number is promised for
        // immortal objects. Three releases and one retain would leave an ordinary object two
        // lower.
        CFIndex before = CFGetRetainCount(object);
        for (int i = 0; i < 3; ++i) CFRelease(object);  // would free or underflow an ordinary object
        CFRetain(object);
        EXPECT_EQ(CFGetRetainCount(object), before);
    }
}

TEST(Runtime, CountSaturatesInsteadOfWrappingToZero) {
    const UInt8 byte = 1;
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, &byte, 1);
    ASSERT_NE(data, nullptr);
    // The cast goes through void because the data type and the header are unrelated to the
    // compiler.
    auto *header =
        const_cast<CFRuntimeBase *>(static_cast<const CFRuntimeBase *>(static_cast<const void *>(data)));
    // One below the top, so a single retain reaches it. With plain counting the two releases would
    // then bring it down to two below; saturated, it stays put and IsImmortal holds.
    header->_rc = __kCFImmortalRC - 1;
    CFRetain(data);  // reaches the top: from now on the object is never freed
    CFRelease(data);
    CFRelease(data);
    EXPECT_TRUE(cf::IsImmortal(data));
    EXPECT_EQ(CFDataGetLength(data), 1);
    header->_rc = 1;  // hand it back to ordinary counting so the test frees it
    CFRelease(data);
}

TEST(Runtime, NullIsToleratedAndTypesDispatch) {
    CFRelease(nullptr);
    EXPECT_EQ(CFRetain(nullptr), nullptr);
    // Null has type ID 0, and as the next lines show it equals only null.
    EXPECT_EQ(CFGetTypeID(nullptr), 0u);
    EXPECT_FALSE(CFEqual(nullptr, CFSTR("a")));
    EXPECT_TRUE(CFEqual(nullptr, nullptr));
    EXPECT_EQ(CFGetTypeID(kCFNull), CFNullGetTypeID());
    EXPECT_EQ(CFGetTypeID(CFSTR("a")), CFStringGetTypeID());
    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
    EXPECT_NE(CFStringGetTypeID(), CFArrayGetTypeID());
    // Objects of different types are never equal, whatever their contents.
    int one = 1;
    // The number 1, the boolean true and the string "1" look alike, but their types differ, so
    // they must compare unequal.
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &one);
    EXPECT_FALSE(CFEqual(number, kCFBooleanTrue));
    EXPECT_FALSE(CFEqual(CFSTR("1"), number));
    CFRelease(number);
}

TEST(Runtime, DescriptionsExistForEveryType) {
    int one = 1;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &one);
    CFTypeRef objects[] = {CFSTR("text"), number, kCFBooleanTrue, kCFNull, kCFAllocatorSystemDefault};
    for (CFTypeRef object : objects) {
        // A copied description belongs to the caller, who must release it.
        CFStringRef description = CFCopyDescription(object);
        ASSERT_NE(description, nullptr);
        EXPECT_GT(CFStringGetLength(description), 0);
        CFRelease(description);
    }
    CFStringRef text = CFCopyDescription(CFSTR("text"));
    // A string's description is its own text, with no decoration around it.
    EXPECT_TRUE(CFEqual(text, CFSTR("text")));
    CFRelease(text);
    CFRelease(number);
}

// Tallies the callbacks below. The allocator holds only a pointer to it, so it must outlive the
// allocator.
struct CountingAllocator {
    int allocations = 0;
    int deallocations = 0;
    int released = 0;
};

TEST(Runtime, AllocatorsFromAContextCallItAndReleaseItsInfo) {
    CountingAllocator counts;
    // Zeroing leaves the callbacks that are not set below null, among them retain and reallocate.
    CFAllocatorContext context = {};
    context.info = &counts;
    // The callbacks are C function pointers, which only lambdas without captures convert to; their
    // state therefore has to come through `info`.
    context.release = [](const void *info) {
        ++static_cast<CountingAllocator *>(const_cast<void *>(info))->released;
    };
    context.allocate = [](CFIndex size, CFOptionFlags, void *info) -> void * {
        ++static_cast<CountingAllocator *>(info)->allocations;
        return malloc(static_cast<size_t>(size));
    };
    context.deallocate = [](void *ptr, void *info) {
        ++static_cast<CountingAllocator *>(info)->deallocations;
        free(ptr);
    };
    // The allocator object itself comes from the default allocator, so it does not add to the
    // counts, and one block gives exactly one allocation.
    CFAllocatorRef allocator = CFAllocatorCreate(kCFAllocatorDefault, &context);
    ASSERT_NE(allocator, nullptr);
    void *block = CFAllocatorAllocate(allocator, 32, 0);
    ASSERT_NE(block, nullptr);
    CFAllocatorDeallocate(allocator, block);
    EXPECT_EQ(counts.allocations, 1);
    EXPECT_EQ(counts.deallocations, 1);
    // Drops the last reference, which must call the context's release once for `info`.
    CFRelease(allocator);
    EXPECT_EQ(counts.released, 1);

    EXPECT_EQ(CFAllocatorAllocate(kCFAllocatorNull, 16, 0), nullptr);
    // The pointer is to a local variable, so a real attempt to free it would be an error.
    CFAllocatorDeallocate(kCFAllocatorNull, &counts);  // frees nothing
    void *system = CFAllocatorAllocate(kCFAllocatorSystemDefault, 16, 0);
    EXPECT_NE(system, nullptr);
    // The block came from the system allocator and goes back through the default one, so both must
    // use the same heap.
    CFAllocatorDeallocate(kCFAllocatorDefault, system);
}

}  // namespace
