#include "runtime.h"

const cf::RuntimeClass cf::kURLClass = {"CFURL", nullptr, nullptr, nullptr, nullptr};
