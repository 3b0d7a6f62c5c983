// Reference counting, type dispatch and the null object.
#include "runtime.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cf {

// Bundles load code with dlopen. A weak reference keeps bundle.cpp, and dlopen with it, out of a
// program that never makes a bundle, such as the statically linked tool; its table entry is then
// null, and no object of that type can exist.
extern const RuntimeClass kBundleClass __attribute__((weak));
// Errors likewise: only the codecs beyond XML make them, and the tool links none of those.
extern const RuntimeClass kErrorClass __attribute__((weak));

namespace {

// Indexed by type id, so the entries must keep the order of the kType enum: slot 4 is kTypeNumber,
// slot 12 is kTypeError. Slot 0 stays null for kTypeNone. A new type needs an enum value below
// kTypeCount and an entry here at the same position.
const RuntimeClass *const kClasses[kTypeCount] = {
    nullptr,     &kAllocatorClass, &kNullClass,   &kBooleanClass, &kNumberClass,
    &kDateClass, &kDataClass,      &kStringClass, &kArrayClass,   &kDictionaryClass,
    &kURLClass,  &kBundleClass,    &kErrorClass,
};

// The id mask lets values up to 255 through, so the bound keeps a larger id from reading past the
// table. Null means an unknown id or a class that is not linked, and callers test for it before
// using a hook.
const RuntimeClass *ClassOf(CFTypeRef cf) noexcept {
    CFTypeID type = TypeOf(cf);
    return type < kTypeCount ? kClasses[type] : nullptr;
}

// The count is a plain field that is atomic only when reached through this reference. The
// const_cast allows writing, so callers must rule out the immortal value before they store
// anything.
std::atomic_ref<UInt32> CountOf(CFTypeRef cf) noexcept {
    return std::atomic_ref<UInt32>(const_cast<CFRuntimeBase *>(Base(cf))->_rc);
}

CFStringRef CopyNullDescription(CFTypeRef) noexcept {
    return static_cast<CFStringRef>(CFRetain(CFSTR("<CFNull>")));
}

}  // namespace

// `size` must be at least the size of the header, or the subtraction in the memset would wrap. The
// zeroing lets constructors rely on null pointers and zero counters in a new object.
void *AllocateObject(size_t size, CFTypeID type, UInt32 flags) noexcept {
    void *memory = std::malloc(size);
    if (memory == nullptr) return nullptr;
    auto *header = static_cast<CFRuntimeBase *>(memory);
    header->_cfinfo = static_cast<UInt32>(type) | flags;
    header->_rc = 1;
    std::memset(header + 1, 0, size - sizeof(CFRuntimeBase));
    return memory;
}

CFStringRef CopyDefaultDescription(CFTypeRef cf) noexcept {
    const RuntimeClass *cls = ClassOf(cf);
    char text[96];
    (void)std::snprintf(text, sizeof text, "<%s %p>", cls != nullptr ? cls->name : "CFType", cf);
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingASCII);
}

const RuntimeClass kNullClass = {"CFNull", nullptr, nullptr, nullptr, CopyNullDescription};

}  // namespace cf

struct __CFNull {
    CFRuntimeBase base;
};
static const __CFNull kNullObject = {cf::ImmortalBase(cf::kTypeNull)};
const CFNullRef kCFNull = &kNullObject;

CFTypeID CFNullGetTypeID(void) noexcept { return cf::kTypeNull; }

// A null pointer gives kTypeNone, whereas the object kCFNull gives kTypeNull.
CFTypeID CFGetTypeID(CFTypeRef cf) noexcept { return cf == nullptr ? cf::kTypeNone : cf::TypeOf(cf); }

CFTypeRef CFRetain(CFTypeRef cf) noexcept {
    if (cf == nullptr) return nullptr;
    auto count = cf::CountOf(cf);
    // Relaxed order is enough, as the caller already holds a reference and nothing is published by
    // taking another. A failed exchange reloads `old`, so the immortal test runs again on the
    // fresh value.
    UInt32 old = count.load(std::memory_order_relaxed);
    do {
        if (old == __kCFImmortalRC) return cf;
    } while (!count.compare_exchange_weak(old, old + 1, std::memory_order_relaxed));
    return cf;
}

void CFRelease(CFTypeRef cf) noexcept {
    if (cf == nullptr) return;
    auto count = cf::CountOf(cf);
    UInt32 old = count.load(std::memory_order_relaxed);
    do {
        // A count of 0 belongs to an object already being finalized. Ignoring it keeps a release
        // made from inside finalize from wrapping the count or freeing the object twice.
        if (old == __kCFImmortalRC || old == 0) return;
    } while (
        !count.compare_exchange_weak(old, old - 1, std::memory_order_release, std::memory_order_relaxed));
    if (old != 1) return;
    // Pairs with the release order of the decrements, so that other threads' last writes to the
    // object are visible before it is torn down.
    std::atomic_thread_fence(std::memory_order_acquire);
    const cf::RuntimeClass *cls = cf::ClassOf(cf);
    // The hook frees what the object owns and must leave the object's own block alone, because the
    // next step frees that.
    if (cls != nullptr && cls->finalize != nullptr) cls->finalize(cf);
    std::free(const_cast<void *>(cf));
}

CFIndex CFGetRetainCount(CFTypeRef cf) noexcept {
    if (cf == nullptr) return 0;
    UInt32 count = cf::CountOf(cf).load(std::memory_order_relaxed);
    return count == __kCFImmortalRC ? static_cast<CFIndex>(LONG_MAX) : static_cast<CFIndex>(count);
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) noexcept {
    if (cf1 == cf2) return true;
    // The type check lets each equal hook cast both arguments without testing them. A type without
    // a hook is equal only to the same pointer.
    if (cf1 == nullptr || cf2 == nullptr || cf::TypeOf(cf1) != cf::TypeOf(cf2)) return false;
    const cf::RuntimeClass *cls = cf::ClassOf(cf1);
    return cls != nullptr && cls->equal != nullptr && cls->equal(cf1, cf2);
}

CFHashCode CFHash(CFTypeRef cf) noexcept {
    if (cf == nullptr) return 0;
    const cf::RuntimeClass *cls = cf::ClassOf(cf);
    if (cls != nullptr && cls->hash != nullptr) return cls->hash(cf);
    // Hashing the address fits types that compare by identity. A class that supplies `equal` needs
    // a `hash` that agrees with it.
    return cf::MixHash(reinterpret_cast<uintptr_t>(cf));
}

CFStringRef CFCopyDescription(CFTypeRef cf) noexcept {
    if (cf == nullptr) return nullptr;
    const cf::RuntimeClass *cls = cf::ClassOf(cf);
    if (cls != nullptr && cls->copyDescription != nullptr) return cls->copyDescription(cf);
    return cf::CopyDefaultDescription(cf);
}

CFStringRef CFCopyTypeIDDescription(CFTypeID typeId) noexcept {
    if (typeId == cf::kTypeNone || typeId >= cf::kTypeCount) return nullptr;
    const cf::RuntimeClass *cls = cf::kClasses[typeId];
    // Only the bundle and error classes can be missing, in a program that links no code of theirs.
    const char *name = cls != nullptr ? cls->name : (typeId == cf::kTypeError ? "CFError" : "CFBundle");
    return CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingASCII);
}

CFAllocatorRef CFGetAllocator(CFTypeRef) noexcept { return kCFAllocatorSystemDefault; }
