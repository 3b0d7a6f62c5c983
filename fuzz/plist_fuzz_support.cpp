/*
 * Compares CF values strictly, reports failed checks and presents raw input as CFData. SameValue
 * walks arrays and dictionaries recursively, compares real numbers itself and leaves other values
 * to CFEqual. Fail prints its message and aborts, so it does not return to the code that found the
 * mismatch.
 */
#include "plist_fuzz_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plist_fuzz {

bool SameValue(CFTypeRef a, CFTypeRef b) {
    if (a == nullptr || b == nullptr || CFGetTypeID(a) != CFGetTypeID(b)) return false;
    CFTypeID type = CFGetTypeID(a);
    if (type == CFNumberGetTypeID()) {
        auto x = static_cast<CFNumberRef>(a), y = static_cast<CFNumberRef>(b);
        // The integer 1 and the real 1.0 count as different.
        if (CFNumberIsFloatType(x) != CFNumberIsFloatType(y)) return false;
        if (!CFNumberIsFloatType(x)) return CFEqual(x, y);
        double dx = 0, dy = 0;
        CFNumberGetValue(x, kCFNumberFloat64Type, &dx);
        CFNumberGetValue(y, kCFNumberFloat64Type, &dy);
        // NaN compares unequal even to itself, so two NaNs are matched here, whatever their bits.
        if (std::isnan(dx) || std::isnan(dy)) return std::isnan(dx) && std::isnan(dy);
        // Bits are compared because == would take 0.0 and -0.0 as equal.
        return std::memcmp(&dx, &dy, sizeof dx) == 0;
    }
    if (type == CFArrayGetTypeID()) {
        auto x = static_cast<CFArrayRef>(a), y = static_cast<CFArrayRef>(b);
        CFIndex n = CFArrayGetCount(x);
        if (n != CFArrayGetCount(y)) return false;
        for (CFIndex i = 0; i < n; ++i) {
            if (!SameValue(CFArrayGetValueAtIndex(x, i), CFArrayGetValueAtIndex(y, i))) return false;
        }
        return true;
    }
    if (type == CFDictionaryGetTypeID()) {
        auto x = static_cast<CFDictionaryRef>(a), y = static_cast<CFDictionaryRef>(b);
        CFIndex n = CFDictionaryGetCount(x);
        if (n != CFDictionaryGetCount(y)) return false;
        std::vector<const void *> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        CFDictionaryGetKeysAndValues(x, keys.data(), values.data());
        for (size_t i = 0; i < keys.size(); ++i) {
            const void *other = nullptr;
            // The counts are equal, so finding each key of x in y shows that the key sets match.
            if (!CFDictionaryGetValueIfPresent(y, keys[i], &other) || !SameValue(values[i], other))
                return false;
        }
        return true;
    }
    return CFEqual(a, b);
}

void Fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// The data refers to the caller's buffer, which must outlive it; kCFAllocatorNull keeps CF from
// freeing that buffer. The caller releases the returned data.
CFDataRef WrapBytes(const uint8_t *bytes, size_t size) {
    CFDataRef data =
        CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, static_cast<CFIndex>(size), kCFAllocatorNull);
    Check(data != nullptr, "CFDataCreateWithBytesNoCopy failed");
    return data;
}

}  // namespace plist_fuzz
