// Data: copies, bytes used in place with their deallocators, mutable growth, ranges, equality.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container_test_values.h"
#include "data_internal.h"

namespace {

// Returns a copy, so the result stays valid after the data object is changed or released.
std::vector<UInt8> BytesOf(CFDataRef data) {
    const UInt8 *bytes = CFDataGetBytePtr(data);
    return std::vector<UInt8>(bytes, bytes + CFDataGetLength(data));
}

// The buffer comes from malloc because its receivers give it back with free(). Whoever gets the
// pointer owns it; null means that the allocation failed.
UInt8 *MallocCopy(const std::vector<UInt8> &bytes) {
    auto *copy = static_cast<UInt8 *>(std::malloc(bytes.size()));
    if (copy != nullptr) std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

TEST(Data, CreateCopiesTheBytes) {
    UInt8 source[] = {1, 2, 3};
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, source, 3);
    ASSERT_NE(data, nullptr);
    // Changing the source after creation would show through if the object had kept the pointer
    // instead of copying.
    source[0] = 9;
    EXPECT_EQ(BytesOf(data), (std::vector<UInt8>{1, 2, 3}));
    EXPECT_EQ(CFGetTypeID(data), CFDataGetTypeID());
    // The cast only satisfies the parameter type. Immutable data answers null here, which other
    // tests use to tell the two kinds apart.
    EXPECT_EQ(CFDataGetMutableBytePtr(const_cast<CFMutableDataRef>(data)), nullptr);
    CFRelease(data);

    // A null pointer is accepted when the length is zero, and the empty object still offers a
    // non-null byte pointer. With a length of 1 the same null pointer is refused below.
    CFDataRef empty = CFDataCreate(kCFAllocatorDefault, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CFDataGetLength(empty), 0);
    EXPECT_NE(CFDataGetBytePtr(empty), nullptr);
    CFRelease(empty);

    EXPECT_EQ(CFDataCreate(kCFAllocatorDefault, nullptr, 1), nullptr);
    EXPECT_EQ(CFDataCreate(kCFAllocatorDefault, source, -1), nullptr);
}

// A caller-made allocator that records what is given back to it.
struct AllocatorLog {
    int deallocations = 0;
    const void *freed = nullptr;
    int releases = 0;
    // Copy of releases taken when the bytes are given back. It starts at -1 so that 0, the
    // expected value, can't be mistaken for "no deallocation happened".
    int releasesBeforeDeallocation = -1;
};

// Uses malloc to match the free() in LoggedDeallocate.
void *LoggedAllocate(CFIndex size, CFOptionFlags, void *) { return std::malloc(static_cast<size_t>(size)); }
void LoggedDeallocate(void *ptr, void *info) {
    auto *log = static_cast<AllocatorLog *>(info);
    ++log->deallocations;
    log->freed = ptr;
    log->releasesBeforeDeallocation = log->releases;
    std::free(ptr);
}
// Core Foundation calls this when the allocator itself is destroyed, so releases == 1 means that
// its last reference is gone.
void LoggedRelease(const void *info) { ++static_cast<AllocatorLog *>(const_cast<void *>(info))->releases; }

TEST(Data, NoCopyGivesTheBytesToACustomAllocatorAndHoldsIt) {
    AllocatorLog log;
    // The fields are positional: version, info, retain, release, copyDescription, allocate,
    // reallocate, deallocate, preferredSize. With no retain callback, info is the plain address of
    // log, so log must outlive the allocator.
    CFAllocatorContext context = {
        0, &log, nullptr, LoggedRelease, nullptr, LoggedAllocate, nullptr, LoggedDeallocate, nullptr};
    CFAllocatorRef allocator = CFAllocatorCreate(kCFAllocatorDefault, &context);
    ASSERT_NE(allocator, nullptr);
    auto *bytes = static_cast<UInt8 *>(CFAllocatorAllocate(allocator, 4, 0));
    ASSERT_NE(bytes, nullptr);
    std::memcpy(bytes, "abcd", 4);

    CFDataRef data = CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, 4, allocator);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(CFDataGetBytePtr(data), bytes);
    // One reference belongs to this test and one to the data, which needs the allocator later to
    // give the bytes back.
    EXPECT_EQ(CFGetRetainCount(allocator), 2);
    CFRelease(allocator);  // the data's reference keeps it alive
    EXPECT_EQ(log.releases, 0);
    EXPECT_EQ(log.deallocations, 0);

