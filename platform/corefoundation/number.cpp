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

constexpr UInt32 NumberInfo(CFNumberType type, NumberKind kind) noexcept {
    return (static_cast<UInt32>(type) << kNumberTypeShift) | (static_cast<UInt32>(kind) << kNumberKindShift);
}

// How each CFNumberType is laid out on this machine. Char is signed, as the number types all are.
enum class Layout : uint8_t { kInvalid, kInt8, kInt16, kInt32, kInt64, kFloat32, kFloat64 };
constexpr Layout kLayouts[kCFNumberMaxType + 1] = {
    Layout::kInvalid,
    Layout::kInt8,     // SInt8
    Layout::kInt16,    // SInt16
    Layout::kInt32,    // SInt32
    Layout::kInt64,    // SInt64
    Layout::kFloat32,  // Float32
    Layout::kFloat64,  // Float64
    Layout::kInt8,     // Char
    Layout::kInt16,    // Short
    Layout::kInt32,    // Int
    Layout::kInt64,    // Long
    Layout::kInt64,    // LongLong
    Layout::kFloat32,  // Float
    Layout::kFloat64,  // Double
    Layout::kInt64,    // CFIndex
    Layout::kInt64,    // NSInteger
    Layout::kFloat64,  // CGFloat
};
constexpr CFIndex kLayoutSizes[] = {0, 1, 2, 4, 8, 4, 8};

Layout LayoutOf(CFNumberType type) noexcept {
    auto index = static_cast<unsigned>(type);
    return index <= static_cast<unsigned>(kCFNumberMaxType) ? kLayouts[index] : Layout::kInvalid;
}

CFNumberType TypeOfNumber(CFNumberRef number) noexcept {
    return static_cast<CFNumberType>((InfoOf(number) & kNumberTypeMask) >> kNumberTypeShift);
}

NumberKind KindOf(CFNumberRef number) noexcept {
    return static_cast<NumberKind>((InfoOf(number) & kNumberKindMask) >> kNumberKindShift);
}

// Shared SInt64 numbers for the small values that property lists and counters use most.
constexpr int64_t kSmallFirst = -16;
constexpr int64_t kSmallLast = 1023;

struct SmallNumbers {
    __CFNumber numbers[kSmallLast - kSmallFirst + 1];
};

consteval SmallNumbers MakeSmallNumbers() noexcept {
    SmallNumbers table{};
    for (int64_t value = kSmallFirst; value <= kSmallLast; ++value) {
        table.numbers[value - kSmallFirst] = __CFNumber{
            ImmortalBase(kTypeNumber, NumberInfo(kCFNumberSInt64Type, NumberKind::kSigned)), {.i = value}};
    }
    return table;
}

constinit const SmallNumbers kSmallNumbers = MakeSmallNumbers();

constexpr __CFNumber ImmortalDouble(double value) noexcept {
    return {ImmortalBase(kTypeNumber, NumberInfo(kCFNumberFloat64Type, NumberKind::kFloat)), {.d = value}};
}

__CFNumber *AllocateNumber(CFNumberType type, NumberKind kind) noexcept {
    return NewObject<__CFNumber>(kTypeNumber, NumberInfo(type, kind));
}

CFNumberRef MakeSigned(CFNumberType type, int64_t value) noexcept {
    if (type == kCFNumberSInt64Type && value >= kSmallFirst && value <= kSmallLast) {
        return &kSmallNumbers.numbers[value - kSmallFirst];
    }
    __CFNumber *number = AllocateNumber(type, NumberKind::kSigned);
    if (number != nullptr) number->value.i = value;
    return number;
}

CFNumberRef MakeFloat(CFNumberType type, double value) noexcept {
    __CFNumber *number = AllocateNumber(type, NumberKind::kFloat);
    if (number != nullptr) number->value.d = value;
    return number;
}

