// Numbers and booleans: types kept, exact conversions, equality and order across types, sharing.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "container_test_values.h"
#include "number_internal.h"

namespace {

// Checks how numbers and booleans behave through the public CFNumber and CFBoolean calls, with the
// cf:: helpers used where an unsigned value or the stored representation is needed. Most tests are
// tables: each row builds its operands, and a loop then runs the same checks on the rows, with a
// trace message or printed text to tell a failing row from the others. Tables that allocate
// numbers declare a Numbers object first, which holds the references until the loop is over. The
// conversion test also passes its raw output buffer through ReadBack and IsFloatTarget, which must
// agree on which types are floating.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Up to 2^53 each integer has its own double; beyond it neighbouring doubles lie 2 apart. So
// 2^53+1 rounds to this value, which makes the pair a probe for comparisons and conversions that
// go through double.
constexpr double kTwo53 = 9007199254740992.0;
// One more than INT64_MAX, which itself rounds to this value as a double. It is the smallest
// double that no longer fits a signed 64-bit integer, while its negative is exactly INT64_MIN.
constexpr double kTwo63 = 9223372036854775808.0;
// One more than UINT64_MAX, and the double that UINT64_MAX rounds to.
constexpr double kTwo64 = 18446744073709551616.0;

// Owns the numbers a test makes and releases them at its end.
class Numbers {
  public:
    Numbers() = default;
    // A copy would hold the same references and release them a second time, so copying is ruled
    // out.
    Numbers(const Numbers &) = delete;
    Numbers &operator=(const Numbers &) = delete;
    ~Numbers() {
        for (CFTypeRef object : owned_) CFRelease(object);
    }

    template <class T>
    CFNumberRef make(CFNumberType type, T value) {
        // CFNumberCreate reads as many bytes through the pointer as the type calls for, so T must
        // have exactly that width. This is why callers cast, as in static_cast<int16_t>(5) for
        // kCFNumberSInt16Type, rather than pass a plain int.
        return keep(CFNumberCreate(kCFAllocatorDefault, type, &value));
    }
    CFNumberRef sint64(int64_t value) { return make(kCFNumberSInt64Type, value); }
    // The public CFNumberType values include no unsigned 64-bit type, so these numbers come from
    // the internal creator.
    CFNumberRef uint64(uint64_t value) { return keep(cf::CreateNumberUInt64(value)); }
    CFNumberRef float64(double value) { return make(kCFNumberFloat64Type, value); }
    CFNumberRef float32(float value) { return make(kCFNumberFloat32Type, value); }

