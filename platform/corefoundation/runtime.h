// Object model shared by every CoreFoundation type: type ids, the per-type class table, allocation
// of objects and the immortal objects built at compile time.
//
// Invariants:
// - an object is freed exactly once, when a release brings its count from 1 to 0;
// - immortal objects (count __kCFImmortalRC) are never written to, so they may sit in read-only memory;
// - a count that would reach the immortal value saturates there instead of wrapping round to 0.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>

namespace cf {

enum : CFTypeID {
    kTypeNone = 0,
    kTypeAllocator = 1,
    kTypeNull = 2,
    kTypeBoolean = 3,
    kTypeNumber = 4,
    kTypeDate = 5,
    kTypeData = 6,
    kTypeString = __kCFStringTypeID,
    kTypeArray = 8,
    kTypeDictionary = 9,
    kTypeURL = 10,
    kTypeBundle = 11,
    kTypeError = 12,
    kTypeCount = 13,
};

// Flag bits in _cfinfo above the type id. Bit 8 is common to all types; 9-15 are free; 16-31 are
// each type's own.
constexpr UInt32 kInfoTypeMask = 0xFFu;
constexpr UInt32 kInfoMutable = 1u << 8;

struct RuntimeClass {
    const char *name;
    void (*finalize)(CFTypeRef cf) noexcept;           // frees what the object owns, not the object
    bool (*equal)(CFTypeRef a, CFTypeRef b) noexcept;  // both of this type, not the same pointer
    CFHashCode (*hash)(CFTypeRef cf) noexcept;
    CFStringRef (*copyDescription)(CFTypeRef cf) noexcept;  // null: "<name %p>"
};

// Each type's .cpp defines its class.
extern const RuntimeClass kAllocatorClass, kNullClass, kBooleanClass, kNumberClass, kDateClass, kDataClass,
    kStringClass, kArrayClass, kDictionaryClass, kURLClass, kBundleClass, kErrorClass;

inline const CFRuntimeBase *Base(CFTypeRef cf) noexcept { return static_cast<const CFRuntimeBase *>(cf); }
inline CFTypeID TypeOf(CFTypeRef cf) noexcept { return Base(cf)->_cfinfo & kInfoTypeMask; }
inline UInt32 InfoOf(CFTypeRef cf) noexcept { return Base(cf)->_cfinfo; }
inline bool IsType(CFTypeRef cf, CFTypeID type) noexcept { return cf != nullptr && TypeOf(cf) == type; }
inline bool IsMutable(CFTypeRef cf) noexcept { return (InfoOf(cf) & kInfoMutable) != 0; }
inline bool IsImmortal(CFTypeRef cf) noexcept { return Base(cf)->_rc == __kCFImmortalRC; }

// Sets flag bits of an object that the caller exclusively owns (during construction).
inline void SetInfoBits(void *obj, UInt32 bits) noexcept {
    static_cast<CFRuntimeBase *>(obj)->_cfinfo |= bits;
}

// malloc's an object of `size` bytes (header included), zeroed past the header, count 1. Null on failure.
void *AllocateObject(size_t size, CFTypeID type, UInt32 flags = 0) noexcept;

template <class T>
T *NewObject(CFTypeID type, UInt32 flags = 0) noexcept {
    return static_cast<T *>(AllocateObject(sizeof(T), type, flags));
}

// Header initialiser for objects defined at compile time.
constexpr CFRuntimeBase ImmortalBase(CFTypeID type, UInt32 flags = 0) noexcept {
    return CFRuntimeBase{static_cast<UInt32>(type) | flags, __kCFImmortalRC};
}

// "<Name 0x...>" for types without a description of their own.
CFStringRef CopyDefaultDescription(CFTypeRef cf) noexcept;

// Mixes a 64-bit value into a well-spread hash code.
inline CFHashCode MixHash(UInt64 x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<CFHashCode>(x);
}

}  // namespace cf
