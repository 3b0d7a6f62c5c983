// Fast paths into data objects for the property-list codec.
#pragma once

#include "runtime.h"

namespace cf {

// Wraps a malloc'd buffer without copying; takes it over in every case (frees it on failure).
CFDataRef CreateDataTakingBuffer(unsigned char *bytes, size_t length, bool mutableData) noexcept;

}  // namespace cf