template <class T>
T Load(const void *from) noexcept {
    T value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

template <class T>
void Store(void *to, T value) noexcept {
    std::memcpy(to, &value, sizeof value);
}

template <class T>
int ThreeWay(T a, T b) noexcept {
    return a < b ? -1 : (a > b ? 1 : 0);
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Orders an integer against a double without rounding either; NaN sorts above every integer.
int CompareSignedToDouble(int64_t i, double d) noexcept {
    if (std::isnan(d) || d >= kTwo63) return -1;
    if (d < -kTwo63) return 1;
    double whole = std::trunc(d);
    int64_t wholeInteger = static_cast<int64_t>(whole);
    if (i != wholeInteger) return ThreeWay(i, wholeInteger);
    // Equal integer parts: the fraction decides.
    return ThreeWay(whole, d);
}

int CompareUnsignedToDouble(uint64_t u, double d) noexcept {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return CompareSignedToDouble(static_cast<int64_t>(u), d);
    if (std::isnan(d) || d >= kTwo64) return -1;
    if (d < kTwo63) return 1;
    // Doubles this large are whole numbers, and this one fits.
    return ThreeWay(u, static_cast<uint64_t>(d));
}

int CompareIntegerToDouble(const NumberValue &integer, double d) noexcept {
    return integer.kind == NumberKind::kSigned ? CompareSignedToDouble(integer.i, d)
                                               : CompareUnsignedToDouble(integer.u, d);
}

int CompareValues(const NumberValue &a, const NumberValue &b) noexcept {
    if (a.kind == NumberKind::kFloat) {
        return b.kind == NumberKind::kFloat ? CompareDoubles(a.d, b.d) : -CompareIntegerToDouble(b, a.d);
    }
    if (b.kind == NumberKind::kFloat) return CompareIntegerToDouble(a, b.d);
    if (a.kind != b.kind) return a.kind == NumberKind::kSigned ? -1 : 1;
    return a.kind == NumberKind::kSigned ? ThreeWay(a.i, b.i) : ThreeWay(a.u, b.u);
}

CFHashCode HashSigned(int64_t value) noexcept { return MixHash(static_cast<UInt64>(value)); }
// Kept apart from the signed hashes so that UInt64 max and -1 do not collide.
CFHashCode HashUnsigned(uint64_t value) noexcept { return ~MixHash(value); }

// Stores the value as C would convert it to the integer type, saturating doubles out of its range
// (and storing 0 for NaN) where C leaves the result undefined. True when nothing was lost.
template <class Int>
bool ConvertToInteger(const NumberValue &value, void *out) noexcept {
    constexpr Int kMin = std::numeric_limits<Int>::min();
    constexpr Int kMax = std::numeric_limits<Int>::max();
    switch (value.kind) {
        case NumberKind::kSigned:
            Store(out, static_cast<Int>(value.i));
            return value.i >= kMin && value.i <= kMax;
        case NumberKind::kUnsigned:
            Store(out, static_cast<Int>(value.u));
            return false;
        case NumberKind::kFloat:
            break;
    }
    if (std::isnan(value.d)) {
        Store(out, Int{0});
        return false;
    }
    constexpr double kLimit = -static_cast<double>(kMin);  // 2^(bits-1), exact in a double
    double whole = std::trunc(value.d);
    if (whole >= kLimit) {
        Store(out, kMax);
        return false;
    }
    if (whole < -kLimit) {
        Store(out, kMin);
        return false;
    }
    Store(out, static_cast<Int>(whole));
    return whole == value.d;
}

// Rounds to nearest as C does; true when the stored value equals the number exactly.
template <class Float>
bool ConvertToFloat(const NumberValue &value, void *out) noexcept {
    Float converted;
    switch (value.kind) {
        case NumberKind::kSigned:
            converted = static_cast<Float>(value.i);
            Store(out, converted);
            return CompareSignedToDouble(value.i, static_cast<double>(converted)) == 0;
        case NumberKind::kUnsigned:
            converted = static_cast<Float>(value.u);
            Store(out, converted);
            return CompareUnsignedToDouble(value.u, static_cast<double>(converted)) == 0;
        case NumberKind::kFloat:
            break;
    }
    converted = static_cast<Float>(value.d);
    Store(out, converted);
    return CompareDoubles(static_cast<double>(converted), value.d) == 0;
}

template <class Float>
void FormatShortest(Float value, char (&out)[kShortestDoubleSize]) noexcept {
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

bool EqualNumbers(CFTypeRef a, CFTypeRef b) noexcept {
    return CompareValues(ValueOf(static_cast<CFNumberRef>(a)), ValueOf(static_cast<CFNumberRef>(b))) == 0;
}

CFHashCode HashNumber(CFTypeRef cf) noexcept {
    NumberValue value = ValueOf(static_cast<CFNumberRef>(cf));
    switch (value.kind) {
        case NumberKind::kSigned:
            return HashSigned(value.i);
        case NumberKind::kUnsigned:
            return HashUnsigned(value.u);
        case NumberKind::kFloat:
            break;
    }
    return HashDouble(value.d);
}

CFStringRef CopyNumberDescription(CFTypeRef cf) noexcept {
    auto number = static_cast<CFNumberRef>(cf);
    NumberValue value = ValueOf(number);
    char text[kShortestDoubleSize];
    switch (value.kind) {
        case NumberKind::kSigned:
            *std::to_chars(text, text + sizeof text - 1, value.i).ptr = '\0';
            break;
        case NumberKind::kUnsigned:
            *std::to_chars(text, text + sizeof text - 1, value.u).ptr = '\0';
            break;
        case NumberKind::kFloat:
            // A Float32 number prints as the float it was made from, not as that float's long double.
            if (LayoutOf(TypeOfNumber(number)) == Layout::kFloat32) {
                FormatShortest(static_cast<float>(value.d), text);
            } else {
                FormatShortest(value.d, text);
            }
            break;
    }
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingASCII);
}

}  // namespace

const RuntimeClass kNumberClass = {"CFNumber", nullptr, EqualNumbers, HashNumber, CopyNumberDescription};

CFNumberRef CreateNumberSInt64(int64_t value) noexcept { return MakeSigned(kCFNumberSInt64Type, value); }

CFNumberRef CreateNumberUInt64(uint64_t value) noexcept {
    if (value <= static_cast<uint64_t>(INT64_MAX)) return CreateNumberSInt64(static_cast<int64_t>(value));
    __CFNumber *number = AllocateNumber(kCFNumberSInt64Type, NumberKind::kUnsigned);
    if (number != nullptr) number->value.u = value;
    return number;
}

CFNumberRef CreateNumberFloat64(double value) noexcept { return MakeFloat(kCFNumberFloat64Type, value); }

NumberValue ValueOf(CFNumberRef number) noexcept {
    NumberValue value = {KindOf(number), 0, 0, 0.0};
    switch (value.kind) {
        case NumberKind::kSigned:
            value.i = number->value.i;
            break;
        case NumberKind::kUnsigned:
            value.u = number->value.u;
            break;
        case NumberKind::kFloat:
            value.d = number->value.d;
            break;
    }
    return value;
}

int CompareDoubles(double a, double b) noexcept {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) - std::isnan(b);
    return ThreeWay(a, b);
}