    // Drops the last reference to the data, which sets off the whole chain: the bytes go back
    // through LoggedDeallocate, then the data's reference to the allocator is dropped and
    // LoggedRelease runs.
    CFRelease(data);
    EXPECT_EQ(log.deallocations, 1);
    EXPECT_EQ(log.freed, bytes);
    EXPECT_EQ(log.releasesBeforeDeallocation, 0);  // the bytes go back before the allocator goes
    EXPECT_EQ(log.releases, 1);
}

TEST(Data, NoCopyHonoursTheStandardDeallocators) {
    // kCFAllocatorNull: the bytes stay the caller's (a stack buffer would crash free()).
    UInt8 stackBytes[] = {5, 6, 7};
    CFDataRef borrowed = CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, stackBytes, 3, kCFAllocatorNull);
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(CFDataGetBytePtr(borrowed), stackBytes);
    CFRelease(borrowed);
    EXPECT_EQ(stackBytes[0], 5);

    // The others free(); the sanitizer build reports a leak if they do not.
    for (CFAllocatorRef deallocator : {kCFAllocatorDefault, kCFAllocatorSystemDefault, kCFAllocatorMalloc}) {
        // A new buffer for each round, because releasing the data frees it.
        UInt8 *bytes = MallocCopy({1, 2});
        ASSERT_NE(bytes, nullptr);
        CFDataRef data = CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, 2, deallocator);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(CFDataGetBytePtr(data), bytes);
        CFRelease(data);
    }

    EXPECT_EQ(CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, nullptr, 2, kCFAllocatorNull), nullptr);
}

TEST(Data, CopiesShareOnlyWhatCannotChange) {
    CFDataRef owned = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>("xyz"), 3);
    ASSERT_NE(owned, nullptr);
    CFDataRef ownedCopy = CFDataCreateCopy(kCFAllocatorDefault, owned);
    // Immutable data that owns its bytes is not duplicated: the copy is the same object with one
    // more reference, so both releases below are needed.
    EXPECT_EQ(ownedCopy, owned);
    CFRelease(ownedCopy);
    CFRelease(owned);

    // Borrowed bytes may be freed by their owner once the original goes: the copy takes its own.
    UInt8 buffer[] = {1, 2, 3};
    CFDataRef borrowed = CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, buffer, 3, kCFAllocatorNull);
    ASSERT_NE(borrowed, nullptr);
    CFDataRef borrowedCopy = CFDataCreateCopy(kCFAllocatorDefault, borrowed);
    ASSERT_NE(borrowedCopy, nullptr);
    EXPECT_NE(borrowedCopy, borrowed);
    EXPECT_NE(CFDataGetBytePtr(borrowedCopy), buffer);
    // The write must not reach the copy. The buffer now holds 9, 2, 3, which is what the mutable
    // data further down receives.
    buffer[0] = 9;
    EXPECT_EQ(BytesOf(borrowedCopy), (std::vector<UInt8>{1, 2, 3}));
    CFRelease(borrowedCopy);
    CFRelease(borrowed);

    // An immutable copy of mutable data does not follow later changes.
    CFMutableDataRef growing = CFDataCreateMutable(kCFAllocatorDefault, 0);
    ASSERT_NE(growing, nullptr);
    CFDataAppendBytes(growing, buffer, 3);
    // Taken when the data holds 9, 2, 3. The second append brings the original to six bytes, and
    // the snapshot must keep its three.
    CFDataRef snapshot = CFDataCreateCopy(kCFAllocatorDefault, growing);
    ASSERT_NE(snapshot, nullptr);
    CFDataAppendBytes(growing, buffer, 3);
    buffer[1] = 0;
    EXPECT_EQ(BytesOf(snapshot), (std::vector<UInt8>{9, 2, 3}));
    EXPECT_EQ(CFDataGetMutableBytePtr(const_cast<CFMutableDataRef>(snapshot)), nullptr);
    CFRelease(snapshot);
    CFRelease(growing);
}