  private:
    // Both ways of creating a number pass through here, so each created reference is recorded once
    // and released once.
    CFNumberRef keep(CFNumberRef number) {
        EXPECT_NE(number, nullptr);
        owned_.push_back(number);
        return number;
    }
    std::vector<CFTypeRef> owned_;
};

// Equality, hash and order are three views of one relation: a pair that compares as 0 must be
// equal and share a hash, and another pair must be unequal in both directions. The values go by
// mathematical size, whatever type holds them.
TEST(Number, EqualityHashAndOrderAgreeAcrossTypes) {
    Numbers n;
    struct Case {
        const char *what;
        CFNumberRef a;
        CFNumberRef b;
        // Written as -1, 0 or 1, the numeric values of the CFComparisonResult constants, so that
        // negating it gives the result for swapped operands.
        int order;  // of a against b
    };
    // Several rows defeat a comparison by simple conversion. As doubles, INT64_MAX and 2^63 would
    // be the same; as signed integers, UINT64_MAX would have the bits of -1. Float 0.1 widens to
    // about 0.1000000015, slightly above double 0.1, hence order 1. Unlike in IEEE comparison, NaN
    // here equals NaN and sorts above infinity.
    const Case cases[] = {
        {"int 3 and double 3.0", n.make(kCFNumberIntType, 3), n.float64(3.0), 0},
        {"char -1 and SInt64 -1", n.make(kCFNumberCharType, static_cast<char>(-1)), n.sint64(-1), 0},
        {"UInt64 5 is an ordinary 5", n.uint64(5), n.make(kCFNumberSInt16Type, static_cast<int16_t>(5)), 0},
        {"UInt64 max is not -1", n.uint64(UINT64_MAX), n.sint64(-1), 1},
        {"UInt64 2^63 and double 2^63", n.uint64(1ULL << 63), n.float64(kTwo63), 0},
        {"INT64_MAX is below double 2^63", n.sint64(INT64_MAX), n.float64(kTwo63), -1},
        {"INT64_MIN and double -2^63", n.sint64(INT64_MIN), n.float64(-kTwo63), 0},
        {"2^53+1 is above the double it rounds to", n.sint64((1LL << 53) + 1), n.float64(kTwo53), 1},
        {"2^53 and double 2^53", n.sint64(1LL << 53), n.float64(kTwo53), 0},
        {"UInt64 max is below double 2^64", n.uint64(UINT64_MAX), n.float64(kTwo64), -1},
        {"-0.0 and int 0", n.float64(-0.0), n.make(kCFNumberIntType, 0), 0},
        {"-0.0 and 0.0", n.float64(-0.0), n.float64(0.0), 0},
        {"NaN and the NaN constant", n.float64(kNaN), kCFNumberNaN, 0},
        {"float NaN and double NaN", n.float32(std::numeric_limits<float>::quiet_NaN()), kCFNumberNaN, 0},
        {"NaN sorts above infinity", kCFNumberNaN, kCFNumberPositiveInfinity, 1},
        {"float infinity and the constant", n.float32(std::numeric_limits<float>::infinity()),
         kCFNumberPositiveInfinity, 0},
        {"float 0.1 is not double 0.1", n.float32(0.1f), n.float64(0.1), 1},
        {"float 0.5 and double 0.5", n.float32(0.5f), n.float64(0.5), 0},
        {"2.5 lies above 2", n.float64(2.5), n.sint64(2), 1},
        {"-2.5 lies below -2", n.float64(-2.5), n.sint64(-2), -1},
        {"-2.5 lies above -3", n.float64(-2.5), n.sint64(-3), 1},
        {"shared and allocated 7", n.sint64(7), n.make(kCFNumberLongType, 7L), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool equal = c.order == 0;
        EXPECT_EQ(CFEqual(c.a, c.b), equal);
        EXPECT_EQ(CFEqual(c.b, c.a), equal);
        EXPECT_EQ(CFNumberCompare(c.a, c.b, nullptr), c.order);
        // The swapped call covers the mixed pairs from the other side, for instance a double on
        // the left and an integer on the right.
        EXPECT_EQ(CFNumberCompare(c.b, c.a, nullptr), -c.order);
        // Equal values must hash alike because a hashed collection looks for a key by its hash
        // first. Unequal values may share a hash, so nothing is asked of them.
        if (equal) {
            EXPECT_EQ(CFHash(c.a), CFHash(c.b));
        }
    }
}

// The list is strictly ascending and mixes signed, unsigned, float and double values, so a pair's
// positions alone tell the expected result. A new value must go at its exact place and must not
// equal one already there.
TEST(Number, CompareOrdersEveryKindOfValue) {
    Numbers n;
    // Neighbours are chosen to merge under careless conversion: INT64_MIN+1 rounds to -2^63 as a
    // double, 2^63+1 rounds to 2^63, and -1e-300 truncates to 0 as an integer.
    const CFNumberRef ascending[] = {
        kCFNumberNegativeInfinity,
        n.float64(-1e300),
        n.float64(-kTwo63 * 2),
        n.sint64(INT64_MIN),
        n.sint64(INT64_MIN + 1),
        n.float32(-1.5f),
        n.make(kCFNumberSInt8Type, static_cast<int8_t>(-1)),
        n.float64(-1e-300),
        n.sint64(0),
        n.float64(0.5),
        n.sint64(1),
        n.float64(kTwo53),
        n.sint64((1LL << 53) + 1),
        n.sint64(INT64_MAX),
        n.float64(kTwo63),
        n.uint64((1ULL << 63) + 1),
        n.uint64(UINT64_MAX),
        n.float64(kTwo64),
        n.float64(1e300),
        kCFNumberPositiveInfinity,
        kCFNumberNaN,
    };
    constexpr size_t kCount = sizeof ascending / sizeof ascending[0];
    for (size_t i = 0; i < kCount; ++i) {
        // Comparing with each later entry, not just the next one, also checks that the order is
        // transitive across types. The 21 values give 210 pairs, each tried in both directions.
        for (size_t j = i + 1; j < kCount; ++j) {
            SCOPED_TRACE(testing::Message() << "positions " << i << " and " << j);
            EXPECT_EQ(CFNumberCompare(ascending[i], ascending[j], nullptr), kCFCompareLessThan);
            EXPECT_EQ(CFNumberCompare(ascending[j], ascending[i], nullptr), kCFCompareGreaterThan);
            EXPECT_FALSE(CFEqual(ascending[i], ascending[j]));
        }
    }
}

// What CFNumberGetValue stores, read back through the target type's own width.
struct Stored {
    // ReadBack fills one of the two fields, according to the target type; the other keeps its
    // zero.
    int64_t integer = 0;
    double real = 0;
};

// Turns the raw bytes into a value wide enough for any target, so that a single table can hold
// expectations for 1-byte and 8-byte types alike.
Stored ReadBack(CFNumberType type, const unsigned char *bytes) {
    Stored stored;
    // The type of the sample decides how many bytes are copied. Going through memcpy avoids
    // reading the byte buffer through a pointer of another type, which alignment and aliasing
    // rules forbid.
    auto read = [bytes](auto sample) {
        std::memcpy(&sample, bytes, sizeof sample);
        return sample;
    };
    switch (type) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            // Signed int8_t is used even for kCFNumberCharType, since the sign of plain char
            // depends on the platform. Widening to int64_t then keeps the sign: byte 0xFF becomes
            // -1.
            stored.integer = read(int8_t{});
            break;
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            stored.integer = read(int16_t{});
            break;
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            stored.integer = read(int32_t{});
            break;
        case kCFNumberFloat32Type:
        case kCFNumberFloatType:
            stored.real = read(float{});
            break;
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
        case kCFNumberCGFloatType:
            stored.real = read(double{});
            break;
        // Takes the 8-byte integer targets: SInt64, long, long long, CFIndex and NSInteger. A
        // narrower type added to the conversion table needs its own case above, or bytes beyond
        // its width would be read as part of the value.
        default:
            stored.integer = read(int64_t{});
            break;
    }
    return stored;
}

// Must name the same types as the floating cases of ReadBack. A type missing here would have its
// integer field checked, which stays 0 for a floating target.
bool IsFloatTarget(CFNumberType type) {
    return type == kCFNumberFloat32Type || type == kCFNumberFloatType || type == kCFNumberFloat64Type ||
           type == kCFNumberDoubleType || type == kCFNumberCGFloatType;
}

TEST(Number, GetValueStoresTheConversionAndReportsExactness) {
    Numbers n;
    struct Case {
        const char *what;
        CFNumberRef number;
        CFNumberType target;
        CFIndex width;
        double expected;  // integers compare exactly through int64 below
        int64_t expectedInteger;
        // The expected return value of CFNumberGetValue. False means that the value changed on the
        // way, not that nothing was stored: the converted value is checked in lossy rows too.
        bool exact;
    };
    // Integers that do not fit keep their low bits: 300 is 256 + 44 and stores 44 in an SInt8, and
    // -129 + 256 stores 127. Doubles instead drop the fraction toward zero and stop at the
    // target's limits, so 1e10 becomes INT32_MAX. NaN has no integer counterpart and stores 0 as
    // inexact, yet counts as exact when it goes to a float.
    const Case cases[] = {
        {"fits a char", n.sint64(127), kCFNumberCharType, 1, 0, 127, true},
        {"wraps into SInt8", n.sint64(300), kCFNumberSInt8Type, 1, 0, 44, false},
        {"wraps below SInt8", n.sint64(-129), kCFNumberSInt8Type, 1, 0, 127, false},
        {"short minimum", n.sint64(-32768), kCFNumberShortType, 2, 0, -32768, true},
        {"wraps past SInt32", n.sint64(1LL << 31), kCFNumberSInt32Type, 4, 0, INT32_MIN, false},
        {"SInt8 widens to CFIndex", n.make(kCFNumberSInt8Type, static_cast<int8_t>(-1)), kCFNumberCFIndexType,
         8, 0, -1, true},
        {"fraction dropped", n.float64(2.5), kCFNumberSInt32Type, 4, 0, 2, false},
        {"negative fraction toward zero", n.float64(-2.5), kCFNumberIntType, 4, 0, -2, false},
        {"whole double", n.float64(3.0), kCFNumberSInt32Type, 4, 0, 3, true},
        {"double above SInt32 saturates", n.float64(1e10), kCFNumberSInt32Type, 4, 0, INT32_MAX, false},
        {"double above SInt64 saturates", n.float64(1e20), kCFNumberSInt64Type, 8, 0, INT64_MAX, false},
        {"2^63 saturates", n.float64(kTwo63), kCFNumberLongType, 8, 0, INT64_MAX, false},
        {"double below SInt64 saturates", n.float64(-1e20), kCFNumberSInt64Type, 8, 0, INT64_MIN, false},
        {"-2^63 fits", n.float64(-kTwo63), kCFNumberLongLongType, 8, 0, INT64_MIN, true},
        {"NaN stores 0", kCFNumberNaN, kCFNumberSInt32Type, 4, 0, 0, false},
        {"infinity saturates", kCFNumberPositiveInfinity, kCFNumberSInt16Type, 2, 0, INT16_MAX, false},
        {"UInt64 max read as signed", n.uint64(UINT64_MAX), kCFNumberSInt64Type, 8, 0, -1, false},
        {"UInt64 above INT64_MAX wraps into SInt32", n.uint64((1ULL << 63) + 5), kCFNumberSInt32Type, 4, 0, 5,
         false},
        {"UInt64 max rounds up as a double", n.uint64(UINT64_MAX), kCFNumberFloat64Type, 8, kTwo64, 0, false},
        {"UInt64 2^63 as a double", n.uint64(1ULL << 63), kCFNumberDoubleType, 8, kTwo63, 0, true},
        {"2^53+1 rounds as a double", n.sint64((1LL << 53) + 1), kCFNumberFloat64Type, 8, kTwo53, 0, false},
        {"2^53 as a double", n.sint64(1LL << 53), kCFNumberCGFloatType, 8, kTwo53, 0, true},
        {"2^24+1 rounds as a float", n.sint64((1 << 24) + 1), kCFNumberFloat32Type, 4, 16777216.0, 0, false},
        {"2^24 as a float", n.sint64(1 << 24), kCFNumberFloatType, 4, 16777216.0, 0, true},
        {"0.1 rounds as a float", n.float64(0.1), kCFNumberFloat32Type, 4, static_cast<double>(0.1f), 0,
         false},
        {"0.5 as a float", n.float64(0.5), kCFNumberFloatType, 4, 0.5, 0, true},
        {"1e300 overflows a float", n.float64(1e300), kCFNumberFloat32Type, 4, kInfinity, 0, false},
        {"NaN stays NaN as a float", kCFNumberNaN, kCFNumberFloat32Type, 4, kNaN, 0, true},
        {"float widens exactly", n.float32(0.1f), kCFNumberFloat64Type, 8, static_cast<double>(0.1f), 0,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Twice the widest target, so at least 8 bytes lie behind the result to show an overrun.
        unsigned char out[16];
        std::memset(out, 0xA5, sizeof out);
        EXPECT_EQ(static_cast<bool>(CFNumberGetValue(c.number, c.target, out)), c.exact);
        // The bytes from the target's width onward must still hold the fill pattern; for a 1-byte
        // target that is the last 15. A store wider than the type would overwrite a caller's
        // neighbouring memory.
        for (size_t i = static_cast<size_t>(c.width); i < sizeof out; ++i) {
            ASSERT_EQ(out[i], 0xA5) << "wrote past the target's width at byte " << i;
        }
        Stored stored = ReadBack(c.target, out);
        if (!IsFloatTarget(c.target)) {
            EXPECT_EQ(stored.integer, c.expectedInteger);
        } else if (std::isnan(c.expected)) {
            // NaN differs from itself under ==, so it needs its own check.
            EXPECT_TRUE(std::isnan(stored.real));
        } else {
            EXPECT_EQ(stored.real, c.expected);
        }
    }
}

// The type asked for is reported back as it was given: a number made as kCFNumberIntType does not
// turn into kCFNumberSInt32Type, although both take 4 bytes.
TEST(Number, EveryTypeIsKeptWithItsSize) {
    struct Case {
        CFNumberType type;
        CFIndex size;
        bool isFloat;
    };
    const Case cases[] = {
        {kCFNumberSInt8Type, 1, false},     {kCFNumberSInt16Type, 2, false},
        {kCFNumberSInt32Type, 4, false},    {kCFNumberSInt64Type, 8, false},
        {kCFNumberFloat32Type, 4, true},    {kCFNumberFloat64Type, 8, true},
        {kCFNumberCharType, 1, false},      {kCFNumberShortType, 2, false},
        {kCFNumberIntType, 4, false},       {kCFNumberLongType, 8, false},
        {kCFNumberLongLongType, 8, false},  {kCFNumberFloatType, 4, true},
        {kCFNumberDoubleType, 8, true},     {kCFNumberCFIndexType, 8, false},
        {kCFNumberNSIntegerType, 8, false}, {kCFNumberCGFloatType, 8, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        // 42 in the type's own representation, so that a wrong width reads a wrong value.
        unsigned char in[8] = {};
        // Floating types need 42 in their own encoding, so the value is written at the matching
        // width; an integer 42 in those bytes would read as a tiny fraction.
        if (c.isFloat && c.size == 4) {
            float value = 42.0f;
            std::memcpy(in, &value, sizeof value);
        } else if (c.isFloat) {
            double value = 42.0;
            std::memcpy(in, &value, sizeof value);
        } else {
            in[0] = 42;  // little-endian: the low byte first, whatever the width
        }
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, c.type, in);
        ASSERT_NE(number, nullptr);
        EXPECT_EQ(CFNumberGetType(number), c.type);
        EXPECT_EQ(CFNumberGetByteSize(number), c.size);
        EXPECT_EQ(static_cast<bool>(CFNumberIsFloatType(number)), c.isFloat);
        int64_t value = 0;
        // All listed types can represent 42, so the conversion has to be exact in each row.
        EXPECT_TRUE(CFNumberGetValue(number, kCFNumberSInt64Type, &value));
        EXPECT_EQ(value, 42);
        CFRelease(number);
    }
    CFNumberRef unsignedNumber = cf::CreateNumberUInt64(UINT64_MAX);
    ASSERT_NE(unsignedNumber, nullptr);
    // An unsigned number shows SInt64 as its public type, though its value lies beyond that range.
    // The internal view is what tells the difference, since reading UINT64_MAX as SInt64 gives -1.
    EXPECT_EQ(CFNumberGetType(unsignedNumber), kCFNumberSInt64Type);
    EXPECT_EQ(cf::ValueOf(unsignedNumber).kind, cf::NumberKind::kUnsigned);
    EXPECT_EQ(cf::ValueOf(unsignedNumber).u, UINT64_MAX);
    CFRelease(unsignedNumber);
}

TEST(Number, UnknownTypesMakeNothingAndStoreNothing) {
    int64_t value = 5;
    // The defined types run from 1 to 16, so 0 and 17 sit just outside either end, with a negative
    // and a large value beyond them.
    for (int type : {0, 17, -1, 1000}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, static_cast<CFNumberType>(type), &value), nullptr);
        // A marker that must survive the refused call, showing that the output is left alone on an
        // unknown type.
        int64_t out = 99;
        EXPECT_FALSE(CFNumberGetValue(kCFNumberNaN, static_cast<CFNumberType>(type), &out));
        EXPECT_EQ(out, 99);
    }
    EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, nullptr), nullptr);
}