CFHashCode HashDouble(double value) noexcept {
    if (std::isnan(value)) return MixHash(0x7FF8000000000000ULL);
    if (value >= -kTwo63 && value < kTwo64 && std::trunc(value) == value) {
        // Whole numbers hash as the integer numbers they equal (and -0.0 as 0).
        return value < kTwo63 ? HashSigned(static_cast<int64_t>(value))
                              : HashUnsigned(static_cast<uint64_t>(value));
    }
    UInt64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return MixHash(bits);
}

void FormatShortestDouble(double value, char (&out)[kShortestDoubleSize]) noexcept {
    FormatShortest(value, out);
}

}  // namespace cf

namespace {
constinit const __CFNumber kPositiveInfinity = cf::ImmortalDouble(std::numeric_limits<double>::infinity());
constinit const __CFNumber kNegativeInfinity = cf::ImmortalDouble(-std::numeric_limits<double>::infinity());
constinit const __CFNumber kNotANumber = cf::ImmortalDouble(std::numeric_limits<double>::quiet_NaN());
}  // namespace

const CFNumberRef kCFNumberPositiveInfinity = &kPositiveInfinity;
const CFNumberRef kCFNumberNegativeInfinity = &kNegativeInfinity;
const CFNumberRef kCFNumberNaN = &kNotANumber;

CFTypeID CFNumberGetTypeID(void) noexcept { return cf::kTypeNumber; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void *valuePtr) noexcept {
    using cf::Layout;
    if (valuePtr == nullptr) return nullptr;
    switch (cf::LayoutOf(theType)) {
        case Layout::kInt8:
            return cf::MakeSigned(theType, cf::Load<int8_t>(valuePtr));
        case Layout::kInt16:
            return cf::MakeSigned(theType, cf::Load<int16_t>(valuePtr));
        case Layout::kInt32:
            return cf::MakeSigned(theType, cf::Load<int32_t>(valuePtr));
        case Layout::kInt64:
            return cf::MakeSigned(theType, cf::Load<int64_t>(valuePtr));
        case Layout::kFloat32:
            return cf::MakeFloat(theType, cf::Load<float>(valuePtr));
        case Layout::kFloat64:
            return cf::MakeFloat(theType, cf::Load<double>(valuePtr));
        case Layout::kInvalid:
            break;
    }
    return nullptr;
}

CFNumberType CFNumberGetType(CFNumberRef number) noexcept {
    return cf::IsType(number, cf::kTypeNumber) ? cf::TypeOfNumber(number) : static_cast<CFNumberType>(0);
}

CFIndex CFNumberGetByteSize(CFNumberRef number) noexcept {
    return cf::kLayoutSizes[static_cast<int>(cf::LayoutOf(CFNumberGetType(number)))];
}

Boolean CFNumberIsFloatType(CFNumberRef number) noexcept {
    cf::Layout layout = cf::LayoutOf(CFNumberGetType(number));
    return layout == cf::Layout::kFloat32 || layout == cf::Layout::kFloat64;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr) noexcept {
    using cf::Layout;
    if (!cf::IsType(number, cf::kTypeNumber) || valuePtr == nullptr) return false;
    cf::NumberValue value = cf::ValueOf(number);
    switch (cf::LayoutOf(theType)) {
        case Layout::kInt8:
            return cf::ConvertToInteger<int8_t>(value, valuePtr);
        case Layout::kInt16:
            return cf::ConvertToInteger<int16_t>(value, valuePtr);
        case Layout::kInt32:
            return cf::ConvertToInteger<int32_t>(value, valuePtr);
        case Layout::kInt64:
            return cf::ConvertToInteger<int64_t>(value, valuePtr);
        case Layout::kFloat32:
            return cf::ConvertToFloat<float>(value, valuePtr);
        case Layout::kFloat64:
            return cf::ConvertToFloat<double>(value, valuePtr);
        case Layout::kInvalid:
            break;
    }
    return false;
}

CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void *) noexcept {
    return static_cast<CFComparisonResult>(cf::CompareValues(cf::ValueOf(number), cf::ValueOf(otherNumber)));
}