TEST(Data, GetBytesCopiesOnlyRangesInsideTheData) {
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>("abcdef"), 6);
    ASSERT_NE(data, nullptr);
    struct Case {
        CFRange range;
        const char *expected;  // the 8-byte buffer afterwards, pre-filled with '.'
    };
    // A range that does not fit copies nothing at all, not even the part inside: {5, 2} would end
    // at 7 of 6, so "f" is not copied. {1, LONG_MAX} catches a bounds check that adds location and
    // length, since that sum overflows. {6, 0} is an empty range at the very end.
    const Case cases[] = {
        {{0, 6}, "abcdef.."},  {{2, 3}, "cde....."}, {{6, 0}, "........"},  {{5, 2}, "........"},
        {{-1, 2}, "........"}, {{7, 1}, "........"}, {{0, -1}, "........"}, {{1, LONG_MAX}, "........"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.range.location << "+" << c.range.length);
        // Eight dots and a terminator. The longest copy is six bytes, so the terminator survives
        // and the buffer can be compared as a string.
        char buffer[9] = "........";
        CFDataGetBytes(data, c.range, reinterpret_cast<UInt8 *>(buffer));
        EXPECT_STREQ(buffer, c.expected);
    }
    CFRelease(data);
}

TEST(Data, MutableDataGrowsAndZeroFillsWhatSetLengthAdds) {
    CFMutableDataRef data = CFDataCreateMutable(kCFAllocatorDefault, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(CFDataGetMutableBytePtr(data), nullptr);
    std::vector<UInt8> expected;
    for (int i = 0; i < 1000; ++i) {
        // The first two bytes encode i, so a lost or misplaced chunk is noticed: 999 is 0x3E7 and
        // gives E7 03 EE. The loop appends 3000 bytes in small steps, which makes the storage grow
        // repeatedly.
        UInt8 chunk[3] = {static_cast<UInt8>(i), static_cast<UInt8>(i >> 8), 0xEE};
        CFDataAppendBytes(data, chunk, 3);
        expected.insert(expected.end(), chunk, chunk + 3);
    }
    ASSERT_EQ(BytesOf(data), expected);

    // Bytes cut off by a shorter length must not come back when the data grows again.
    CFDataSetLength(data, 2);
    // The first six bytes were 00 00 EE 01 00 EE. After the cut to two, positions 2 to 5 must read
    // as zero, although the old values may still lie in the storage.
    CFDataSetLength(data, 6);
    EXPECT_EQ(BytesOf(data), (std::vector<UInt8>{0, 0, 0, 0, 0, 0}));
    // The pointer is fetched again instead of being kept, because a change of length can move the
    // bytes. The 0x55 marks the last byte that the next growth has to preserve.
    CFDataGetMutableBytePtr(data)[5] = 0x55;
    CFDataSetLength(data, 5000);
    ASSERT_EQ(CFDataGetLength(data), 5000);
    EXPECT_EQ(CFDataGetBytePtr(data)[5], 0x55);
    for (CFIndex i = 6; i < 5000; ++i) ASSERT_EQ(CFDataGetBytePtr(data)[i], 0) << "byte " << i;
    CFRelease(data);
}

TEST(Data, AppendingItsOwnBytesSurvivesTheBufferMoving) {
    CFMutableDataRef data = CFDataCreateMutable(kCFAllocatorDefault, 0);
    ASSERT_NE(data, nullptr);
    CFDataAppendBytes(data, reinterpret_cast<const UInt8 *>("ab"), 2);
    std::string expected = "ab";
    for (int i = 0; i < 8; ++i) {
        // The source is the data's own storage, so growing may move or free the very bytes being
        // appended. Eight doublings take the 2 bytes to 512, enough to need more room several
        // times.
        CFDataAppendBytes(data, CFDataGetBytePtr(data), CFDataGetLength(data));
        expected += expected;
    }
    std::vector<UInt8> bytes = BytesOf(data);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    CFRelease(data);
}

TEST(Data, CappedDataRefusesToGrowPastItsCapacity) {
    CFMutableDataRef data = CFDataCreateMutable(kCFAllocatorDefault, 4);
    ASSERT_NE(data, nullptr);
    CFDataAppendBytes(data, reinterpret_cast<const UInt8 *>("abc"), 3);
    // 3 + 2 exceeds the capacity of 4, so the append is refused as a whole; "d" alone would have
    // fitted but is not added.
    CFDataAppendBytes(data, reinterpret_cast<const UInt8 *>("de"), 2);
    EXPECT_EQ(BytesOf(data), (std::vector<UInt8>{'a', 'b', 'c'}));
    CFDataSetLength(data, 5);
    EXPECT_EQ(CFDataGetLength(data), 3);
    // Exactly the capacity is still allowed, and the added byte is zero.
    CFDataSetLength(data, 4);
    EXPECT_EQ(BytesOf(data), (std::vector<UInt8>{'a', 'b', 'c', 0}));
    // A length that would overflow leaves the data as it was (the bytes are never read).
    CFDataAppendBytes(data, reinterpret_cast<const UInt8 *>("x"), LONG_MAX);
    CFDataSetLength(data, -1);
    EXPECT_EQ(CFDataGetLength(data), 4);
    CFRelease(data);

    // Immutable data ignores the mutators.
    CFDataRef fixed = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>("ab"), 2);
    ASSERT_NE(fixed, nullptr);
    // The mutators return nothing, so the unchanged length is the only sign that the calls were
    // ignored.
    CFDataSetLength(const_cast<CFMutableDataRef>(fixed), 10);
    CFDataAppendBytes(const_cast<CFMutableDataRef>(fixed), reinterpret_cast<const UInt8 *>("c"), 1);
    EXPECT_EQ(CFDataGetLength(fixed), 2);
    CFRelease(fixed);
}

