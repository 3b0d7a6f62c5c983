// Fast paths into numbers for the property-list codec, and the exact double helpers that dates share.
#pragma once

#include "runtime.h"

#include <cstddef>
#include <cstdint>

namespace cf {

// Numbers of type kCFNumberSInt64Type / kCFNumberFloat64Type. Small integers may come back as a
// shared immortal object. createNumberUInt64 keeps values above INT64_MAX unsigned.
CFNumberRef CreateNumberSInt64(int64_t value) noexcept;
CFNumberRef CreateNumberUInt64(uint64_t value) noexcept;
CFNumberRef CreateNumberFloat64(double value) noexcept;

enum class NumberKind { kSigned, kUnsigned, kFloat };
struct NumberValue {
    NumberKind kind;
    int64_t i;   // Signed
    uint64_t u;  // Unsigned (only values above INT64_MAX)
    double d;    // Float
};
NumberValue ValueOf(CFNumberRef number) noexcept;

// A total order on doubles that agrees with ==, except that -0.0 equals 0.0 and every NaN equals
// every other NaN and sorts above +infinity. Returns -1, 0 or 1.
int CompareDoubles(double a, double b) noexcept;
// A hash that agrees with compareDoubles and with the hash of an integer number of the same value.
CFHashCode HashDouble(double value) noexcept;

// The shortest text that reads back as the same value, locale-free ("0.1", "3", "1e+20"); non-finite
// values print as "nan", "+infinity", "-infinity". Always NUL-terminated.
constexpr size_t kShortestDoubleSize = 32;
void FormatShortestDouble(double value, char (&out)[kShortestDoubleSize]) noexcept;

}  // namespace cf
