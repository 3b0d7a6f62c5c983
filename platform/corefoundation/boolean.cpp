#include "runtime.h"

const cf::RuntimeClass cf::kBooleanClass = {"CFBoolean", nullptr, nullptr, nullptr, nullptr};
