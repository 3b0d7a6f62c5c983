// Booleans: two immortal objects built at compile time; the value sits in a flag bit so that the
// class needs no payload and no comparison of addresses.
#include "runtime.h"

struct __CFBoolean {
    CFRuntimeBase base;
};

namespace {

constexpr UInt32 kBooleanTrueBit = 1u << 16;

bool ValueOf(CFTypeRef boolean) noexcept { return (cf::InfoOf(boolean) & kBooleanTrueBit) != 0; }

bool EqualBooleans(CFTypeRef a, CFTypeRef b) noexcept { return ValueOf(a) == ValueOf(b); }

CFHashCode HashBoolean(CFTypeRef boolean) noexcept { return ValueOf(boolean) ? 1 : 0; }

CFStringRef CopyBooleanDescription(CFTypeRef boolean) noexcept {
    return static_cast<CFStringRef>(CFRetain(ValueOf(boolean) ? CFSTR("true") : CFSTR("false")));
}

constinit const __CFBoolean kTrueObject = {cf::ImmortalBase(cf::kTypeBoolean, kBooleanTrueBit)};
constinit const __CFBoolean kFalseObject = {cf::ImmortalBase(cf::kTypeBoolean)};

}  // namespace

const cf::RuntimeClass cf::kBooleanClass = {"CFBoolean", nullptr, EqualBooleans, HashBoolean,
                                            CopyBooleanDescription};

const CFBooleanRef kCFBooleanTrue = &kTrueObject;
const CFBooleanRef kCFBooleanFalse = &kFalseObject;

CFTypeID CFBooleanGetTypeID(void) noexcept { return cf::kTypeBoolean; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) noexcept {
    return cf::IsType(boolean, cf::kTypeBoolean) && ValueOf(boolean);
}
