// Numbers: one 8-byte payload behind the header, holding a signed or unsigned 64-bit integer or a
// double. The type a number was made with and the payload's kind live in the header's flag bits, so
// every number takes 16 bytes. Values compare, and hash, as numbers across types.
//
// Invariants:
// - the unsigned kind holds only values above INT64_MAX, so a value has one kind per integer range
//   and two integers of different kinds are never equal;
// - a Float32 number keeps its value as the exact double of that float;
// - no conversion here is undefined behaviour: out-of-range and NaN doubles never meet an integer cast.
#include "number_internal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

static_assert(sizeof(char) == 1 && sizeof(short) == 2 && sizeof(int) == 4 && sizeof(long) == 8 &&
                  sizeof(long long) == 8 && sizeof(float) == 4 && sizeof(double) == 8 && sizeof(CFIndex) == 8,
              "the number types below assume LP64");

union NumberPayload {
    int64_t i;
    uint64_t u;
    double d;
};

struct __CFNumber {
    CFRuntimeBase base;
    NumberPayload value;
};
static_assert(sizeof(__CFNumber) == 16, "a number is a header and one payload");

namespace cf {
namespace {

// Flag bits: 16-23 the CFNumberType, 24-25 the payload's kind.
constexpr UInt32 kNumberTypeShift = 16;
constexpr UInt32 kNumberTypeMask = 0xFFu << kNumberTypeShift;
constexpr UInt32 kNumberKindShift = 24;
constexpr UInt32 kNumberKindMask = 0x3u << kNumberKindShift;

constexpr UInt32 numberInfo(CFNumberType type, NumberKind kind) noexcept {
    return (static_cast<UInt32>(type) << kNumberTypeShift) | (static_cast<UInt32>(kind) << kNumberKindShift);
}

// How each CFNumberType is laid out on this machine. Char is signed, as the number types all are.
enum class Layout : uint8_t { Invalid, Int8, Int16, Int32, Int64, Float32, Float64 };
constexpr Layout kLayouts[kCFNumberMaxType + 1] = {
    Layout::Invalid,
    Layout::Int8,     // SInt8
    Layout::Int16,    // SInt16
    Layout::Int32,    // SInt32
    Layout::Int64,    // SInt64
    Layout::Float32,  // Float32
    Layout::Float64,  // Float64
    Layout::Int8,     // Char
    Layout::Int16,    // Short
    Layout::Int32,    // Int
    Layout::Int64,    // Long
    Layout::Int64,    // LongLong
    Layout::Float32,  // Float
    Layout::Float64,  // Double
    Layout::Int64,    // CFIndex
    Layout::Int64,    // NSInteger
    Layout::Float64,  // CGFloat
};
constexpr CFIndex kLayoutSizes[] = {0, 1, 2, 4, 8, 4, 8};

Layout layoutOf(CFNumberType type) noexcept {
    auto index = static_cast<unsigned>(type);
    return index <= static_cast<unsigned>(kCFNumberMaxType) ? kLayouts[index] : Layout::Invalid;
}

CFNumberType typeOfNumber(CFNumberRef number) noexcept {
    return static_cast<CFNumberType>((infoOf(number) & kNumberTypeMask) >> kNumberTypeShift);
}

NumberKind kindOf(CFNumberRef number) noexcept {
    return static_cast<NumberKind>((infoOf(number) & kNumberKindMask) >> kNumberKindShift);
}

// Shared SInt64 numbers for the small values that property lists and counters use most.
constexpr int64_t kSmallFirst = -16;
constexpr int64_t kSmallLast = 1023;

struct SmallNumbers {
    __CFNumber numbers[kSmallLast - kSmallFirst + 1];
};

consteval SmallNumbers makeSmallNumbers() noexcept {
    SmallNumbers table{};
    for (int64_t value = kSmallFirst; value <= kSmallLast; ++value) {
        table.numbers[value - kSmallFirst] = __CFNumber{
            immortalBase(kTypeNumber, numberInfo(kCFNumberSInt64Type, NumberKind::Signed)), {.i = value}};
    }
    return table;
}

constinit const SmallNumbers kSmallNumbers = makeSmallNumbers();

constexpr __CFNumber immortalDouble(double value) noexcept {
    return {immortalBase(kTypeNumber, numberInfo(kCFNumberFloat64Type, NumberKind::Float)), {.d = value}};
}

__CFNumber *allocateNumber(CFNumberType type, NumberKind kind) noexcept {
    return newObject<__CFNumber>(kTypeNumber, numberInfo(type, kind));
}

CFNumberRef makeSigned(CFNumberType type, int64_t value) noexcept {
    if (type == kCFNumberSInt64Type && value >= kSmallFirst && value <= kSmallLast) {
        return &kSmallNumbers.numbers[value - kSmallFirst];
    }
    __CFNumber *number = allocateNumber(type, NumberKind::Signed);
    if (number != nullptr) number->value.i = value;
    return number;
}

CFNumberRef makeFloat(CFNumberType type, double value) noexcept {
    __CFNumber *number = allocateNumber(type, NumberKind::Float);
    if (number != nullptr) number->value.d = value;
    return number;
}

template <class T>
T load(const void *from) noexcept {
    T value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

template <class T>
void store(void *to, T value) noexcept {
    std::memcpy(to, &value, sizeof value);
}

template <class T>
int threeWay(T a, T b) noexcept {
    return a < b ? -1 : (a > b ? 1 : 0);
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Orders an integer against a double without rounding either; NaN sorts above every integer.
int compareSignedToDouble(int64_t i, double d) noexcept {
    if (std::isnan(d) || d >= kTwo63) return -1;
    if (d < -kTwo63) return 1;
    double whole = std::trunc(d);
    int64_t wholeInteger = static_cast<int64_t>(whole);
    if (i != wholeInteger) return threeWay(i, wholeInteger);
    // Equal integer parts: the fraction decides.
    return threeWay(whole, d);
}

int compareUnsignedToDouble(uint64_t u, double d) noexcept {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return compareSignedToDouble(static_cast<int64_t>(u), d);
    if (std::isnan(d) || d >= kTwo64) return -1;
    if (d < kTwo63) return 1;
    // Doubles this large are whole numbers, and this one fits.
    return threeWay(u, static_cast<uint64_t>(d));
}

int compareIntegerToDouble(const NumberValue &integer, double d) noexcept {
    return integer.kind == NumberKind::Signed ? compareSignedToDouble(integer.i, d)
                                              : compareUnsignedToDouble(integer.u, d);
}

int compareValues(const NumberValue &a, const NumberValue &b) noexcept {
    if (a.kind == NumberKind::Float) {
        return b.kind == NumberKind::Float ? compareDoubles(a.d, b.d) : -compareIntegerToDouble(b, a.d);
    }
    if (b.kind == NumberKind::Float) return compareIntegerToDouble(a, b.d);
    if (a.kind != b.kind) return a.kind == NumberKind::Signed ? -1 : 1;
    return a.kind == NumberKind::Signed ? threeWay(a.i, b.i) : threeWay(a.u, b.u);
}

CFHashCode hashSigned(int64_t value) noexcept { return mixHash(static_cast<UInt64>(value)); }
// Kept apart from the signed hashes so that UInt64 max and -1 do not collide.
CFHashCode hashUnsigned(uint64_t value) noexcept { return ~mixHash(value); }

// Stores the value as C would convert it to the integer type, saturating doubles out of its range
// (and storing 0 for NaN) where C leaves the result undefined. True when nothing was lost.
template <class Int>
bool convertToInteger(const NumberValue &value, void *out) noexcept {
    constexpr Int kMin = std::numeric_limits<Int>::min();
    constexpr Int kMax = std::numeric_limits<Int>::max();
    switch (value.kind) {
        case NumberKind::Signed:
            store(out, static_cast<Int>(value.i));
            return value.i >= kMin && value.i <= kMax;
        case NumberKind::Unsigned:
            store(out, static_cast<Int>(value.u));
            return false;
        case NumberKind::Float:
            break;
    }
    if (std::isnan(value.d)) {
        store(out, Int{0});
        return false;
    }
    constexpr double kLimit = -static_cast<double>(kMin);  // 2^(bits-1), exact in a double
    double whole = std::trunc(value.d);
    if (whole >= kLimit) {
        store(out, kMax);
        return false;
    }
    if (whole < -kLimit) {
        store(out, kMin);
        return false;
    }
    store(out, static_cast<Int>(whole));
    return whole == value.d;
}

// Rounds to nearest as C does; true when the stored value equals the number exactly.
template <class Float>
bool convertToFloat(const NumberValue &value, void *out) noexcept {
    Float converted;
    switch (value.kind) {
        case NumberKind::Signed:
            converted = static_cast<Float>(value.i);
            store(out, converted);
            return compareSignedToDouble(value.i, static_cast<double>(converted)) == 0;
        case NumberKind::Unsigned:
            converted = static_cast<Float>(value.u);
            store(out, converted);
            return compareUnsignedToDouble(value.u, static_cast<double>(converted)) == 0;
        case NumberKind::Float:
            break;
    }
    converted = static_cast<Float>(value.d);
    store(out, converted);
    return compareDoubles(static_cast<double>(converted), value.d) == 0;
}

template <class Float>
void formatShortest(Float value, char (&out)[kShortestDoubleSize]) noexcept {
    const char *special = nullptr;
    if (std::isnan(value)) {
        special = "nan";
    } else if (std::isinf(value)) {
        special = value > 0 ? "+infinity" : "-infinity";
    }
    if (special != nullptr) {
        std::memcpy(out, special, std::strlen(special) + 1);
        return;
    }
    std::to_chars_result result = std::to_chars(out, out + kShortestDoubleSize - 1, value);
    *(result.ec == std::errc{} ? result.ptr : out) = '\0';
}

bool equalNumbers(CFTypeRef a, CFTypeRef b) noexcept {
    return compareValues(valueOf(static_cast<CFNumberRef>(a)), valueOf(static_cast<CFNumberRef>(b))) == 0;
}

CFHashCode hashNumber(CFTypeRef cf) noexcept {
    NumberValue value = valueOf(static_cast<CFNumberRef>(cf));
    switch (value.kind) {
        case NumberKind::Signed:
            return hashSigned(value.i);
        case NumberKind::Unsigned:
            return hashUnsigned(value.u);
        case NumberKind::Float:
            break;
    }
    return hashDouble(value.d);
}

CFStringRef copyNumberDescription(CFTypeRef cf) noexcept {
    auto number = static_cast<CFNumberRef>(cf);
    NumberValue value = valueOf(number);
    char text[kShortestDoubleSize];
    switch (value.kind) {
        case NumberKind::Signed:
            *std::to_chars(text, text + sizeof text - 1, value.i).ptr = '\0';
            break;
        case NumberKind::Unsigned:
            *std::to_chars(text, text + sizeof text - 1, value.u).ptr = '\0';
            break;
        case NumberKind::Float:
            // A Float32 number prints as the float it was made from, not as that float's long double.
            if (layoutOf(typeOfNumber(number)) == Layout::Float32) {
                formatShortest(static_cast<float>(value.d), text);
            } else {
                formatShortest(value.d, text);
            }
            break;
    }
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingASCII);
}

}  // namespace

const RuntimeClass kNumberClass = {"CFNumber", nullptr, equalNumbers, hashNumber, copyNumberDescription};

CFNumberRef createNumberSInt64(int64_t value) noexcept { return makeSigned(kCFNumberSInt64Type, value); }

CFNumberRef createNumberUInt64(uint64_t value) noexcept {
    if (value <= static_cast<uint64_t>(INT64_MAX)) return createNumberSInt64(static_cast<int64_t>(value));
    __CFNumber *number = allocateNumber(kCFNumberSInt64Type, NumberKind::Unsigned);
    if (number != nullptr) number->value.u = value;
    return number;
}

CFNumberRef createNumberFloat64(double value) noexcept { return makeFloat(kCFNumberFloat64Type, value); }

NumberValue valueOf(CFNumberRef number) noexcept {
    NumberValue value = {kindOf(number), 0, 0, 0.0};
    switch (value.kind) {
        case NumberKind::Signed:
            value.i = number->value.i;
            break;
        case NumberKind::Unsigned:
            value.u = number->value.u;
            break;
        case NumberKind::Float:
            value.d = number->value.d;
            break;
    }
    return value;
}

int compareDoubles(double a, double b) noexcept {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) - std::isnan(b);
    return threeWay(a, b);
}

CFHashCode hashDouble(double value) noexcept {
    if (std::isnan(value)) return mixHash(0x7FF8000000000000ULL);
    if (value >= -kTwo63 && value < kTwo64 && std::trunc(value) == value) {
        // Whole numbers hash as the integer numbers they equal (and -0.0 as 0).
        return value < kTwo63 ? hashSigned(static_cast<int64_t>(value))
                              : hashUnsigned(static_cast<uint64_t>(value));
    }
    UInt64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return mixHash(bits);
}

void formatShortestDouble(double value, char (&out)[kShortestDoubleSize]) noexcept {
    formatShortest(value, out);
}

}  // namespace cf

