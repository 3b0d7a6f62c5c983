#include "runtime.h"

const cf::RuntimeClass cf::kNumberClass = {"CFNumber", nullptr, nullptr, nullptr, nullptr};
