#include "runtime.h"

const cf::RuntimeClass cf::kArrayClass = {"CFArray", nullptr, nullptr, nullptr, nullptr};
