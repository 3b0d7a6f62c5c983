// Fast paths into arrays and dictionaries for the property-list codec.
#pragma once

#include "runtime.h"

namespace cf {

// An array with kCFTypeArrayCallBacks that takes over the n references in values (no retain). On
// failure it releases them. An empty immutable array may be a shared immortal object.
CFArrayRef createArrayTakingValues(const CFTypeRef *values, CFIndex n, bool mutableArray) noexcept;

// A dictionary with the kCFType key and value callbacks that takes over the n key and n value
// references. Of equal keys the last pair wins and the others are released. On failure it releases
// every reference. An empty immutable dictionary may be a shared immortal object.
CFDictionaryRef createDictionaryTakingPairs(const CFTypeRef *keys, const CFTypeRef *values, CFIndex n,
                                            bool mutableDictionary) noexcept;

// The array's values in order, borrowed; valid until the array changes.
const CFTypeRef *arrayValues(CFArrayRef array) noexcept;

}  // namespace cf
