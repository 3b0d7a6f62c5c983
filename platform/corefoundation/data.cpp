#include "runtime.h"

const cf::RuntimeClass cf::kDataClass = {"CFData", nullptr, nullptr, nullptr, nullptr};
