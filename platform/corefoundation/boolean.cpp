// Booleans: two immortal objects built at compile time; the value sits in a flag bit so that the
// class needs no payload and no comparison of addresses.
#include "runtime.h"

struct __CFBoolean {
    CFRuntimeBase base;
};

namespace {

constexpr UInt32 kBooleanTrueBit = 1u << 16;

bool valueOf(CFTypeRef boolean) noexcept { return (cf::infoOf(boolean) & kBooleanTrueBit) != 0; }

bool equalBooleans(CFTypeRef a, CFTypeRef b) noexcept { return valueOf(a) == valueOf(b); }

CFHashCode hashBoolean(CFTypeRef boolean) noexcept { return valueOf(boolean) ? 1 : 0; }

CFStringRef copyBooleanDescription(CFTypeRef boolean) noexcept {
    return static_cast<CFStringRef>(CFRetain(valueOf(boolean) ? CFSTR("true") : CFSTR("false")));
}

constinit const __CFBoolean trueObject = {cf::immortalBase(cf::kTypeBoolean, kBooleanTrueBit)};
constinit const __CFBoolean falseObject = {cf::immortalBase(cf::kTypeBoolean)};

}  // namespace

const cf::RuntimeClass cf::kBooleanClass = {"CFBoolean", nullptr, equalBooleans, hashBoolean,
                                            copyBooleanDescription};

const CFBooleanRef kCFBooleanTrue = &trueObject;
const CFBooleanRef kCFBooleanFalse = &falseObject;

CFTypeID CFBooleanGetTypeID(void) noexcept { return cf::kTypeBoolean; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) noexcept {
    return cf::isType(boolean, cf::kTypeBoolean) && valueOf(boolean);
}