TEST(Data, MutableCopyRespectsItsCapacity) {
    CFDataRef source = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>("abcd"), 4);
    ASSERT_NE(source, nullptr);
    // A capacity of 3 can't hold the four source bytes, so no copy is made, rather than a
    // shortened one.
    EXPECT_EQ(CFDataCreateMutableCopy(kCFAllocatorDefault, 3, source), nullptr);
    for (CFIndex capacity : {CFIndex{0}, CFIndex{4}, CFIndex{10}}) {
        SCOPED_TRACE(capacity);
        CFMutableDataRef copy = CFDataCreateMutableCopy(kCFAllocatorDefault, capacity, source);
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(CFEqual(copy, source));
        CFDataAppendBytes(copy, reinterpret_cast<const UInt8 *>("e"), 1);
        // Capacity 0 sets no limit and 10 leaves room, so the append gives 5 bytes. A capacity of
        // 4 is already full, and the length stays 4.
        EXPECT_EQ(CFDataGetLength(copy), capacity == 4 ? 4 : 5);
        EXPECT_EQ(CFDataGetLength(source), 4);
        CFRelease(copy);
    }
    CFRelease(source);
}

// The buffer belongs to the callee from the moment of the call, so no free() appears here, not
// even for the refused length. That length is cast to size_t before 1 is added, since LONG_MAX + 1
// would overflow as a signed value.
TEST(Data, TakingABufferOwnsItEvenOnFailure) {
    CFDataRef fixed = cf::CreateDataTakingBuffer(MallocCopy({1, 2, 3}), 3, false);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(CFDataGetMutableBytePtr(const_cast<CFMutableDataRef>(fixed)), nullptr);
    auto growing = const_cast<CFMutableDataRef>(cf::CreateDataTakingBuffer(MallocCopy({1, 2, 3}), 3, true));
    ASSERT_NE(growing, nullptr);
    EXPECT_TRUE(CFEqual(fixed, growing));
    CFDataAppendBytes(growing, reinterpret_cast<const UInt8 *>("\x04"), 1);
    EXPECT_EQ(BytesOf(growing), (std::vector<UInt8>{1, 2, 3, 4}));
    CFRelease(growing);
    CFRelease(fixed);
    // A length no data can have: the buffer is freed (the sanitizer build reports a leak otherwise).
    EXPECT_EQ(cf::CreateDataTakingBuffer(MallocCopy({1}), static_cast<size_t>(LONG_MAX) + 1, false), nullptr);
}