namespace {
constinit const __CFNumber positiveInfinity = cf::immortalDouble(std::numeric_limits<double>::infinity());
constinit const __CFNumber negativeInfinity = cf::immortalDouble(-std::numeric_limits<double>::infinity());
constinit const __CFNumber notANumber = cf::immortalDouble(std::numeric_limits<double>::quiet_NaN());
}  // namespace

const CFNumberRef kCFNumberPositiveInfinity = &positiveInfinity;
const CFNumberRef kCFNumberNegativeInfinity = &negativeInfinity;
const CFNumberRef kCFNumberNaN = &notANumber;

CFTypeID CFNumberGetTypeID(void) noexcept { return cf::kTypeNumber; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void *valuePtr) noexcept {
    using cf::Layout;
    if (valuePtr == nullptr) return nullptr;
    switch (cf::layoutOf(theType)) {
        case Layout::Int8:
            return cf::makeSigned(theType, cf::load<int8_t>(valuePtr));
        case Layout::Int16:
            return cf::makeSigned(theType, cf::load<int16_t>(valuePtr));
        case Layout::Int32:
            return cf::makeSigned(theType, cf::load<int32_t>(valuePtr));
        case Layout::Int64:
            return cf::makeSigned(theType, cf::load<int64_t>(valuePtr));
        case Layout::Float32:
            return cf::makeFloat(theType, cf::load<float>(valuePtr));
        case Layout::Float64:
            return cf::makeFloat(theType, cf::load<double>(valuePtr));
        case Layout::Invalid:
            break;
    }
    return nullptr;
}