// Probes the ends of the shared range, -16 and 1023; OrdinaryNumbersCountReferences takes -17 and
// 1024, the values just outside. A change of the range has to move both tests together.
TEST(Number, SmallSInt64ValuesAreSharedImmortals) {
    for (int64_t value : {int64_t{-16}, int64_t{0}, int64_t{1}, int64_t{1023}}) {
        SCOPED_TRACE(value);
        CFNumberRef first = cf::CreateNumberSInt64(value);
        CFNumberRef second = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
        // Pointer equality, not CFEqual: both creation routes must hand out the one shared object.
        EXPECT_EQ(first, second);
        EXPECT_EQ(CFGetRetainCount(first), LONG_MAX);
        CFRelease(first);
        CFRelease(first);  // an ordinary object would be freed here
        // Reading the value after the releases shows that the object outlived them.
        EXPECT_EQ(cf::ValueOf(first).i, value);
        EXPECT_EQ(CFNumberGetType(first), kCFNumberSInt64Type);
    }
    // Other integer types keep their reported type, so they are never the shared SInt64 objects.
    int shortLived = 5;
    CFNumberRef asInt = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &shortLived);
    ASSERT_NE(asInt, nullptr);
    EXPECT_EQ(CFNumberGetType(asInt), kCFNumberIntType);
    // The shared 5 is made without being kept for release, which is fine for an immortal object.
    EXPECT_NE(asInt, cf::CreateNumberSInt64(5));
    CFRelease(asInt);
    for (CFNumberRef constant : {kCFNumberNaN, kCFNumberPositiveInfinity, kCFNumberNegativeInfinity}) {
        EXPECT_EQ(CFGetRetainCount(constant), LONG_MAX);
        EXPECT_EQ(CFNumberGetType(constant), kCFNumberFloat64Type);
    }
}

