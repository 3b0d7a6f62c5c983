// Allocators: the system's (malloc), the null allocator and allocators made from a context.
#include "runtime.h"

#include <cstdlib>

struct __CFAllocator {
    CFRuntimeBase base;
    CFAllocatorContext context;
};

namespace {

void *systemAllocate(CFIndex size, CFOptionFlags, void *) {
    return size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
}
void *systemReallocate(void *ptr, CFIndex size, CFOptionFlags, void *) {
    return size > 0 ? std::realloc(ptr, static_cast<size_t>(size)) : nullptr;
}
void systemDeallocate(void *ptr, void *) { std::free(ptr); }

void *nullAllocate(CFIndex, CFOptionFlags, void *) { return nullptr; }
void *nullReallocate(void *, CFIndex, CFOptionFlags, void *) { return nullptr; }
void nullDeallocate(void *, void *) {}

constexpr CFAllocatorContext kSystemContext = {
    0, nullptr, nullptr, nullptr, nullptr, systemAllocate, systemReallocate, systemDeallocate, nullptr};
constexpr CFAllocatorContext kNullContext = {
    0, nullptr, nullptr, nullptr, nullptr, nullAllocate, nullReallocate, nullDeallocate, nullptr};

const __CFAllocator systemAllocator = {cf::immortalBase(cf::kTypeAllocator), kSystemContext};
const __CFAllocator mallocAllocator = {cf::immortalBase(cf::kTypeAllocator), kSystemContext};
const __CFAllocator nullAllocator = {cf::immortalBase(cf::kTypeAllocator), kNullContext};

const CFAllocatorContext &contextOf(CFAllocatorRef allocator) noexcept {
    return allocator == nullptr ? systemAllocator.context : allocator->context;
}

void finalizeAllocator(CFTypeRef cf) noexcept {
    const CFAllocatorContext &context = static_cast<CFAllocatorRef>(cf)->context;
    if (context.release != nullptr) context.release(context.info);
}

}  // namespace

const cf::RuntimeClass cf::kAllocatorClass = {"CFAllocator", finalizeAllocator, nullptr, nullptr, nullptr};

const CFAllocatorRef kCFAllocatorSystemDefault = &systemAllocator;
const CFAllocatorRef kCFAllocatorMalloc = &mallocAllocator;
const CFAllocatorRef kCFAllocatorNull = &nullAllocator;

CFTypeID CFAllocatorGetTypeID(void) noexcept { return cf::kTypeAllocator; }
CFAllocatorRef CFAllocatorGetDefault(void) noexcept { return kCFAllocatorSystemDefault; }

CFAllocatorRef CFAllocatorCreate(CFAllocatorRef, CFAllocatorContext *context) noexcept {
    if (context == nullptr || context->allocate == nullptr) return nullptr;
    auto *allocator = cf::newObject<__CFAllocator>(cf::kTypeAllocator);
    if (allocator == nullptr) return nullptr;
    allocator->context = *context;
    if (context->retain != nullptr)
        allocator->context.info = const_cast<void *>(context->retain(context->info));
    return allocator;
}

void *CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags hint) noexcept {
    const CFAllocatorContext &context = contextOf(allocator);
    return size > 0 ? context.allocate(size, hint, context.info) : nullptr;
}

void *CFAllocatorReallocate(CFAllocatorRef allocator, void *ptr, CFIndex newsize,
                            CFOptionFlags hint) noexcept {
    const CFAllocatorContext &context = contextOf(allocator);
    if (ptr == nullptr) return CFAllocatorAllocate(allocator, newsize, hint);
    if (newsize <= 0) {
        CFAllocatorDeallocate(allocator, ptr);
        return nullptr;
    }
    return context.reallocate != nullptr ? context.reallocate(ptr, newsize, hint, context.info) : nullptr;
}

void CFAllocatorDeallocate(CFAllocatorRef allocator, void *ptr) noexcept {
    const CFAllocatorContext &context = contextOf(allocator);
    if (ptr != nullptr && context.deallocate != nullptr) context.deallocate(ptr, context.info);
}
