#include "runtime.h"

const cf::RuntimeClass cf::kDictionaryClass = {"CFDictionary", nullptr, nullptr, nullptr, nullptr};