// Outside the shared range each creation returns a separate object with its own count. Releasing
// the other one must leave this count at 1, and a retain followed by a release must bring it back
// there.
TEST(Number, OrdinaryNumbersCountReferences) {
    for (int64_t value : {int64_t{-17}, int64_t{1024}, INT64_MIN}) {
        SCOPED_TRACE(value);
        CFNumberRef number = cf::CreateNumberSInt64(value);
        ASSERT_NE(number, nullptr);
        CFNumberRef other = cf::CreateNumberSInt64(value);
        EXPECT_NE(number, other);
        CFRelease(other);
        EXPECT_EQ(CFGetRetainCount(number), 1);
        CFRetain(number);
        EXPECT_EQ(CFGetRetainCount(number), 2);
        CFRelease(number);
        EXPECT_EQ(CFGetRetainCount(number), 1);
        CFRelease(number);
    }
}

// True and 1, or false and 0, must stay unequal, so that a boolean does not turn into a number
// when mixed values are compared.
TEST(Number, BooleansAreConstantsAndNeverNumbers) {
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
    EXPECT_NE(CFHash(kCFBooleanTrue), CFHash(kCFBooleanFalse));
    EXPECT_EQ(CFGetRetainCount(kCFBooleanTrue), LONG_MAX);
    EXPECT_EQ(CFGetTypeID(kCFBooleanFalse), CFBooleanGetTypeID());
    EXPECT_NE(CFBooleanGetTypeID(), CFNumberGetTypeID());
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, cf::CreateNumberSInt64(1)));
    // Operands are swapped against the line above, so that both a boolean and a number stand on
    // the left once.
    EXPECT_FALSE(CFEqual(cf::CreateNumberSInt64(0), kCFBooleanFalse));
}

