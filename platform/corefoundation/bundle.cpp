#include "runtime.h"

const cf::RuntimeClass cf::kBundleClass = {"CFBundle", nullptr, nullptr, nullptr, nullptr};