TEST(Data, EqualBytesAreEqualWhateverTheStorage) {
    std::vector<UInt8> longBytes(200, 0x11);
    // Differs from longBytes only in the last of 200 bytes, so equality has to compare to the end
    // and can't rest on a hash of the first bytes.
    std::vector<UInt8> differentTail = longBytes;
    differentTail.back() = 0x12;
    UInt8 borrowed[] = {1, 2, 3};
    CFMutableDataRef mutableData = CFDataCreateMutable(kCFAllocatorDefault, 0);
    ASSERT_NE(mutableData, nullptr);
    CFDataAppendBytes(mutableData, borrowed, 3);
    // A row owns one reference to a and one to b, which the loop releases. That is why mutableData
    // is retained when it is put into the table.
    struct Case {
        const char *what;
        CFDataRef a;
        CFDataRef b;
        bool equal;
    };
    const Case cases[] = {
        {"copied and borrowed", CFDataCreate(kCFAllocatorDefault, borrowed, 3),
         CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, borrowed, 3, kCFAllocatorNull), true},
        {"immutable and mutable", CFDataCreate(kCFAllocatorDefault, borrowed, 3),
         static_cast<CFDataRef>(CFRetain(mutableData)), true},
        {"empty and empty", CFDataCreate(kCFAllocatorDefault, nullptr, 0),
         static_cast<CFDataRef>(CFDataCreateMutable(kCFAllocatorDefault, 0)), true},
        {"prefix", CFDataCreate(kCFAllocatorDefault, borrowed, 2),
         CFDataCreate(kCFAllocatorDefault, borrowed, 3), false},
        {"differ after the hashed prefix", CFDataCreate(kCFAllocatorDefault, longBytes.data(), 200),
         CFDataCreate(kCFAllocatorDefault, differentTail.data(), 200), false},
        {"same long bytes", CFDataCreate(kCFAllocatorDefault, longBytes.data(), 200),
         cf::CreateDataTakingBuffer(MallocCopy(longBytes), 200, false), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.a, nullptr);
        ASSERT_NE(c.b, nullptr);
        EXPECT_EQ(static_cast<bool>(CFEqual(c.a, c.b)), c.equal);
        EXPECT_EQ(static_cast<bool>(CFEqual(c.b, c.a)), c.equal);
        // Equal objects must have equal hashes. The reverse is not required, so nothing is checked
        // about the hashes of unequal pairs.
        if (c.equal) {
            EXPECT_EQ(CFHash(c.a), CFHash(c.b));
        }
        CFRelease(c.a);
        CFRelease(c.b);
    }
    CFRelease(mutableData);
}

TEST(Data, DescriptionShowsLengthAndBytes) {
    CFDataRef small = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>("\x01\x02\xAB"), 3);
    ASSERT_NE(small, nullptr);
    std::string text = cftest::Describe(small);
    // rfind with position 0 matches only at the start, so this tests a prefix. The address that
    // follows varies between runs and is left out of both checks.
    EXPECT_EQ(text.rfind("<CFData 0x", 0), 0u) << text;
    EXPECT_NE(text.find(">{length = 3, bytes = 0x0102ab}"), std::string::npos) << text;
    CFRelease(small);

    // Byte i has the value i, so the expected text can be worked out: the first 16 bytes are 00 to
    // 0f, and the last 16 are 84 to 99, that is 54 to 63 in hex. The bytes between them are
    // replaced by dots, while the three bytes above are shown in full.
    std::vector<UInt8> counting(100);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<UInt8>(i);
    CFDataRef large = CFDataCreate(kCFAllocatorDefault, counting.data(), 100);
    ASSERT_NE(large, nullptr);
    text = cftest::Describe(large);
    EXPECT_NE(text.find("{length = 100, bytes = 0x000102030405060708090a0b0c0d0e0f ... "
                        "5455565758595a5b5c5d5e5f60616263}"),
              std::string::npos)
        << text;
    CFRelease(large);
}

}  // namespace