TEST(Number, DescriptionsPrintTheValue) {
    Numbers n;
    struct Case {
        // Held as CFTypeRef, so that booleans can share the table with numbers.
        CFTypeRef object;
        const char *text;
    };
    // Whole doubles print without a fraction, so 2.0 and an integer 2 look the same. Large
    // unsigned values print unsigned, and exponents have at least two digits, as in -1.5e-07.
    const Case cases[] = {
        {n.sint64(42), "42"},
        {n.make(kCFNumberShortType, static_cast<short>(-7)), "-7"},
        {n.sint64(INT64_MIN), "-9223372036854775808"},
        {n.uint64(UINT64_MAX), "18446744073709551615"},
        {n.float64(0.1), "0.1"},
        {n.float32(0.1f), "0.1"},  // the float's shortest form, not its double's
        {n.float64(2.0), "2"},
        {n.float64(1e20), "1e+20"},
        {n.float64(-1.5e-7), "-1.5e-07"},
        {kCFNumberNaN, "nan"},
        {kCFNumberNegativeInfinity, "-infinity"},
        {kCFBooleanTrue, "true"},
        {kCFBooleanFalse, "false"},
    };
    for (const Case &c : cases) EXPECT_EQ(cftest::Describe(c.object), c.text);
}

}  // namespace