CFNumberType CFNumberGetType(CFNumberRef number) noexcept {
    return cf::isType(number, cf::kTypeNumber) ? cf::typeOfNumber(number) : static_cast<CFNumberType>(0);
}

CFIndex CFNumberGetByteSize(CFNumberRef number) noexcept {
    return cf::kLayoutSizes[static_cast<int>(cf::layoutOf(CFNumberGetType(number)))];
}

Boolean CFNumberIsFloatType(CFNumberRef number) noexcept {
    cf::Layout layout = cf::layoutOf(CFNumberGetType(number));
    return layout == cf::Layout::Float32 || layout == cf::Layout::Float64;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr) noexcept {
    using cf::Layout;
    if (!cf::isType(number, cf::kTypeNumber) || valuePtr == nullptr) return false;
    cf::NumberValue value = cf::valueOf(number);
    switch (cf::layoutOf(theType)) {
        case Layout::Int8:
            return cf::convertToInteger<int8_t>(value, valuePtr);
        case Layout::Int16:
            return cf::convertToInteger<int16_t>(value, valuePtr);
        case Layout::Int32:
            return cf::convertToInteger<int32_t>(value, valuePtr);
        case Layout::Int64:
            return cf::convertToInteger<int64_t>(value, valuePtr);
        case Layout::Float32:
            return cf::convertToFloat<float>(value, valuePtr);
        case Layout::Float64:
            return cf::convertToFloat<double>(value, valuePtr);
        case Layout::Invalid:
            break;
    }
    return false;
}

CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void *) noexcept {
    return static_cast<CFComparisonResult>(cf::compareValues(cf::valueOf(number), cf::valueOf(otherNumber)));
}
