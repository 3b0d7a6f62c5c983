#include "runtime.h"

const cf::RuntimeClass cf::kStringClass = {"CFString", nullptr, nullptr, nullptr, nullptr};
