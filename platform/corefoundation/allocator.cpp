// Allocators: the system's (malloc), the null allocator and allocators made from a context.
#include "runtime.h"

#include <cstdlib>

// Routes each allocation request to the callbacks of a context. A null reference stands for the
// system allocator, which uses malloc, and any other reference uses the context inside its object.
// The public calls settle non-positive sizes and null pointers themselves, so a custom callback is
// not called with them. The built-in allocators are immortal constants, while CFAllocatorCreate
// makes counted objects that retain their info pointer when made and release it when finalized.
struct __CFAllocator {
    CFRuntimeBase base;
    CFAllocatorContext context;
};

namespace {

void *SystemAllocate(CFIndex size, CFOptionFlags, void *) {
    return size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
}
// A size of 0 gives null without freeing ptr; CFAllocatorReallocate frees the block itself before
// it would get here with such a size.
void *SystemReallocate(void *ptr, CFIndex size, CFOptionFlags, void *) {
    return size > 0 ? std::realloc(ptr, static_cast<size_t>(size)) : nullptr;
}
void SystemDeallocate(void *ptr, void *) { std::free(ptr); }

void *NullAllocate(CFIndex, CFOptionFlags, void *) { return nullptr; }
void *NullReallocate(void *, CFIndex, CFOptionFlags, void *) { return nullptr; }
void NullDeallocate(void *, void *) {}

constexpr CFAllocatorContext kSystemContext = {
    0, nullptr, nullptr, nullptr, nullptr, SystemAllocate, SystemReallocate, SystemDeallocate, nullptr};
constexpr CFAllocatorContext kNullContext = {
    0, nullptr, nullptr, nullptr, nullptr, NullAllocate, NullReallocate, NullDeallocate, nullptr};

const __CFAllocator kSystemAllocator = {cf::ImmortalBase(cf::kTypeAllocator), kSystemContext};
const __CFAllocator kMallocAllocator = {cf::ImmortalBase(cf::kTypeAllocator), kSystemContext};
const __CFAllocator kNullAllocator = {cf::ImmortalBase(cf::kTypeAllocator), kNullContext};

const CFAllocatorContext &ContextOf(CFAllocatorRef allocator) noexcept {
    return allocator == nullptr ? kSystemAllocator.context : allocator->context;
}

// Releases the info pointer stored in the object, which is the one the retain callback returned.
void FinalizeAllocator(CFTypeRef cf) noexcept {
    const CFAllocatorContext &context = static_cast<CFAllocatorRef>(cf)->context;
    if (context.release != nullptr) context.release(context.info);
}

}  // namespace

const cf::RuntimeClass cf::kAllocatorClass = {"CFAllocator", FinalizeAllocator, nullptr, nullptr, nullptr};

const CFAllocatorRef kCFAllocatorSystemDefault = &kSystemAllocator;
const CFAllocatorRef kCFAllocatorMalloc = &kMallocAllocator;
const CFAllocatorRef kCFAllocatorNull = &kNullAllocator;

CFTypeID CFAllocatorGetTypeID(void) noexcept { return cf::kTypeAllocator; }
CFAllocatorRef CFAllocatorGetDefault(void) noexcept { return kCFAllocatorSystemDefault; }

// The allocator argument is ignored. Only the allocate callback is required: without reallocate,
// resizing a block gives null, and without deallocate, freeing does nothing.
CFAllocatorRef CFAllocatorCreate(CFAllocatorRef, CFAllocatorContext *context) noexcept {
    if (context == nullptr || context->allocate == nullptr) return nullptr;
    auto *allocator = cf::NewObject<__CFAllocator>(cf::kTypeAllocator);
    if (allocator == nullptr) return nullptr;
    allocator->context = *context;
    // The retain callback may return another pointer than it was given, so its result is stored
    // for the later callbacks.
    if (context->retain != nullptr)
        allocator->context.info = const_cast<void *>(context->retain(context->info));
    return allocator;
}

void *CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags hint) noexcept {
    const CFAllocatorContext &context = ContextOf(allocator);
    return size > 0 ? context.allocate(size, hint, context.info) : nullptr;
}

void *CFAllocatorReallocate(CFAllocatorRef allocator, void *ptr, CFIndex newsize,
                            CFOptionFlags hint) noexcept {
    const CFAllocatorContext &context = ContextOf(allocator);
    if (ptr == nullptr) return CFAllocatorAllocate(allocator, newsize, hint);
    if (newsize <= 0) {
        CFAllocatorDeallocate(allocator, ptr);
        return nullptr;
    }
    // On null the old block has not been freed here, whether the callback is absent or a
    // realloc-like one failed, so the caller still has to free it.
    return context.reallocate != nullptr ? context.reallocate(ptr, newsize, hint, context.info) : nullptr;
}

void CFAllocatorDeallocate(CFAllocatorRef allocator, void *ptr) noexcept {
    const CFAllocatorContext &context = ContextOf(allocator);
    if (ptr != nullptr && context.deallocate != nullptr) context.deallocate(ptr, context.info);
}
