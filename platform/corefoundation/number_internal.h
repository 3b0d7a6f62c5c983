// Fast paths into numbers for the property-list codec.
#pragma once

#include "runtime.h"

#include <cstdint>

namespace cf {

// Numbers of type kCFNumberSInt64Type / kCFNumberFloat64Type. Small integers may come back as a
// shared immortal object. createNumberUInt64 keeps values above INT64_MAX unsigned.
CFNumberRef createNumberSInt64(int64_t value) noexcept;
CFNumberRef createNumberUInt64(uint64_t value) noexcept;
CFNumberRef createNumberFloat64(double value) noexcept;

enum class NumberKind { Signed, Unsigned, Float };
struct NumberValue {
    NumberKind kind;
    int64_t i;   // Signed
    uint64_t u;  // Unsigned (only values above INT64_MAX)
    double d;    // Float
};
NumberValue valueOf(CFNumberRef number) noexcept;

}  // namespace cf
