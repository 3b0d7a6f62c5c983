#include "runtime.h"

const cf::RuntimeClass cf::kDateClass = {"CFDate", nullptr, nullptr, nullptr, nullptr};
