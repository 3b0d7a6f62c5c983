// Errors made inside the library: Cocoa-domain errors whose description is a one-line reason.
#pragma once

#include "runtime.h"

namespace cf {

// A kCFErrorDomainCocoa error with the description (UTF-8) under kCFErrorDescriptionKey; null when
// memory runs out.
CFErrorRef CreateErrorWithDescription(CFIndex code, const char *description) noexcept;

// Stores such an error through `error` when it is not null.
void ReportError(CFErrorRef *error, CFIndex code, const char *description) noexcept;

}  // namespace cf
