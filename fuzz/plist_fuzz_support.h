// Shared pieces of the fuzz targets: the checks that stop a run, and the property-list helpers.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>

namespace plist_fuzz {

// Deep equality that tells reals from integers, compares reals bit for bit and treats every NaN as
// equal to every other NaN.
bool SameValue(CFTypeRef a, CFTypeRef b);

// Reports the failed check on standard error and stops the process, so that libFuzzer (or the
// replay driver under ctest) records the input.
[[noreturn]] void Fail(const char *what);
inline void Check(bool condition, const char *what) {
    if (!condition) Fail(what);
}

// The fuzzer's bytes as a CFData that does not copy them.
CFDataRef WrapBytes(const uint8_t *bytes, size_t size);

}  // namespace plist_fuzz
